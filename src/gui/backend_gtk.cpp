#include "gui/backend_gtk.hpp"

#include <gio/gunixfdlist.h>
#include <gtk/gtk-a11y.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gui/settings.hpp"
#include "tavrin_core/utils/bytes.hpp"

namespace velmoran_access_lib::gui {

namespace {

// Owns a GLib-allocated string.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

std::string error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Runs `fn` on the main thread from any thread.
void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The page's pending call: answered once with a JSON text.
struct PendingCall {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingCall(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingCall() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  void answer(const std::string& envelope) const {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// A case-insensitive glob for one extension: "cry" -> "*.[cC][rR][yY]".
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    const auto lower = g_ascii_tolower(c);
    const auto upper = g_ascii_toupper(c);
    if (lower != upper) {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";

void launch_default(const std::string& uri, Desktop::Done done) {
  GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
  auto* heap = new Desktop::Done(std::move(done));
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), G_APP_LAUNCH_CONTEXT(launch), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Desktop::Done> callback(static_cast<Desktop::Done*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*callback)(std::nullopt);
        } else {
          (*callback)(error_text(error));
        }
      },
      heap);
  g_object_unref(launch);
}

}  // namespace

// ---- file dialogs ----

namespace {

// The toolkit's own translation of `text`, without its mnemonic underscore.
std::string toolkit_text(const char* context, const char* text) {
  std::string out =
      context != nullptr ? g_dpgettext2("gtk30", context, text) : g_dgettext("gtk30", text);
  std::erase(out, '_');
  return out;
}

// Without a portal the toolkit shows its own dialog in this process. Its
// Ctrl+L creates the location entry and focuses it at once, before the entry
// is realized; the key releases that follow (L, Ctrl) would then be sent to
// the unrealized entry, which the toolkit refuses with "gtk_widget_event:
// assertion 'WIDGET_REALIZED_FOR_EVENT' failed". Such key events have nothing
// to act on and are dropped before they reach the focus widget.
// (Presses are left alone: the toolkit realizes the entry before the next one.)
void guard_key_events(GtkWindow* parent) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(window) || gtk_window_get_transient_for(window) != parent ||
        g_object_get_data(G_OBJECT(window), "velmoran-key-guard") != nullptr) {
      continue;
    }
    g_object_set_data(G_OBJECT(window), "velmoran-key-guard", window);
    const auto drop_unrealized = +[](GtkWidget* widget, GdkEventKey*, gpointer) -> gboolean {
      GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(widget));
      return focus != nullptr && !gtk_widget_get_realized(focus) ? TRUE : FALSE;
    };
    g_signal_connect(window, "key-release-event", G_CALLBACK(drop_unrealized), nullptr);
  }
  g_list_free(toplevels);
}

// Shows `dialog` and answers `done` once. The dialog is released only after
// the main loop has finished the event that closed it: releasing it inside
// the response handler destroys widgets while their event is still being
// delivered.
void run_dialog(GtkFileChooserNative* dialog, FileDialog::Done done) {
  auto* heap = new FileDialog::Done(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* callback = static_cast<FileDialog::Done*>(data);
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT) {
          GString_ chosen(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
          if (chosen) path = chosen.get();
        }
        (*callback)(std::move(path));
        g_idle_add(
            [](gpointer object) -> gboolean {
              g_object_unref(object);
              return G_SOURCE_REMOVE;
            },
            d);
      }),
      heap, [](gpointer data, GClosure*) { delete static_cast<FileDialog::Done*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  guard_key_events(gtk_native_dialog_get_transient_for(GTK_NATIVE_DIALOG(dialog)));
}

}  // namespace

