// Start-up of the desktop window: the application context is built on a
// start-up thread with an 8 MiB stack and joined; then the window "main"
// opens and the GTK main loop runs on this thread until it is closed.
#include "lib.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "gui/assets.hpp"
#include "gui/backend_gtk.hpp"
#include "gui/settings.hpp"

namespace velmoran_access_lib {

namespace {

constexpr int fatal_exit_status = 101;

[[noreturn]] void fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "velmoran-access: %s\n", message.c_str());
  std::exit(fatal_exit_status);
}

// Everything the window needs that does not depend on a display.
struct AppContext {
  std::span<const gui::assets::EmbeddedFile> assets;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
};

struct Startup {
  std::optional<AppContext> context;
  std::string failure;
};

void build_context(Startup& startup) {
  AppContext context;
  context.assets = gui::assets::embedded_files();
  const auto index = gui::assets::find_asset(context.assets, "/index.html");
  if (!index || index->content_type != "text/html") {
    startup.failure = "the embedded page is missing or damaged";
    return;
  }
  context.data_dir = gui::default_data_dir();
  context.cache_dir = gui::default_cache_dir();
  for (const auto& dir : {context.data_dir, context.cache_dir}) {
    // Private to the user: the page's local storage lives here.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
      startup.failure = "cannot create " + dir.string();
      return;
    }
  }
  startup.context = std::move(context);
}

}  // namespace

void run() {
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

  g_set_prgname(std::string(gui::settings::package_name).c_str());
  g_set_application_name(std::string(gui::settings::product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    fatal(
        "cannot open the window: no display found (set DISPLAY or WAYLAND_DISPLAY, or use the "
        "command line: velmoran-access --help)");
  }

  gui::ShellOptions options;
  options.assets = startup.context->assets;
  options.data_dir = startup.context->data_dir;
  options.cache_dir = startup.context->cache_dir;
  {
    gui::GtkShell shell(std::move(options));
    shell.on_closed([] { gtk_main_quit(); });
    gtk_main();
  }
  // Answers of calls that finished while the window closed have nowhere to go.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace velmoran_access_lib
