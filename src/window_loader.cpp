#include "window_loader.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/window_api.hpp"

namespace velmoran_access {

namespace {

namespace fs = std::filesystem;

constexpr int window_unavailable_status = 101;

// The folder of the running executable: /proc/self/exe where the system has
// it, else the absolute form of argv[0].
fs::path executable_dir(const char* argv0) {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error && argv0 != nullptr && std::string_view(argv0).find('/') != std::string_view::npos) {
    char resolved[PATH_MAX];
    if (::realpath(argv0, resolved) != nullptr) self = resolved;
  }
  return self.parent_path();
}

// Where the module may be: beside the executable (a build tree), then in the
// installed library folder relative to the executable's folder.
std::vector<fs::path> module_candidates(const char* argv0) {
  const fs::path dir = executable_dir(argv0);
  if (dir.empty()) return {};
  return {dir / velmoran_window_module_file,
          dir / VELMORAN_WINDOW_MODULE_RELDIR / velmoran_window_module_file};
}

}  // namespace

int start_window(const char* argv0, const char* open_path) {
  std::string reason = "the window module was not found";
  for (const auto& candidate : module_candidates(argv0)) {
    std::error_code error;
    if (!fs::exists(candidate, error)) continue;
    void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* text = ::dlerror();
      reason = text != nullptr ? text : "the window module cannot be loaded";
      break;
    }
    auto* entry =
        reinterpret_cast<VelmoranWindowMain>(::dlsym(module, velmoran_window_main_symbol));
    if (entry == nullptr) {
      reason = "the window module has no entry point";
      break;
    }
    const VelmoranWindowStart start{velmoran_window_abi_version, open_path};
    // The module stays loaded: the toolkit keeps threads and handlers to the end.
    return entry(&start);
  }
  std::fflush(stdout);
  std::fprintf(stderr,
               "velmoran-access: the desktop window is not installed (%s); install the package "
               "velmoran-access-window, or use the command line: velmoran-access --help\n",
               reason.c_str());
  return window_unavailable_status;
}

}  // namespace velmoran_access