void NativeFileDialog::open(const OpenDialogOptions& options, Done done) {
  // No labels given: the toolkit's translated "Open" and "Cancel".
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(toolkit_text(nullptr, "Select a File").c_str(), parent_,
                                  GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  for (const auto& filter : options.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
      gtk_file_filter_add_pattern(f, ext == any_extension ? "*" : extension_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);  // takes the floating ref
  }
  run_dialog(dialog, std::move(done));
}

void NativeFileDialog::save(const SaveDialogOptions& options, Done done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(toolkit_text("Stock label", "Save _As").c_str(), parent_,
                                  GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // The dialog is offered when the document's folder could not be written:
  // it starts where a file can be created, the user's documents or home.
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  const std::string folder = writable_folder(
      options.default_folder, {documents != nullptr ? documents : "", g_get_home_dir()});
  if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  if (!options.default_name.empty()) {
    gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
  }
  run_dialog(dialog, std::move(done));
}

// ---- desktop hand-offs ----

void GtkDesktop::reveal(const std::vector<std::string>& paths, Done done) {
  struct Request {
    std::vector<std::string> uris;
    Done done;
  };
  auto request = std::make_unique<Request>();
  for (const auto& path : paths) {
    GString_ uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    if (!uri) return done("cannot reveal " + path + ": not an absolute path");
    request->uris.emplace_back(uri.get());
  }
  request->done = std::move(done);

  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* bus_result, gpointer data) {
        std::unique_ptr<Request> req(static_cast<Request*>(data));
        GError* bus_error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(bus_result, &bus_error);
        if (bus == nullptr) {
          req->done("no file manager: " + error_text(bus_error));
          return;
        }
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        for (const auto& uri : req->uris) g_variant_builder_add(&uris, "s", uri.c_str());
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
            [](GObject* source, GAsyncResult* call_result, gpointer data2) {
              std::unique_ptr<Request> req2(static_cast<Request*>(data2));
              GError* error = nullptr;
              GVariant* answer =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), call_result, &error);
              if (answer != nullptr) {
                g_variant_unref(answer);
                req2->done(std::nullopt);
                return;
              }
              req2->done("no file manager: " + error_text(error));
            },
            req.release());
        g_object_unref(bus);
      },
      request.release());
}

void GtkDesktop::open_folder(const std::string& folder, Done done) {
  // The handler for folders, never the default application of whatever the
  // path turns out to be.
  GAppInfo* app = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (app == nullptr) return done("no application opens folders");
  GFile* file = g_file_new_for_path(folder.c_str());
  GList files{file, nullptr, nullptr};
  GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
  GError* error = nullptr;
  const bool launched = g_app_info_launch(app, &files, G_APP_LAUNCH_CONTEXT(launch), &error);
  g_object_unref(launch);
  g_object_unref(file);
  g_object_unref(app);
  if (launched) {
    done(std::nullopt);
  } else {
    done(error_text(error));
  }
}

void GtkDesktop::open_url(const std::string& url, Done done) {
  launch_default(url, std::move(done));
}

namespace {

// The desktop portal's OpenURI takes the file itself, open, so what opens is
// the file that was checked, whatever its name leads to by then.
constexpr const char* open_uri_portal = "org.freedesktop.portal.OpenURI";

// A bus without the portal (or a portal without OpenURI): the path is used.
bool no_portal(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

void open_file_by_path(const std::string& path, Desktop::Done done) {
  GString_ uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  if (!uri) return done("cannot open " + path + ": not an absolute path");
  launch_default(uri.get(), std::move(done));
}

}  // namespace

void GtkDesktop::open_file(const std::string& path, tavrin_core::utils::UniqueFd file, Done done) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return open_file_by_path(path, std::move(done));
  }
  GUnixFDList* handles = g_unix_fd_list_new();
  const gint handle =
      g_unix_fd_list_append(handles, file.get(), &error);  // a copy of the descriptor
  if (handle < 0) {
    g_object_unref(handles);
    g_object_unref(bus);
    return done(error_text(error));
  }
  struct Request {
    std::string path;
    Done done;
  };
  auto request = std::make_unique<Request>(Request{path, std::move(done)});
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_dbus_connection_call_with_unix_fd_list(
      bus, portal_name, portal_path, open_uri_portal, "OpenFile",
      g_variant_new("(sha{sv})", "", handle, &options), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, -1, handles, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Request> call(static_cast<Request*>(data));
        GError* failure = nullptr;
        GVariant* answer = g_dbus_connection_call_with_unix_fd_list_finish(
            G_DBUS_CONNECTION(source), nullptr, result, &failure);
        if (answer != nullptr) {
          g_variant_unref(answer);
          return call->done(std::nullopt);
        }
        if (no_portal(failure)) {
          g_error_free(failure);
          return open_file_by_path(call->path, std::move(call->done));
        }
        call->done(error_text(failure));
      },
      request.release());
  g_object_unref(handles);
  g_object_unref(bus);
}

