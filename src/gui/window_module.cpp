// The window module's one exported symbol, called by the executable that
// loaded the module.
#include <cstdio>

#include "gui/window_api.hpp"
#include "gui/window_start.hpp"

// The module's one exported symbol.
extern "C" __attribute__((visibility("default"))) int velmoran_window_main(
    const VelmoranWindowStart* start) {
  if (start == nullptr || start->abi_version != velmoran_window_abi_version) {
    std::fprintf(stderr,
                 "velmoran-access: the installed window module does not match this program; "
                 "reinstall the package velmoran-access-window\n");
    return 101;
  }
  return velmoran_access_lib::run(start->open_path, start->shown);
}
