// The command channel between the page and the native side, independent of
// any window toolkit. The page sends one JSON text {"cmd": name, "args": {...}}
// and always gets exactly one answer, a JSON text {"ok":true,"value":...} or
// {"ok":false,"error":"..."}. Program commands run on the worker pool; shell
// operations go to the platform through FileDialog and Desktop. The channel
// remembers which paths the user chose or the window wrote, so that the page
// can only name those where it matters (where to write, which folder to open).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/worker_pool.hpp"
#include "tavrin_core/utils/files.hpp"

namespace velmoran_access_lib::gui {

// The one extension that stands for every file; alone in its filter.
inline constexpr std::string_view any_extension = "*";

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots: "cry", or only any_extension
};

struct OpenDialogOptions {
  std::vector<DialogFilter> filters;
};

struct SaveDialogOptions {
  std::string default_name;    // proposed file name, no folder
  std::string default_folder;  // absolute folder the dialog starts in; may be empty
};

// The platform's file dialogs (single selection). `done` receives the chosen
// absolute path, or nothing when the user cancels; it is called once, on the
// main thread. The save dialog asks before an existing file is chosen.
class FileDialog {
 public:
  using Done = std::function<void(std::optional<std::string>)>;
  virtual ~FileDialog() = default;
  virtual void open(const OpenDialogOptions& options, Done done) = 0;
  virtual void save(const SaveDialogOptions& options, Done done) = 0;
};

// Hand-offs to the desktop. `done` receives nothing on success or an error
// text; it is called once, on the main thread.
class Desktop {
 public:
  using Done = std::function<void(std::optional<std::string> error)>;
  virtual ~Desktop() = default;
  // Shows the items selected in the file manager; fails when no file manager
  // can be reached.
  virtual void reveal(const std::vector<std::string>& paths, Done done) = 0;
  // Opens `folder` (an existing directory) with the desktop's folder handler.
  virtual void open_folder(const std::string& folder, Done done) = 0;
  // Opens a URL that url_allowed() accepted with the default handler.
  virtual void open_url(const std::string& url, Done done) = 0;
  // Opens the file the window wrote, open as `file` and found at `path`, with
  // the desktop's default application for its type; fails when none
  // answers. Where the desktop takes an open file, that very file is handed
  // on (whatever its name leads to by then), and its path only elsewhere.
  virtual void open_file(const std::string& path, tavrin_core::utils::UniqueFd file, Done done) = 0;
};

// The folder a save dialog starts in: `requested` when it is a folder the user
// can create files in, else the first such folder of `fallbacks` (the user's
// documents, then home), else "". Only absolute paths count.
std::string writable_folder(std::string_view requested,
                            std::initializer_list<std::string_view> fallbacks);

// Paths the page may name where a free choice would be unsafe: places the
// user chose in the save dialog during this run, and files the window was
// given (dropped, chosen, named at start-up) or wrote. Safe from any thread.
class Grants {
 public:
  void allow_output(const std::string& path);
  [[nodiscard]] bool output_allowed(const std::string& path) const;
  void note_known(const std::string& path);
  [[nodiscard]] bool known(const std::string& path) const;
  // A file the window wrote at `path` (also known), as that very file: only
  // it is opened with its application, not what is put at `path` later.
  void note_written(const std::string& path, const tavrin_core::utils::FileIdentity& file);
  [[nodiscard]] std::optional<tavrin_core::utils::FileIdentity> written(
      const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> outputs_;
  std::set<std::string> known_;
  std::map<std::string, tavrin_core::utils::FileIdentity> written_;
};

// The cancel flags of running decryptions. Safe from any thread.
class RunningWork {
 public:
  // A flag for a new piece of work; already set once cancel_all() has been
  // called for good (the window is closing).
  std::shared_ptr<std::atomic<bool>> start();
  void finish(const std::shared_ptr<std::atomic<bool>>& flag);
  // Sets every running flag; with `for_good`, also those started afterwards.
  void cancel_all(bool for_good = false);
  // True while some work holds a flag.
  [[nodiscard]] bool any();

 private:
  std::mutex mutex_;
  std::set<std::shared_ptr<std::atomic<bool>>> flags_;
  bool closed_ = false;
};

// Delivers a window event (name, payload as JSON) to the page; called from any
// thread, never again once the channel is closed.
using SendEvent = std::function<void(std::string_view name, const std::string& payload_json)>;

// Where answers and events leave for the page. Safe from any thread; once
// closed, nothing more leaves. What it calls must not call back into it.
class Outlet {
 public:
  explicit Outlet(SendEvent send) : send_(std::move(send)) {}
  void event(std::string_view name, const std::string& payload_json);
  void answer(const std::function<void(std::string)>& reply, std::string envelope);
  void close();

 private:
  std::mutex mutex_;
  bool open_ = true;
  SendEvent send_;
};

namespace commands {
enum class Checkpoint;
}  // namespace commands

class Channel {
 public:
  // Receives the answer's JSON text; called at most once, from any thread.
  using Reply = std::function<void(std::string envelope)>;
  // What a decoded call runs: a program command on a worker (returning the
  // answer's envelope), or a shell operation on the main thread.
  using WorkerJob = std::function<std::string()>;
  using MainJob = std::function<void(const Reply&)>;
  using Job = std::variant<WorkerJob, MainJob>;