// ---- the window ----

namespace {

// Until the window has drawn its first frame, a fatal error of the toolkit
// (one of its threads cannot start: a thread or memory limit) ends the start
// with one line and the window's failure status. The toolkit would end the
// process with a trap instead, which cannot be caught where the failing
// thread's creator blocks signals.
std::atomic<bool> window_starting{true};

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count,
                           gpointer /*data*/) {
  if ((level & G_LOG_LEVEL_ERROR) != 0 && window_starting.load()) {
    std::string message = "the toolkit stopped while starting";
    for (gsize i = 0; i < count; ++i) {
      if (g_strcmp0(fields[i].key, "MESSAGE") != 0 || fields[i].value == nullptr) continue;
      const auto* text = static_cast<const char*>(fields[i].value);
      message = fields[i].length < 0
                    ? std::string(text)
                    : std::string(text, static_cast<std::size_t>(fields[i].length));
    }
    std::fflush(stdout);
    std::fprintf(stderr, "velmoran-access: cannot open the window: %s\n", message.c_str());
    std::_Exit(101);
  }
  return g_log_writer_default(level, fields, count, nullptr);
}

// GTK's window accessibles answer "no state set at all" once their window is
// destroyed, where every other accessible answers "defunct". The
// accessibility bridge keeps an accessible it handed to a screen reader for
// a while (a dialog's window, after the dialog has closed) and asks it for
// its states on every query of the application; the toolkit then printed
// criticals on each query. A destroyed window says "defunct" instead.
void report_closed_windows_as_defunct() {
  static AtkStateSet* (*toolkit_states)(AtkObject*) = nullptr;
  if (toolkit_states != nullptr) return;
  // The class stays referenced: its functions are used for the process's life.
  auto* window_class = static_cast<AtkObjectClass*>(g_type_class_ref(GTK_TYPE_WINDOW_ACCESSIBLE));
  toolkit_states = window_class->ref_state_set;
  window_class->ref_state_set = [](AtkObject* accessible) -> AtkStateSet* {
    if (gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible)) == nullptr) {
      AtkStateSet* states = atk_state_set_new();
      atk_state_set_add_state(states, ATK_STATE_DEFUNCT);
      return states;
    }
    return toolkit_states(accessible);
  };
}

// The settings portal's colour scheme now (below, with the portal's names).
guint32 portal_color_scheme_now();

namespace fs = std::filesystem;

// The web engine's sandbox leaves one folder per sandboxed helper it starts
// ("webkit-<pid>-<n>", <pid> being this process) below ".flatpak" in the
// runtime folder (the cache folder when there is none), for the desktop
// portal to tell the helpers apart, and never removes them.
fs::path sandbox_folders_root() {
  return fs::path(g_get_user_runtime_dir()) / ".flatpak";
}

void remove_sandbox_folders_of(const fs::path& root, pid_t pid) {
  const std::string prefix = "webkit-" + std::to_string(pid) + "-";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
      continue;
    }
    fs::remove_all(entry.path(), error);
  }
}

// Each run of the window notes its process in `runs` (a folder of the
// program's cache) for as long as it runs, with the root of its sandbox
// folders. A run that was killed outright (SIGKILL) left its note: its
// folders are removed by the next run, once no process has its number.
void remove_sandbox_folders_of_ended_runs(const fs::path& runs) {
  std::error_code error;
  for (const auto& note : fs::directory_iterator(runs, error)) {
    const std::string name = note.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
        name.size() > 9) {
      continue;
    }
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    gchar* root = nullptr;
    if (g_file_get_contents(note.path().c_str(), &root, nullptr, nullptr) && root[0] == '/') {
      remove_sandbox_folders_of(root, pid);
    }
    g_free(root);
    fs::remove(note.path(), error);
  }
}

}  // namespace

