// Used when the program is built without the desktop window.
#include <cstdio>
#include <cstdlib>

#include "lib.hpp"

namespace velmoran_access_lib {

void run() {
  std::fputs(
      "velmoran-access: this build has no desktop window; run with --help for the command line\n",
      stderr);
  std::exit(101);
}

}  // namespace velmoran_access_lib
