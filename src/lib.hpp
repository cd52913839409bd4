// Start-up of the desktop window, used when the program gets no arguments.
#pragma once

namespace velmoran_access_lib {

// Opens the window and runs its event loop until the window is closed.
void run();

}  // namespace velmoran_access_lib