namespace backend {

Folders default_folders() {
  return {std::filesystem::path(g_get_user_data_dir()) / settings::data_folder_name,
          std::filesystem::path(g_get_user_cache_dir()) / settings::data_folder_name};
}

std::expected<std::unique_ptr<Backend>, std::string> start() {
  g_log_set_writer_func(write_log, nullptr, nullptr);
  g_set_prgname(std::string(settings::package_name).c_str());
  g_set_application_name(std::string(settings::product_name).c_str());
  // The web engine's sandboxed helpers look for their caches (the graphics
  // driver's shader cache above all) in XDG_CACHE_HOME, else in the
  // account's home from the password database, while the sandbox exposes the
  // cache folder found from HOME. Where HOME is not the account's home (sudo
  // keeping HOME, a scratch home) they found none and every start compiled
  // the shaders again: the folder is named before any helper starts.
  if (g_getenv("XDG_CACHE_HOME") == nullptr) {
    g_setenv("XDG_CACHE_HOME", g_get_user_cache_dir(), TRUE);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(
        "no display found (set DISPLAY or WAYLAND_DISPLAY, or use the command line: "
        "velmoran-access --help)");
  }
  return std::make_unique<GtkBackend>();
}

}  // namespace backend

void GtkBackend::open_window(const WindowSpec& spec, WindowHost& host) {
  host_ = &host;
  page_ = std::make_shared<int>();
  report_closed_windows_as_defunct();
  note_this_run(spec.cache_dir);
  // The first frame is in the desktop's scheme: GTK's preference follows the
  // settings portal before the web view exists (the view reads it then), and
  // the window's own background is that scheme's.
  light_background_ = spec.background;
  dark_background_ = spec.dark_background.empty() ? spec.background : spec.dark_background;
  apply_color_scheme(portal_color_scheme_now());
  const std::string scheme(spec.scheme);
  // Site data (the page's local storage) persists in the per-user folder.
  WebKitWebsiteDataManager* data_manager =
      webkit_website_data_manager_new("base-data-directory", spec.data_dir.c_str(),
                                      "base-cache-directory", spec.cache_dir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // The web process runs confined; must be set before the first view exists.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_app_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  content_manager_ = webkit_user_content_manager_new();
  const std::string channel_name(spec.channel);
  g_signal_connect(content_manager_,
                   ("script-message-with-reply-received::" + channel_name).c_str(),
                   G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_manager_, channel_name.c_str(), nullptr);
  if (!spec.start_script.empty()) {
    // Only in the page's own origin (the only one the window shows).
    const std::string own_pages = scheme + "://*/*";
    const gchar* const allowed[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* start =
        webkit_user_script_new(spec.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content_manager_, start);
    webkit_user_script_unref(start);
  }

  // The page is one small form: drawn without the GPU, it needs no graphics
  // context and no shaders, which a fresh account's first start would
  // otherwise compile before its first frame (more than a second where the
  // driver compiles them in software).
  WebKitSettings* web_settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "hardware-acceleration-policy",
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content_manager_, "settings",
                                       web_settings, nullptr));
  g_object_unref(web_settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  // The window's title is the page's, and the window's own when the page has none.
  title_ = spec.title;
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title_changed), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  const std::string label(spec.label);
  gtk_widget_set_name(GTK_WIDGET(window_), label.c_str());
  gtk_window_set_role(window_, label.c_str());
  gtk_window_set_title(window_, std::string(spec.title).c_str());
  gtk_window_set_default_size(window_, spec.width, spec.height);
  gtk_window_set_resizable(window_, TRUE);
  set_icons(spec);
  paint_background();
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  add_close_keys();

  // Drops are taken by the window, never by the web view, so WebKit cannot
  // navigate to a dropped file.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  static const GtkTargetEntry uri_list[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
  gtk_drag_dest_set(
      GTK_WIDGET(window_), static_cast<GtkDestDefaults>(0), uri_list, 1,
      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
  g_signal_connect(window_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(window_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(window_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(window_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  dialog_.set_parent(window_);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Told once, after the window's first frame is drawn.
  shown_handler_ = g_signal_connect_after(
      window_, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer self) -> gboolean {
        auto* backend = static_cast<GtkBackend*>(self);
        g_signal_handler_disconnect(widget, std::exchange(backend->shown_handler_, 0));
        window_starting = false;
        backend->host_->on_shown();
        return FALSE;
      }),
      this);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
  follow_color_scheme();
}

namespace {

constexpr const char* portal_settings = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";

// The colour scheme in a portal answer (Read wraps the value in variants):
// 1 prefers dark, 2 prefers light, 0 (or anything else) states no preference.
guint32 color_scheme_of(GVariant* value) {
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  const guint32 scheme =
      g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
  g_variant_unref(inner);
  return scheme;
}

// The settings portal's colour scheme now, before the window exists: 1
// prefers dark, 2 prefers light, 0 no preference. A portal that is not
// running is not started for this (0; the portal is followed once it runs),
// and one that does not answer within a quarter of a second counts as none.
guint32 portal_color_scheme_now() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 0;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, portal_name, portal_path, portal_settings, "Read",
      g_variant_new("(ss)", appearance, "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 250, nullptr, nullptr);
  g_object_unref(bus);
  if (answer == nullptr) return 0;
  GVariant* value = g_variant_get_child_value(answer, 0);
  const guint32 scheme = color_scheme_of(value);
  g_variant_unref(value);
  g_variant_unref(answer);
  return scheme;
}

}  // namespace

// GTK 3 reads only its own settings (gtk-application-prefer-dark-theme, a
// theme whose name ends in "-dark"), and the web view follows those. Desktops
// that keep the choice in the settings portal's "color-scheme" are followed
// here by setting GTK's preference, now and whenever it changes. Without a
// portal nothing changes.
void GtkBackend::follow_color_scheme() {
  struct Asked {
    GtkBackend* backend;
    std::weak_ptr<int> page;
  };
  // Connecting does not hold up the window: the answer comes when it comes.
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        if (bus == nullptr) return;
        if (asked->page.expired()) return g_object_unref(bus);
        GtkBackend* self = asked->backend;
        self->portal_bus_ = bus;
        self->portal_signal_ = g_dbus_connection_signal_subscribe(
            bus, portal_name, portal_settings, "SettingChanged", portal_path, appearance,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer backend) {
              const gchar* key = nullptr;
              GVariant* value = nullptr;
              g_variant_get(parameters, "(&s&sv)", nullptr, &key, &value);
              if (g_strcmp0(key, "color-scheme") == 0) {
                static_cast<GtkBackend*>(backend)->apply_color_scheme(color_scheme_of(value));
              }
              g_variant_unref(value);
            },
            self, nullptr);
        g_dbus_connection_call(
            bus, portal_name, portal_path, portal_settings, "Read",
            g_variant_new("(ss)", appearance, "color-scheme"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr,
            [](GObject* source, GAsyncResult* call_result, gpointer data2) {
              std::unique_ptr<Asked> again(static_cast<Asked*>(data2));
              GVariant* answer =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), call_result, nullptr);
              if (answer == nullptr) return;  // no portal, or it keeps no colour scheme
              GVariant* value = g_variant_get_child_value(answer, 0);
              if (!again->page.expired()) {
                again->backend->apply_color_scheme(color_scheme_of(value));
              }
              g_variant_unref(value);
              g_variant_unref(answer);
            },
            asked.release());
      },
      new Asked{this, page_});
}