  Channel(FileDialog& dialog, Desktop& desktop, WorkerPool& pool, SendEvent send_event = {});
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Handles one message from the page; call on the main thread. Unknown
  // commands, bad arguments and messages over the size or nesting limits are
  // answered with an error at once. Program commands answer from a worker.
  void handle(std::string_view message, Reply reply);
  // The window is gone: running work is cancelled for good, and no answer or
  // event reaches the page any more, whenever the work ends.
  void close();

  // Stops every running decryption at its next check (each answers as
  // cancelled); with `for_good` (the window is closing) also any started later.
  void cancel_running(bool for_good = false);
  // Called on a decryption's thread at each of its checkpoints, with its
  // cancel flag; whoever sets it may hold the work there (tests do, to
  // cancel or close at a known point). Set it before any decryption starts.
  using CheckpointHook = std::function<void(commands::Checkpoint, const std::atomic<bool>& cancel)>;
  void hold_work_with(CheckpointHook hook) {
    checkpoint_hook_ = std::make_shared<const CheckpointHook>(std::move(hook));
  }
  [[nodiscard]] const std::shared_ptr<const CheckpointHook>& checkpoint_hook() const {
    return checkpoint_hook_;
  }
  // Files handed to the page outside the channel (a drop).
  void note_given(const std::vector<std::string>& paths);
  // The file to hand to the page as a drop once it says it is ready for drops
  // (shell:ready); delivered once.
  void open_when_ready(std::string path) { open_when_ready_ = std::move(path); }
  // What shell:close does: closes the window (the page calls it once the user
  // confirmed closing during a decryption). Set before the page runs.
  void close_window_with(std::function<void()> close) { close_window_ = std::move(close); }
  void close_window() {
    if (close_window_) close_window_();
  }
  // Where shell:remember_locale keeps the language chosen in the page (none:
  // the call is answered and nothing is kept).
  void remember_locale_in(std::filesystem::path file) { locale_file_ = std::move(file); }
  [[nodiscard]] const std::filesystem::path& locale_file() const { return locale_file_; }

  [[nodiscard]] FileDialog& dialog() { return dialog_; }
  [[nodiscard]] Desktop& desktop() { return desktop_; }
  [[nodiscard]] WorkerPool& pool() { return pool_; }
  [[nodiscard]] const std::shared_ptr<Grants>& grants() const { return grants_; }
  [[nodiscard]] const std::shared_ptr<RunningWork>& running() const { return running_; }
  [[nodiscard]] const std::shared_ptr<Outlet>& outlet() const { return outlet_; }
  // Sends `drag-drop` for the start-up file, if any is still waiting.
  void deliver_start_file();
  // Expires when the channel goes: for callbacks that may come after it.
  [[nodiscard]] std::weak_ptr<const void> alive() const { return life_; }

 private:
  FileDialog& dialog_;
  Desktop& desktop_;
  WorkerPool& pool_;
  std::shared_ptr<Outlet> outlet_;
  std::shared_ptr<Grants> grants_;
  std::shared_ptr<RunningWork> running_;
  std::shared_ptr<const CheckpointHook> checkpoint_hook_;
  std::optional<std::string> open_when_ready_;
  std::function<void()> close_window_;
  std::filesystem::path locale_file_;
  std::shared_ptr<const int> life_ = std::make_shared<const int>(0);  // held by the channel alone
};

// A language code as the page names its languages: two or three lower-case
// ASCII letters ("de").
bool is_locale_code(std::string_view text);
// The language kept in `file` by shell:remember_locale, when it holds one.
std::optional<std::string> remembered_locale(const std::filesystem::path& file);
// Keeps `locale` in `file`, replacing it whole (a reader never sees half of it).
bool remember_locale(const std::filesystem::path& file, std::string_view locale);
// Script that hands the page what its first frame needs before its own
// scripts run: window.__velmoranStart = {"locale": ...} (no locale: {}).
std::string start_values_script(const std::optional<std::string>& locale);

// The payload of a decrypt-progress event.
std::string progress_payload(std::string_view phase, std::uint64_t done, std::uint64_t total);

// Answer envelopes. `value_json` is already JSON.
std::string ok_envelope(std::string_view value_json);
std::string error_envelope(std::string_view message);

// The longest address handed to the desktop.
inline constexpr std::size_t max_url_bytes = 8 * 1024;

// Why `url` may not be handed to the desktop, or nothing when it may: only
// https: addresses of at most max_url_bytes, with a plain host name (no user
// name), an optional port, and visible ASCII that needs no quoting after it.
// Checked in one pass, without backtracking, whatever the length.
std::optional<std::string> url_refusal(std::string_view url);
bool url_allowed(std::string_view url);

// Script that delivers a window event to the page. Name and payload are
// written by a JSON writer, so no outside text becomes script.
std::string event_script(std::string_view name, std::string_view payload_json);
// {"paths":[...]} for a drop, in drop order.
std::string drop_payload(const std::vector<std::string>& paths);

}  // namespace velmoran_access_lib::gui
