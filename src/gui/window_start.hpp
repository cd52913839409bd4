// Start-up of the desktop window, free of any toolkit.
#pragma once

namespace velmoran_access_lib {

// Builds the application context on a start-up thread with an 8 MiB stack,
// then lets the platform backend open the window "main" and run its event
// loop on this thread until the window is closed. `open_path` (may be null)
// is handed to the page as a dropped file once it is ready; `shown` (may be
// null) is called once the window has drawn its first frame. Returns the
// exit status.
int run(const char* open_path = nullptr, void (*shown)() = nullptr);

}  // namespace velmoran_access_lib