void GtkBackend::apply_color_scheme(guint32 scheme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!gtk_prefers_dark_) {
    gboolean own = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &own, nullptr);
    gtk_prefers_dark_ = own;
  }
  const gboolean dark = scheme == 1 ? TRUE : scheme == 2 ? FALSE : *gtk_prefers_dark_;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  if (view_ != nullptr) paint_background();
}

bool GtkBackend::prefers_dark() const {
  // As the web view decides its scheme: GTK's dark preference, or a theme
  // that is dark by name ("Adwaita-dark", GTK_THEME=Adwaita:dark).
  GtkSettings* settings = gtk_settings_get_default();
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
               nullptr);
  const std::string_view name = theme != nullptr ? theme : "";
  const std::string_view forced = g_getenv("GTK_THEME") != nullptr ? g_getenv("GTK_THEME") : "";
  const bool dark_theme = name.ends_with("-dark") || forced.ends_with(":dark");
  g_free(theme);
  return dark != FALSE || dark_theme;
}

void GtkBackend::load_page(std::string_view url) {
  webkit_web_view_load_uri(view_, std::string(url).c_str());
}

GtkBackend::~GtkBackend() {
  if (pending_leave_ != 0) g_source_remove(pending_leave_);
  if (portal_bus_ != nullptr) {
    g_dbus_connection_signal_unsubscribe(portal_bus_, portal_signal_);
    g_object_unref(portal_bus_);
  }
  page_.reset();
  if (window_ != nullptr && !closed_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (content_manager_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_manager_, this);
    g_object_unref(content_manager_);
  }
  if (context_ != nullptr) g_object_unref(context_);
  // Scripts and answers posted while the window closed have nowhere to go:
  // let them release what they hold.
  if (ran_) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  if (background_css_ != nullptr) g_object_unref(background_css_);
  // The engine's helpers have no use for their folders once the window is gone.
  remove_sandbox_folders();
}

