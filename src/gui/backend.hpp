// What a platform backend provides to the portable shell: one window with a
// web view, its event loop, the file dialogs and the desktop hand-offs. A
// backend makes toolkit calls only; every decision (what the page may load,
// what a request is answered with, what closing does) is the shell's, asked
// through WindowHost. One implementation per platform (backend_gtk.cpp here),
// chosen by the build; everything else in src/gui is portable.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/assets.hpp"
#include "gui/channel.hpp"

namespace velmoran_access_lib::gui {

// Everything the window needs that does not depend on a display.
struct AppContext {
  std::span<const assets::EmbeddedFile> assets;
  std::filesystem::path data_dir;   // the page's local storage; private to the user
  std::filesystem::path cache_dir;  // the web view's cache
  // A document to show as if it had been dropped on the window.
  std::optional<std::filesystem::path> open_path;
};

// How the window looks and where its web view keeps its data.
struct WindowSpec {
  std::string_view label;  // the window's name and role
  std::string_view title;
  int width = 0;
  int height = 0;
  std::string_view background;              // CSS colour shown until the page has painted
  std::string_view dark_background;         // the same when the desktop prefers dark
  std::string_view icon_name;               // looked up in the icon theme
  std::span<const unsigned char> icon_png;  // used when the theme has no icon
  std::string_view scheme;                  // served through WindowHost::respond
  std::string_view channel;                 // name of the script message handler with reply
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // Script run in the page before any of its own (the values its first frame
  // needs); only in the page's own origin.
  std::string start_script;
};

// What the page asked to open.
enum class Navigation { Load, Reload, NewWindow };

// The editing entries a context menu may keep.
enum class EditAction { Cut, Copy, Paste };

// The answer to a request for a file of the page's scheme.
struct PageResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the backend reports to the shell, on the main thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // A message from the page; `text` is absent when the page sent something
  // other than a text. `reply` may be called from any thread: the backend
  // answers the page on its main thread, in call order with run_script, and
  // drops the answer once the window is gone.
  virtual void on_message(std::optional<std::string_view> text, Channel::Reply reply) = 0;
  [[nodiscard]] virtual bool allows(std::string_view uri, Navigation navigation) const = 0;
  // The response to a request of the page's scheme; `path` is absent when it
  // cannot be decoded. An error text fails the request.
  [[nodiscard]] virtual std::expected<PageResponse, std::string> respond(
      std::string_view uri, const std::optional<std::string>& path) const = 0;
  // The entries the context menu keeps, none for no menu at all.
  [[nodiscard]] virtual std::vector<EditAction> context_menu(bool editable) const = 0;
  // A drag entered the window, left it, or was dropped with these local paths.
  virtual void on_drag_over() = 0;
  virtual void on_drag_leave() = 0;
  virtual void on_drop(std::vector<std::string> paths) = 0;
  // The user asks to close the window (its close button, Ctrl+W, Ctrl+Q):
  // true closes it now; false keeps it (the page asks the user first).
  [[nodiscard]] virtual bool on_close_requested() = 0;
  // The window is gone; nothing is shown any more.
  virtual void on_window_closed() = 0;
  // The window has drawn its first frame (reported once).
  virtual void on_shown() {}
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Main thread. Creates the window and its web view, reporting to `host`
  // from then on, and shows it.
  virtual void open_window(const WindowSpec& spec, WindowHost& host) = 0;
  // Main thread. Starts loading `url` in the web view.
  virtual void load_page(std::string_view url) = 0;
  // Any thread. Runs `script` in the page on the main thread, in call order
  // with every other script and reply; dropped once the window is gone.
  virtual void run_script(std::string script) = 0;
  // Any thread. Runs `task` on the main thread, later.
  virtual void post(std::function<void()> task) = 0;
  // Main thread. Runs the event loop until the window is gone.
  virtual void run() = 0;
  // Main thread. Closes the window as the user's closing does.
  virtual void close_window() = 0;

  // The platform's dialogs and desktop hand-offs, owned by the backend.
  virtual FileDialog& dialog() = 0;
  virtual Desktop& desktop() = 0;
};

namespace backend {

struct Folders {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
};

// Where this platform keeps an application's data and cache.
Folders default_folders();

// Connects to the display. On failure, why no window can be opened (one line,
// without the program's name).
std::expected<std::unique_ptr<Backend>, std::string> start();

}  // namespace backend

}  // namespace velmoran_access_lib::gui
