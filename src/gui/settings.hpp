// Settings of the desktop application, fixed at build time. Nothing here is
// read from the environment or from a configuration file.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmoran_access_lib::gui::settings {

inline constexpr std::string_view product_name = "Velmoran Access";
inline constexpr std::string_view version = VELMORAN_VERSION;  // from the build
inline constexpr std::string_view package_name = "velmoran-access";

// The one window.
inline constexpr std::string_view window_label = "main";
inline constexpr std::string_view window_title = "Velmoran Access";
inline constexpr int window_width = 800;
inline constexpr int window_height = 750;

// The page is served from this origin only; the command channel answers no other.
inline constexpr std::string_view page_scheme = "app";
inline constexpr std::string_view page_origin = "app://localhost";
inline constexpr std::string_view page_entry_url = "app://localhost/index.html";

// Shown until the page has painted: the middle of the page's background
// gradient, in the light and the dark scheme.
inline constexpr std::string_view page_background = "#53768f";
inline constexpr std::string_view page_background_dark = "#172735";

// Name of the script message handler through which the page calls us.
inline constexpr std::string_view channel_name = "velmoran";

// Folder below the user's data directory that holds the page's local storage.
inline constexpr std::string_view data_folder_name = "velmoran-access";
// File in that folder with the language chosen in the page, so that the next
// start draws its first frame in it.
inline constexpr std::string_view locale_file_name = "locale";

// The start-up thread's stack.
inline constexpr std::size_t startup_stack_bytes = 8 * 1024 * 1024;

}  // namespace velmoran_access_lib::gui::settings