void GtkBackend::post(std::function<void()> task) {
  post_to_main(std::move(task));
}

void GtkBackend::run_script(std::string script) {
  post_to_main([this, page = std::weak_ptr<int>(page_), script = std::move(script)] {
    if (page.expired()) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// The page's reply is used and released on the main thread, whichever thread
// answers or drops it.
Channel::Reply GtkBackend::reply_to(WebKitScriptMessageReply* reply, JSCValue* value) {
  std::shared_ptr<PendingCall> call(
      new PendingCall(reply, jsc_value_get_context(value)),
      [](PendingCall* done) { post_to_main([done] { delete done; }); });
  return [call, page = std::weak_ptr<int>(page_)](std::string envelope) {
    post_to_main([call, page, envelope = std::move(envelope)] {
      if (!page.expired()) call->answer(envelope);
    });
  };
}

void GtkBackend::run() {
  if (closed_) return;
  running_ = true;
  ran_ = true;
  gtk_main();
  running_ = false;
}

void GtkBackend::close_window() {
  if (window_ != nullptr && !closed_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void GtkBackend::drop_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    GString_ path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    if (path) paths.emplace_back(path.get());
  }
  host_->on_drop(std::move(paths));
}

void GtkBackend::add_close_keys() {
  // Ctrl+W and Ctrl+Q close the window as its close button does. The window's
  // accelerators come before the web view sees the key.
  GtkAccelGroup* keys = gtk_accel_group_new();
  for (const guint key : {guint{GDK_KEY_w}, guint{GDK_KEY_q}}) {
    gtk_accel_group_connect(keys, key, GDK_CONTROL_MASK, static_cast<GtkAccelFlags>(0),
                            g_cclosure_new_swap(G_CALLBACK(+[](GtkWindow* window) -> gboolean {
                                                  gtk_window_close(window);
                                                  return TRUE;
                                                }),
                                                window_, nullptr));
  }
  gtk_window_add_accel_group(window_, keys);
  g_object_unref(keys);
}

void GtkBackend::on_title_changed(WebKitWebView* view, GParamSpec* /*spec*/, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  const char* title = webkit_web_view_get_title(view);
  gtk_window_set_title(backend->window_,
                       title != nullptr && *title != '\0' ? title : backend->title_.c_str());
}

void GtkBackend::set_icons(const WindowSpec& spec) {
  // Every size the icon theme has, so the window manager can pick; the
  // embedded drawing when none is installed.
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  const std::string name(spec.icon_name);
  GList* icons = nullptr;
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    GdkPixbuf* icon =
        gtk_icon_theme_load_icon(theme, name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
    if (icon != nullptr) icons = g_list_append(icons, icon);
  }
  if (icons == nullptr) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, spec.icon_png.data(), spec.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      icons = g_list_append(icons, g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    }
    g_object_unref(loader);
  }
  gtk_window_set_icon_name(window_, name.c_str());
  if (icons != nullptr) gtk_window_set_icon_list(window_, icons);
  g_list_free_full(icons, g_object_unref);
}

void GtkBackend::paint_background() {
  // Shown until the page has painted, in the scheme the page will have: no
  // grey flash, and no light frame before a dark page.
  const std::string colour_name = prefers_dark() ? dark_background_ : light_background_;
  GdkRGBA colour{};
  gdk_rgba_parse(&colour, colour_name.c_str());
  webkit_web_view_set_background_color(view_, &colour);
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window_));
  if (background_css_ == nullptr) {
    background_css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(background_css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const std::string rule = "window { background-color: " + colour_name + "; }";
  gtk_css_provider_load_from_data(background_css_, rule.c_str(), -1, nullptr);
  // The X window itself gets the colour too, so the server fills it on
  // mapping: without it the window shows black until the toolkit's first draw.
  window_background_ = colour;
  if (GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window_))) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(own, &window_background_);
    G_GNUC_END_IGNORE_DEPRECATIONS
  } else if (!background_on_realize_) {
    background_on_realize_ = true;
    g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                       G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                       gdk_window_set_background_rgba(
                           gtk_widget_get_window(widget),
                           &static_cast<GtkBackend*>(self)->window_background_);
                       G_GNUC_END_IGNORE_DEPRECATIONS
                     }),
                     this);
  }
}

