// Starting the desktop window from the command-line executable: the window
// lives in a module loaded only now, so the command line needs no desktop
// libraries. When the module or its libraries are missing, says what to install.
#pragma once

namespace velmoran_access {

// Loads the window module and runs the window, with `open_path` (may be null)
// already chosen as if dropped on it; returns the exit status (101 with one
// sentence on standard error when the window is not installed).
int start_window(const char* argv0, const char* open_path = nullptr);

}  // namespace velmoran_access
