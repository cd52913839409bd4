#include "window_loader.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/window_api.hpp"
#include "tavrin_core/utils/process.hpp"

namespace velmoran_access {

namespace {

namespace fs = std::filesystem;

constexpr int window_unavailable_status = 101;

// Where the module may be: beside the executable (a build tree), then in the
// installed library folder relative to the executable's folder.
std::vector<fs::path> module_candidates(const char* argv0) {
  const fs::path dir = tavrin_core::utils::executable_path(argv0).parent_path();
  if (dir.empty()) return {};
  return {dir / VELMORAN_WINDOW_MODULE_FILE,
          dir / VELMORAN_WINDOW_MODULE_RELDIR / VELMORAN_WINDOW_MODULE_FILE};
}

// The stack the window's start-up thread asks for.
constexpr std::size_t startup_stack_bytes = 8 * 1024 * 1024;

// The toolkit and the web engine start threads of their own while they load,
// and end the process abruptly when they cannot. Whether a thread can be had
// at all is asked before they load, so that a thread limit is an answer.
bool a_thread_can_start() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, startup_stack_bytes) == 0 &&
                       pthread_create(
                           &thread, &attr, [](void*) -> void* { return nullptr; }, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

// The signals by which the toolkit and the web engine end the process when a
// thread they start while the window opens cannot be had (abort, a trap, an
// illegal instruction), with what is said instead until the window is shown.
struct EngineStop {
  int signal_number;
  const char* text;
};
constexpr std::array<EngineStop, 3> engine_stops{{
    {SIGABRT,
     "velmoran-access: cannot open the window: the toolkit or the web engine stopped while "
     "starting (SIGABRT); a thread or memory limit may have been reached\n"},
    {SIGILL,
     "velmoran-access: cannot open the window: the toolkit or the web engine stopped while "
     "starting (SIGILL); a thread or memory limit may have been reached\n"},
    {SIGTRAP,
     "velmoran-access: cannot open the window: the toolkit or the web engine stopped while "
     "starting (SIGTRAP); a thread or memory limit may have been reached\n"},
}};
std::array<struct sigaction, engine_stops.size()> actions_before_start{};
bool start_guarded = false;

extern "C" void say_engine_stopped(int signal_number) {
  for (const auto& stop : engine_stops) {
    if (stop.signal_number == signal_number) {
      (void)!::write(STDERR_FILENO, stop.text, std::strlen(stop.text));
    }
  }
  ::_exit(window_unavailable_status);
}

// From the moment the module loads until the window has drawn its first
// frame, the toolkit and the web engine start threads of their own, and end
// the process when one cannot start: a limit reached then ends the start with
// one line and the window's failure status instead.
void guard_start() {
  struct sigaction action {};
  action.sa_handler = say_engine_stopped;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < engine_stops.size(); ++i) {
    ::sigaction(engine_stops[i].signal_number, &action, &actions_before_start[i]);
  }
  start_guarded = true;
}

// The window is shown (or never will be): the signals act as before again.
// Called on the window's thread.
void end_start_guard() {
  if (!start_guarded) return;
  start_guarded = false;
  for (std::size_t i = 0; i < engine_stops.size(); ++i) {
    ::sigaction(engine_stops[i].signal_number, &actions_before_start[i], nullptr);
  }
}

}  // namespace

int start_window(const char* argv0, const char* open_path) {
  if (!a_thread_can_start()) {
    std::fflush(stdout);
    std::fprintf(stderr, "velmoran-access: unable to create thread with 8MiB stack\n");
    return window_unavailable_status;
  }
  std::string reason = "the window module was not found";
  guard_start();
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
    const VelmoranWindowStart start{velmoran_window_abi_version, open_path, end_start_guard};
    // The module stays loaded: the toolkit keeps threads and handlers to the end.
    const int status = entry(&start);
    end_start_guard();
    return status;
  }
  end_start_guard();
  std::fflush(stdout);
  std::fprintf(stderr,
               "velmoran-access: the desktop window is not installed (%s); install the package "
               "velmoran-access-window, or use the command line: velmoran-access --help\n",
               reason.c_str());
  return window_unavailable_status;
}

}  // namespace velmoran_access