void GtkBackend::note_this_run(const std::filesystem::path& cache_dir) {
  sandbox_root_ = sandbox_folders_root();
  std::error_code error;
  sandbox_root_was_there_ = fs::exists(sandbox_root_, error);
  if (cache_dir.empty()) return;
  const auto runs = cache_dir / "runs";
  remove_sandbox_folders_of_ended_runs(runs);
  fs::create_directories(runs, error);
  const auto note = runs / std::to_string(::getpid());
  if (g_file_set_contents(note.c_str(), sandbox_root_.c_str(), -1, nullptr)) run_note_ = note;
}

void GtkBackend::remove_sandbox_folders() {
  if (sandbox_root_.empty()) return;
  remove_sandbox_folders_of(sandbox_root_, ::getpid());
  std::error_code error;
  // The folder itself too when this run created it and nothing else is in it.
  if (!sandbox_root_was_there_) fs::remove(sandbox_root_, error);
  if (!run_note_.empty()) fs::remove(run_note_, error);
}

gboolean GtkBackend::on_context_menu(WebKitWebView* /*view*/, WebKitContextMenu* menu,
                                     GdkEvent* /*event*/, WebKitHitTestResult* hit, gpointer self) {
  const auto allowed = static_cast<GtkBackend*>(self)->host_->context_menu(
      webkit_hit_test_result_context_is_editable(hit) != FALSE);
  if (allowed.empty()) return TRUE;
  const auto stock_action = [](EditAction action) {
    switch (action) {
      case EditAction::Cut:
        return WEBKIT_CONTEXT_MENU_ACTION_CUT;
      case EditAction::Copy:
        return WEBKIT_CONTEXT_MENU_ACTION_COPY;
      case EditAction::Paste:
        break;
    }
    return WEBKIT_CONTEXT_MENU_ACTION_PASTE;
  };
  std::vector<WebKitContextMenuItem*> kept;
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    const auto action = webkit_context_menu_item_get_stock_action(entry);
    if (std::ranges::any_of(allowed, [&](EditAction a) { return stock_action(a) == action; })) {
      kept.push_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(entry)));
    }
  }
  webkit_context_menu_remove_all(menu);
  for (auto* entry : kept) {
    webkit_context_menu_append(menu, entry);
    g_object_unref(entry);
  }
  return kept.empty() ? TRUE : FALSE;
}

