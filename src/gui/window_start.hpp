// Start-up of the desktop window, free of any toolkit.
#pragma once

namespace velmoran_access_lib {

// Builds the application context on a start-up thread with an 8 MiB stack,
// then lets the platform backend open the window "main" and run its event
// loop on this thread until the window is closed. Returns the exit status.
int run();

}  // namespace velmoran_access_lib
