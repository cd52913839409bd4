// The command channel between the page and the native side, independent of
// any window toolkit. The page sends one JSON text {"cmd": name, "args": {...}}
// and always gets exactly one answer, a JSON text {"ok":true,"value":...} or
// {"ok":false,"error":"..."}. Program commands run on the worker pool; shell
// operations go to the platform through FileDialog and Desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/worker_pool.hpp"

namespace velmoran_access_lib::gui {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots: "cry"
};

struct OpenDialogOptions {
  std::vector<DialogFilter> filters;
};

// The platform's open-file dialog (single selection). `done` receives the
// chosen absolute path, or nothing when the user cancels; it is called once,
// on the main thread.
class FileDialog {
 public:
  virtual ~FileDialog() = default;
  virtual void open(const OpenDialogOptions& options,
                    std::function<void(std::optional<std::string>)> done) = 0;
};

// Hand-offs to the desktop. `done` receives nothing on success or an error
// text; it is called once, on the main thread.
class Desktop {
 public:
  using Done = std::function<void(std::optional<std::string> error)>;
  virtual ~Desktop() = default;
  // Shows the items selected in the file manager.
  virtual void reveal(const std::vector<std::string>& paths, Done done) = 0;
  // Opens a URL that url_allowed() accepted with the default handler.
  virtual void open_url(const std::string& url, Done done) = 0;
};

// Runs a function on the main thread, later.
using PostToMain = std::function<void(std::function<void()>)>;

class Channel {
 public:
  // Receives the answer's JSON text; called exactly once, on the main thread.
  using Reply = std::function<void(std::string envelope)>;
  // What a decoded call runs: a program command on a worker (returning the
  // answer's envelope), or a shell operation on the main thread.
  using WorkerJob = std::function<std::string()>;
  using MainJob = std::function<void(const Reply&)>;
  using Job = std::variant<WorkerJob, MainJob>;

  Channel(FileDialog& dialog, Desktop& desktop, WorkerPool& pool, PostToMain post_to_main);

  // Handles one message from the page; call on the main thread. Unknown
  // commands, bad arguments and messages over the size or nesting limits are
  // answered with an error at once.
  void handle(std::string_view message, Reply reply);

  [[nodiscard]] FileDialog& dialog() { return dialog_; }
  [[nodiscard]] Desktop& desktop() { return desktop_; }

 private:
  using Waiting = std::map<std::uint64_t, Reply>;  // touched on the main thread only
  void run_on_worker(WorkerJob work, Reply reply);

  FileDialog& dialog_;
  Desktop& desktop_;
  WorkerPool& pool_;
  PostToMain post_to_main_;
  std::shared_ptr<Waiting> waiting_;
  std::uint64_t next_id_ = 0;
};

// Answer envelopes. `value_json` is already JSON.
std::string ok_envelope(std::string_view value_json);
std::string error_envelope(std::string_view message);

// Only mailto:, tel:, http:// and https:// targets may be handed to the
// desktop; file: and every other scheme are refused.
bool url_allowed(std::string_view url);

// Script that delivers a window event to the page. Name and payload are
// written by a JSON writer, so no outside text becomes script.
std::string event_script(std::string_view name, std::string_view payload_json);
// {"paths":[...]} for a drop, in drop order.
std::string drop_payload(const std::vector<std::string>& paths);

}  // namespace velmoran_access_lib::gui