gboolean GtkBackend::on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer self) {
  // TRUE keeps the window: the host asks the user first.
  return static_cast<GtkBackend*>(self)->host_->on_close_requested() ? FALSE : TRUE;
}

void GtkBackend::on_destroy(GtkWidget* /*widget*/, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  backend->closed_ = true;
  backend->page_.reset();
  backend->host_->on_window_closed();
  if (backend->running_) gtk_main_quit();
}

gboolean GtkBackend::on_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  auto answer = backend->reply_to(reply, value);
  if (!jsc_value_is_string(value)) {
    backend->host_->on_message(std::nullopt, std::move(answer));
    return TRUE;
  }
  GString_ text(jsc_value_to_string(value));
  backend->host_->on_message(std::string_view(text ? text.get() : ""), std::move(answer));
  // The message may hold a password: wipe our copy of it before it is freed.
  if (text) tavrin_core::utils::secure_wipe(text.get(), std::strlen(text.get()));
  return TRUE;
}

gboolean GtkBackend::on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string_view uri =
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  Navigation navigation = Navigation::Load;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    navigation = Navigation::NewWindow;
  } else if (webkit_navigation_action_get_navigation_type(action) ==
             WEBKIT_NAVIGATION_TYPE_RELOAD) {
    navigation = Navigation::Reload;
  }
  if (static_cast<GtkBackend*>(self)->host_->allows(uri, navigation)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void GtkBackend::on_app_request(WebKitURISchemeRequest* request, gpointer self) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  GString_ decoded(g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
  std::optional<std::string> path;
  if (decoded) path = decoded.get();
  auto answer = static_cast<GtkBackend*>(self)->host_->respond(uri, path);
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gssize>(answer->body.size());
  auto* bytes = new std::string(std::move(answer->body));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, header_value] : answer->headers) {
    soup_message_headers_append(headers, name.c_str(), header_value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->status), nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean GtkBackend::on_drag_motion(GtkWidget* /*widget*/, GdkDragContext* context, gint /*x*/,
                                    gint /*y*/, guint time, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  if (backend->pending_leave_ != 0) {
    g_source_remove(backend->pending_leave_);
    backend->pending_leave_ = 0;
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (!backend->drag_inside_) {
    backend->drag_inside_ = true;
    backend->host_->on_drag_over();
  }
  return TRUE;
}

void GtkBackend::on_drag_leave(GtkWidget* /*widget*/, GdkDragContext* /*context*/, guint /*time*/,
                               gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  if (backend->pending_leave_ == 0) {
    backend->pending_leave_ = g_idle_add(on_deferred_leave, backend);
  }
}

gboolean GtkBackend::on_deferred_leave(gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  backend->pending_leave_ = 0;
  if (backend->drag_inside_) {
    backend->drag_inside_ = false;
    backend->host_->on_drag_leave();
  }
  return G_SOURCE_REMOVE;
}

gboolean GtkBackend::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint /*x*/,
                                  gint /*y*/, guint time, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  // The drag-leave just before this was not a real leave.
  if (backend->pending_leave_ != 0) {
    g_source_remove(backend->pending_leave_);
    backend->pending_leave_ = 0;
  }
  const GdkAtom target = gtk_drag_dest_find_target(widget, context, nullptr);
  if (target == GDK_NONE) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    backend->drag_inside_ = false;
    backend->host_->on_drag_leave();
    return TRUE;
  }
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void GtkBackend::on_drag_data_received(GtkWidget* /*widget*/, GdkDragContext* context, gint /*x*/,
                                       gint /*y*/, GtkSelectionData* data, guint /*info*/,
                                       guint time, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(data)) {
    for (gchar** p = list; *p != nullptr; ++p) uris.emplace_back(*p);
    g_strfreev(list);
  }
  gtk_drag_finish(context, !uris.empty(), FALSE, time);
  backend->drag_inside_ = false;
  backend->drop_uris(uris);
}

}  // namespace velmoran_access_lib::gui
