// What a platform backend provides to the toolkit-free window start-up: the
// folders the web view keeps its data in, and the window itself with its event
// loop. One implementation per platform (backend_gtk.cpp here), chosen by the
// build; everything else in src/gui is portable.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "gui/assets.hpp"

namespace velmoran_access_lib::gui {

// Everything the window needs that does not depend on a display.
struct AppContext {
  std::span<const assets::EmbeddedFile> assets;
  std::filesystem::path data_dir;   // the page's local storage; private to the user
  std::filesystem::path cache_dir;  // the web view's cache
  // A document to show as if it had been dropped on the window.
  std::optional<std::filesystem::path> open_path;
};

namespace backend {

struct Folders {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
};

// Where this platform keeps an application's data and cache.
Folders default_folders();

// Opens the window "main" on the page and runs the event loop on the calling
// (main) thread until the window is closed. Returns 0, or 101 after one line
// on standard error when no window can be opened (no display).
int run(const AppContext& context);

}  // namespace backend

}  // namespace velmoran_access_lib::gui
