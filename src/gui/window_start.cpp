// Start-up of the desktop window, free of any toolkit: the application
// context is built on a start-up thread with an 8 MiB stack and joined; then
// the shell opens the window "main" through the platform backend and runs its
// event loop on this thread until it is closed.
#include "gui/window_start.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "gui/backend.hpp"
#include "gui/settings.hpp"
#include "gui/shell.hpp"
#include "tavrin_core/utils/process.hpp"

namespace velmoran_access_lib {

namespace {

constexpr int fatal_exit_status = 101;

[[noreturn]] void fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "velmoran-access: %s\n", message.c_str());
  std::exit(fatal_exit_status);
}

// Creates `dir` and its missing parents, each private to the user.
bool make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

struct Startup {
  std::optional<gui::AppContext> context;
  std::string failure;
};

void build_context(Startup& startup) {
  gui::AppContext context;
  context.assets = gui::assets::embedded_files();
  const auto index = gui::assets::find_asset(context.assets, "/index.html");
  if (!index || index->content_type != "text/html") {
    startup.failure = "the embedded page is missing or damaged";
    return;
  }
  const auto folders = gui::backend::default_folders();
  context.data_dir = folders.data_dir;
  context.cache_dir = folders.cache_dir;
  for (const auto& dir : {context.data_dir, context.cache_dir}) {
    // Private to the user: the page's local storage lives here.
    if (!make_private_dirs(dir)) {
      startup.failure = "cannot create " + dir.string();
      return;
    }
  }
  startup.context = std::move(context);
}

}  // namespace

int run(const char* open_path, void (*shown)()) {
  // Passwords and plaintexts pass through this process.
  tavrin_core::utils::keep_secrets_out_of_dumps();
  Startup startup;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 ||
      pthread_attr_setstacksize(&attr, gui::settings::startup_stack_bytes) != 0 ||
      pthread_create(
          &thread, &attr,
          [](void* data) -> void* {
            build_context(*static_cast<Startup*>(data));
            return nullptr;
          },
          &startup) != 0) {
    fatal("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!startup.context) fatal("failed to create the application context: " + startup.failure);
  if (open_path != nullptr && *open_path != '\0') {
    std::error_code error;
    auto absolute = std::filesystem::absolute(open_path, error);
    startup.context->open_path = error ? std::filesystem::path(open_path) : std::move(absolute);
  }
  auto backend = gui::backend::start();
  if (!backend) {
    std::fflush(stdout);
    std::fprintf(stderr, "velmoran-access: cannot open the window: %s\n", backend.error().c_str());
    return fatal_exit_status;
  }
  gui::ShellOptions options;
  options.assets = startup.context->assets;
  options.icon_png = gui::assets::window_icon_png();
  options.data_dir = startup.context->data_dir;
  options.cache_dir = startup.context->cache_dir;
  if (startup.context->open_path) options.open_path = startup.context->open_path->string();
  if (shown != nullptr) options.on_shown = shown;
  int ending_signal = 0;
  try {
    gui::Shell shell(std::move(*backend), std::move(options));
    ending_signal = shell.run();
  } catch (const std::system_error& e) {
    // Not one worker for the window's commands could be started.
    if (e.code() != std::errc::resource_unavailable_try_again) throw;
    fatal("Cannot start a worker thread");
  }
  // Closed by a signal: the process ends with it, once the window's work is
  // cancelled and what it wrote or extracted is removed.
  if (ending_signal != 0) {
    std::signal(ending_signal, SIG_DFL);
    std::raise(ending_signal);
  }
  return 0;
}

}  // namespace velmoran_access_lib
