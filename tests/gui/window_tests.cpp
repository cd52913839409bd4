// The real window under a virtual X server: the shell opens the page from the
// embedded table and the tests drive it through WebKit as a user would. The
// open-file dialog answers from a script; reveal and open go over a private
// session bus to a stand-in file manager and portal owned by this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Options are written as designated initializers naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gdk/gdkx.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gui/assets.hpp"
#include "gui/backend_gtk.hpp"
#include "gui/held_work.hpp"
#include "gui/shell.hpp"
#include "support/fixtures.hpp"
#include "support/test_encrypter.hpp"

// Last: Xlib's macros collide with ordinary names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace velmoran_access_lib::gui;

// The toolkit's critical messages and warnings, as logged (see main).
std::vector<std::string>& toolkit_complaints() {
  static std::vector<std::string> lines;
  return lines;
}

// Waits end on the event they wait for; the deadline only ends a run that has
// gone wrong, so it is long enough for a sanitizer build on a loaded machine.
constexpr double patience_seconds = 300;

// Runs the main loop until `done` holds or `seconds` pass.
bool spin_until(const std::function<bool()>& done, double seconds = patience_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs the main loop for a while: only where pictures are taken for people,
// to let the compositor put the last frame on screen.
void spin_for(double seconds) {
  spin_until([] { return false; }, seconds);
}

// Handles what the main loop has pending, without waiting for more.
void drain() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// True while a process this one started (the web engine's helpers) is running or unreaped.
bool child_processes_left() {
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    if (children >> pid) return true;
  }
  return false;
}

// The display, when its server can fake input (XTEST); null otherwise.
Display* xtest_display() {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  return XTestQueryExtension(display, &event_base, &error_base, &major, &minor) ? display : nullptr;
}

std::string uri_of(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri;
  g_free(uri);
  return text;
}

// The open-file dialog's test double: answers with the next scripted path,
// later, as the real dialog does.
struct ScriptedDialog final : FileDialog {
  std::deque<std::optional<std::string>> answers;
  std::vector<OpenDialogOptions> requests;
  void save(const SaveDialogOptions& /*options*/, Done done) override { open({}, std::move(done)); }
  void open(const OpenDialogOptions& options, Done done) override {
    requests.push_back(options);
    std::optional<std::string> answer;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    auto* call = new std::function<void()>([done = std::move(done), answer] { done(answer); });
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

// A service on the session bus, on a connection of its own: owns `name`, and
// answers the methods of the one interface in `xml` at `path` through `answer`
// (null answers with no value). With `own_thread` it is served from a thread
// of its own, so that the window may ask it synchronously from the main
// thread; `answer` then runs on that thread.
class BusStandIn {
 public:
  // `fds` holds the descriptors that came with the call (null: none).
  using Answer =
      std::function<GVariant*(const std::string& method, GVariant* parameters, GUnixFDList* fds)>;
  BusStandIn(const char* name, const char* path, const char* xml, Answer answer,
             bool own_thread = false)
      : answer_(std::move(answer)) {
    if (!own_thread) {
      serve(nullptr, name, path, xml);
      spin_until([this] { return state_ != Ownership::Asked; });
    } else {
      context_ = g_main_context_new();
      loop_ = g_main_loop_new(context_, FALSE);
      std::string failure;
      thread_ = std::thread([this, name, path, xml] {
        g_main_context_push_thread_default(context_);
        serve(context_, name, path, xml);
        while (state_ == Ownership::Asked) g_main_context_iteration(context_, TRUE);
        {
          std::lock_guard lock(mutex_);
          ready_ = true;
        }
        ready_cv_.notify_all();
        g_main_loop_run(loop_);
        if (state_ == Ownership::Owned) release();
        g_main_context_pop_thread_default(context_);
      });
      std::unique_lock lock(mutex_);
      ready_cv_.wait(lock, [this] { return ready_ || !error_.empty(); });
    }
    if (state_ != Ownership::Owned) {
      const std::string message = error_.empty() ? std::string("the stand-in cannot own ") + name +
                                                       ": another process holds it on the tests' "
                                                       "session bus"
                                                 : error_;
      stop();
      throw std::runtime_error(message);
    }
  }
  ~BusStandIn() { stop(); }
  BusStandIn(const BusStandIn&) = delete;
  BusStandIn& operator=(const BusStandIn&) = delete;

  [[nodiscard]] GDBusConnection* connection() const { return connection_; }

 private:
  void serve(GMainContext* /*context*/, const char* name, const char* path, const char* xml) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      error_ = "no session bus: run under dbus-run-session";
      state_ = Ownership::Refused;
      return;
    }
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection_ == nullptr) {
      error_ = error->message;
      g_error_free(error);
      state_ = Ownership::Refused;
      return;
    }
    node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          GUnixFDList* fds =
              g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
          g_dbus_method_invocation_return_value(
              invocation, static_cast<BusStandIn*>(self)->answer_(method, parameters, fds));
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(connection_, path, node_->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // Not queued: a name someone else holds is a failure at once, not a wait.
    owner_ = g_bus_own_name_on_connection(
        connection_, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<BusStandIn*>(self)->state_ = Ownership::Owned;
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<BusStandIn*>(self)->state_ = Ownership::Refused;
        },
        this, nullptr);
  }
  void release() {
    if (owner_ != 0) g_bus_unown_name(owner_);
    owner_ = 0;
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    node_ = nullptr;
    if (connection_ != nullptr) g_object_unref(connection_);
    connection_ = nullptr;
  }
  void stop() {
    if (thread_.joinable()) {
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      thread_.join();
      release();
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
      loop_ = nullptr;
      context_ = nullptr;
    } else {
      release();
    }
  }

  Answer answer_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint owner_ = 0;
  enum class Ownership { Asked, Owned, Refused };
  std::atomic<Ownership> state_{Ownership::Asked};
  std::string error_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
};

// org.freedesktop.FileManager1, recording the items it was asked to show.
class FileManagerStandIn {
 public:
  std::vector<std::vector<std::string>> calls;

 private:
  BusStandIn service_{
      "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
      "<arg type='s' name='startup_id' direction='in'/></method>"
      "</interface></node>",
      [this](const std::string& method, GVariant* parameters, GUnixFDList* /*fds*/) -> GVariant* {
        if (method == "ShowItems") {
          gchar** uris = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(parameters, "(^as&s)", &uris, &startup);
          std::vector<std::string> call;
          for (gchar** u = uris; *u != nullptr; ++u) call.emplace_back(*u);
          g_strfreev(uris);
          calls.push_back(std::move(call));
        }
        return nullptr;
      }};
};

// The desktop portal's settings, holding one colour scheme (1 dark, 2 light, 0 none).
// Served from a thread of its own: the window asks it before it opens.
class SettingsPortalStandIn {
 public:
  explicit SettingsPortalStandIn(guint32 scheme) : scheme_(scheme) {}
  // Changes the scheme as the desktop does, with the portal's signal.
  void change(guint32 scheme) {
    scheme_ = scheme;
    g_dbus_connection_emit_signal(service_.connection(), nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(scheme)),
                                  nullptr);
  }

 private:
  std::atomic<guint32> scheme_;
  BusStandIn service_{
      "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "<node><interface name='org.freedesktop.portal.Settings'>"
      "<method name='Read'><arg type='s' name='namespace' direction='in'/>"
      "<arg type='s' name='key' direction='in'/><arg type='v' name='value' direction='out'/>"
      "</method>"
      "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
      "</interface></node>",
      [this](const std::string& /*method*/, GVariant* /*parameters*/,
             GUnixFDList* /*fds*/) -> GVariant* {
        // Read answers the value inside a second variant, as the portal does.
        return g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme_)));
      },
      true};
};

// The desktop portal's OpenURI, recording the file handed to each OpenFile
// call by its device and inode.
class OpenUriPortalStandIn {
 public:
  std::vector<std::pair<dev_t, ino_t>> files;

 private:
  BusStandIn service_{
      "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "<node><interface name='org.freedesktop.portal.OpenURI'>"
      "<method name='OpenFile'><arg type='s' name='parent_window' direction='in'/>"
      "<arg type='h' name='fd' direction='in'/><arg type='a{sv}' name='options' direction='in'/>"
      "<arg type='o' name='handle' direction='out'/></method>"
      "</interface></node>",
      [this](const std::string& method, GVariant* parameters, GUnixFDList* fds) -> GVariant* {
        if (method == "OpenFile" && fds != nullptr) {
          gint32 index = -1;
          g_variant_get_child(parameters, 1, "h", &index);
          const int fd = g_unix_fd_list_get(fds, index, nullptr);
          struct stat info {};
          if (fd >= 0 && ::fstat(fd, &info) == 0) files.emplace_back(info.st_dev, info.st_ino);
          if (fd >= 0) ::close(fd);
        }
        return g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1_1/velmoran");
      }};
};

struct Evaluation {
  bool done = false;
  std::string json_text;  // "undefined" when the value has no JSON form
  std::string error;
};

void finish_evaluation(Evaluation& state, JSCValue* value, GError* error) {
  if (value == nullptr) {
    state.error = error != nullptr ? error->message : "evaluation failed";
    if (error != nullptr) g_error_free(error);
  } else {
    gchar* text = jsc_value_to_json(value, 0);
    state.json_text = text != nullptr ? text : "undefined";
    g_free(text);
    g_object_unref(value);
  }
  state.done = true;
}

// The shell on the GTK backend, as the program opens it.
class WindowUnderTest {
 public:
  explicit WindowUnderTest(ShellOptions options)
      : gtk_(new GtkBackend), shell_(std::unique_ptr<Backend>(gtk_), std::move(options)) {}
  [[nodiscard]] GtkWindow* window() const { return gtk_->window(); }
  [[nodiscard]] WebKitWebView* web_view() const { return gtk_->web_view(); }
  [[nodiscard]] Channel& channel() { return shell_.channel(); }
  [[nodiscard]] bool closed() const { return shell_.closed(); }
  void deliver_drop(const std::vector<std::string>& uris) { gtk_->drop_uris(uris); }

 private:
  GtkBackend* gtk_;  // owned by the shell
  Shell shell_;
};

class Window : public ::testing::Test {
 protected:
  void SetUp() override { open_shell(); }
  void TearDown() override { shell_.reset(); }

  // With `toolkit_dialog`, the file dialogs are the toolkit's own, not scripted.
  void open_shell(std::optional<std::string> open_path = std::nullopt,
                  bool toolkit_dialog = false) {
    start_shell(std::move(open_path), toolkit_dialog);
    ASSERT_TRUE(
        wait_js("document.querySelector('[data-testid=footer-text]')?.textContent"
                ".includes('2.2.0') === true",
                30))
        << "the page did not come up";
  }

  // Opens the window without waiting for the page.
  void start_shell(std::optional<std::string> open_path = std::nullopt,
                   bool toolkit_dialog = false) {
    auto dialog = std::make_unique<ScriptedDialog>();
    dialog_ = dialog.get();
    if (toolkit_dialog) dialog.reset();
    shell_ = std::make_unique<WindowUnderTest>(ShellOptions{.assets = assets::embedded_files(),
                                                            .icon_png = assets::window_icon_png(),
                                                            .data_dir = dir_ / "data",
                                                            .cache_dir = dir_ / "cache",
                                                            .dialog = std::move(dialog),
                                                            .open_path = std::move(open_path)});
  }

  // The JSON of the script's value.
  std::string eval(const std::string& script) {
    Evaluation state;
    webkit_web_view_evaluate_javascript(
        shell_->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          finish_evaluation(*static_cast<Evaluation*>(data), value, error);
        },
        &state);
    EXPECT_TRUE(spin_until([&] { return state.done; })) << script;
    EXPECT_EQ(state.error, "") << script;
    return state.json_text;
  }

  // Runs an async function body (await allowed) and returns the JSON of its result.
  std::string eval_async(const std::string& body) {
    Evaluation state;
    webkit_web_view_call_async_javascript_function(
        shell_->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), result, &error);
          finish_evaluation(*static_cast<Evaluation*>(data), value, error);
        },
        &state);
    EXPECT_TRUE(spin_until([&] { return state.done; })) << body;
    EXPECT_EQ(state.error, "") << body;
    return state.json_text;
  }

  bool wait_js(const std::string& condition, double seconds = patience_seconds) {
    return spin_until([&] { return eval(condition) == "true"; }, seconds);
  }

  std::string text_of(const std::string& test_id) {
    const auto value = json::parse(
        eval("document.querySelector('[data-testid=" + test_id + "]')?.textContent ?? null"));
    return value.is_string() ? value.get<std::string>() : "<absent>";
  }

  void type_password(const std::string& password) {
    eval("(() => { const i = document.getElementById('password'); i.value = " +
         json(password).dump() + "; i.dispatchEvent(new Event('input', { bubbles: true })); })()");
  }

  // Records the events the shell delivers to the page, in order.
  void record_events() {
    eval(R"((() => {
      window.__recorded = [];
      const bridge = window.__velmoranBridge;
      const original = bridge.dispatch.bind(bridge);
      bridge.dispatch = (name, payload) => { window.__recorded.push([name, payload]); original(name, payload); };
    })())");
  }

  // What the input so far asked of the X server (when `display` is given), the
  // toolkit and the web process is done: the server has handled the requests,
  // the toolkit its events, and the web process everything sent to it before
  // a script's round trip (its messages come in order).
  void settle(Display* display = nullptr) {
    if (display != nullptr) XSync(display, False);
    drain();
    eval("0");
    if (display != nullptr) XSync(display, False);
    drain();
  }

  // Pictures are for someone to look at, so they are taken only when asked for
  // (VELMORAN_WINDOW_SCREENSHOTS set): waiting for the paint and converting it
  // would otherwise cost every run.
  void screenshot(const std::string& name, const fs::path& dir = VELMORAN_GUI_TEST_ARTIFACTS) {
    if (std::getenv("VELMORAN_WINDOW_SCREENSHOTS") == nullptr) return;
    // Let the web view paint what the page now shows.
    eval_async("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
    spin_for(0.5);
    fs::create_directories(dir);
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(shell_->window())));
    const std::string path = (dir / (name + ".png")).string();
    const auto result = velmoran_test::run_program(
        {"/bin/sh", "-c",
         "xwd -silent -id " + std::to_string(xid) + " | convert xwd:- '" + path + "'"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::printf("screenshot: %s\n", path.c_str());
  }

  fs::path write_streaming_document(const std::string& name, const std::string& plaintext) {
    fs::create_directories(docs());
    const auto path = docs() / name;
    velmoran_test::encrypt_document({.plaintext = plaintext,
                                     .file_name = "report.pdf",
                                     .form = velmoran_test::DocForm::Streaming})
        .write_to(path);
    return path;
  }
  [[nodiscard]] fs::path docs() const { return dir_ / "my documents"; }

  // Chooses `path` through the Browse button and waits for its description.
  void choose(const fs::path& path) {
    dialog_->answers.emplace_back(path.string());
    eval("document.querySelector('[data-testid=drop-zone] button').click()");
    ASSERT_TRUE(wait_js("document.querySelector('[data-testid=info-file]') !== null"))
        << "no description shown";
  }

  velmoran_test::TempDir dir_;
  std::unique_ptr<WindowUnderTest> shell_;
  ScriptedDialog* dialog_ = nullptr;
};

std::string plaintext_of(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 5) & 0xFF);
  return text;
}

// The tests' bus starts none of the machine's services (a desktop portal, a
// file manager): only the accessibility bus may be started on demand, so
// every name a stand-in takes is free whatever the machine has installed.
TEST(TestBus, StartsNoServiceOfTheMachine) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &error);
  ASSERT_NE(reply, nullptr) << error->message;
  gchar** names = nullptr;
  g_variant_get(reply, "(^as)", &names);
  std::set<std::string> activatable;
  for (gchar** n = names; *n != nullptr; ++n) activatable.emplace(*n);
  g_strfreev(names);
  g_variant_unref(reply);
  g_object_unref(bus);
  EXPECT_EQ(activatable, (std::set<std::string>{"org.freedesktop.DBus", "org.a11y.Bus"}));
}

// A stand-in whose name another process holds says so at once.
TEST(TestBus, AStandInWhoseNameIsTakenFailsAtOnce) {
  FileManagerStandIn first;
  try {
    FileManagerStandIn second;
    ADD_FAILURE() << "the second stand-in took a name that was held";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "the stand-in cannot own org.freedesktop.FileManager1: another process holds it "
                 "on the tests' session bus");
  }
}

TEST_F(Window, OpensTheMainWindowWithThePage) {
  EXPECT_STREQ(gtk_window_get_title(shell_->window()), "Velmoran Access");
  EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(shell_->window())), "main");
  int width = 0;
  int height = 0;
  gtk_window_get_size(shell_->window(), &width, &height);
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 750);
  EXPECT_TRUE(gtk_window_get_resizable(shell_->window()));
  EXPECT_TRUE(
      webkit_web_context_get_sandbox_enabled(webkit_web_view_get_context(shell_->web_view())));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(shell_->web_view())), "app://localhost/index.html");
  EXPECT_EQ(eval("document.title"), R"("Velmoran Access")");
  EXPECT_EQ(text_of("footer-text"), "Velmoran Access v2.2.0");
  // The styles (inlined in the page) apply, and the script bundle, asked for once
  // the start screen has painted, arrived with its content type.
  EXPECT_EQ(
      eval("getComputedStyle(document.querySelector('[data-testid=drop-zone]')).borderTopStyle"),
      R"("dashed")");
  EXPECT_EQ(eval_async("const s = document.querySelector('script[type=module]'); const r = await "
                       "fetch(s.src); return [r.status, r.headers.get('content-type')];"),
            R"([200,"text/javascript"])");
  EXPECT_EQ(eval("document.querySelector('[data-testid=start-frame]')"), "null");
  // Unknown paths are answered with the page itself.
  EXPECT_EQ(
      eval_async("const r = await fetch('/no/such/file'); return [r.status, "
                 "r.headers.get('content-type'), (await r.text()).includes('<div id=\"app\">')];"),
      R"([200,"text/html",true])");
  screenshot("window-start");
}

TEST_F(Window, DecryptsAStreamingDocumentRevealsAndOpensIt) {
  FileManagerStandIn file_manager;
  OpenUriPortalStandIn portal;
  const auto plaintext = plaintext_of(2 * 1048576 + 4321);
  const auto input = write_streaming_document("quarterly \"report\".cry", plaintext);

  choose(input);
  ASSERT_EQ(dialog_->requests.size(), 1U);
  ASSERT_EQ(dialog_->requests[0].filters.size(), 2U);
  EXPECT_EQ(dialog_->requests[0].filters[0].name, "Tavrin Files");
  EXPECT_EQ(dialog_->requests[0].filters[0].extensions, (std::vector<std::string>{"cry", "zip"}));
  EXPECT_EQ(dialog_->requests[0].filters[1].name, "All files");
  EXPECT_EQ(dialog_->requests[0].filters[1].extensions, std::vector<std::string>{"*"});
  EXPECT_EQ(text_of("info-file"), "report.pdf");
  EXPECT_EQ(text_of("info-directory"), docs().string());
  EXPECT_EQ(text_of("info-streaming"), "Yes (3 chunks) ");
  EXPECT_EQ(text_of("info-size"), "2.1 MB");  // the body's exact size

  type_password("correct horse");
  ASSERT_TRUE(wait_js("document.querySelector('[data-testid=decrypt]').disabled === false"));
  screenshot("window-ready");
  eval("document.querySelector('[data-testid=decrypt]').click()");
  ASSERT_TRUE(wait_js("document.querySelector('[data-testid=success-notice]') !== null"))
      << "error: " << text_of("error-notice");
  const auto output = docs() / "report.pdf";
  ASSERT_TRUE(fs::exists(output));
  EXPECT_TRUE(velmoran_test::read_file(output) == plaintext);
  screenshot("window-success");

  eval("document.querySelector('[data-testid=reveal]').click()");
  ASSERT_TRUE(spin_until([&] { return !file_manager.calls.empty(); })) << "nothing revealed";
  EXPECT_EQ(file_manager.calls, (std::vector<std::vector<std::string>>{{uri_of(output)}}));

  // Open hands the portal the written file itself.
  struct stat written {};
  ASSERT_EQ(::stat(output.c_str(), &written), 0);
  eval("document.querySelector('[data-testid=open-file]').click()");
  ASSERT_TRUE(spin_until([&] { return !portal.files.empty(); })) << "nothing opened";
  EXPECT_EQ(portal.files, (std::vector<std::pair<dev_t, ino_t>>{{written.st_dev, written.st_ino}}));
}

TEST_F(Window, WrongPasswordLeavesNoFile) {
  const auto input = write_streaming_document("doc.cry", plaintext_of(1048576 + 1));
  choose(input);
  type_password("not the password");
  ASSERT_TRUE(wait_js("document.querySelector('[data-testid=decrypt]').disabled === false"));
  eval("document.querySelector('[data-testid=decrypt]').click()");
  ASSERT_TRUE(wait_js("document.querySelector('[data-testid=error-notice]') !== null"));
  EXPECT_NE(text_of("error-notice").find("Decryption failed"), std::string::npos)
      << text_of("error-notice");
  EXPECT_EQ(eval("document.getElementById('password').value"), R"("")");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(docs())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"doc.cry"});
  screenshot("window-wrong-password");
}

TEST_F(Window, ChannelRejectsWhatItDoesNotKnow) {
  const std::string post = "return await window.webkit.messageHandlers.velmoran.postMessage(";
  const std::vector<std::pair<std::string, json>> rows = {
      {post + "JSON.stringify({cmd: 'Get_File_Info', args: {filePath: '/etc/hostname'}}));",
       {{"ok", false}, {"error", "unknown command: Get_File_Info"}}},
      {post + "JSON.stringify({cmd: 'get_file_info', args: {}}));",
       {{"ok", false}, {"error", "missing required argument filePath for command get_file_info"}}},
      {post + "JSON.stringify({cmd: 'shell:open_url', args: {path: 'file:///etc/passwd'}}));",
       {{"ok", false},
        {"error", "not allowed to open this URL: only https: addresses are opened"}}},
      {post + "{cmd: 'shell:version'});",
       {{"ok", false}, {"error", "malformed call: expected a JSON text"}}},
      {post + "JSON.stringify({cmd: 'shell:version', args: {}}));",
       {{"ok", true}, {"value", "2.2.0"}}},
  };
  for (const auto& [body, expected] : rows) {
    const auto answer = json::parse(eval_async(body));
    ASSERT_TRUE(answer.is_string()) << body << " -> " << answer;
    EXPECT_EQ(json::parse(answer.get<std::string>()), expected) << body;
  }
  EXPECT_TRUE(dialog_->requests.empty());
}

TEST_F(Window, RefusesOtherOrigins) {
  eval("window.location.href = 'https://example.com/'");
  eval("window.open('https://example.com/', '_blank')");
  // A request served by the shell, sent after both: their decisions came first.
  eval_async("await fetch('/index.html');");
  drain();
  EXPECT_EQ(std::string(webkit_web_view_get_uri(shell_->web_view())), "app://localhost/index.html");
  EXPECT_EQ(text_of("footer-text"), "Velmoran Access v2.2.0");
}

TEST_F(Window, DropDeliversPathsInOrder) {
  fs::create_directories(docs());
  const auto first = write_streaming_document("first \"one\".cry", "1");
  const auto second = docs() / "second.zip";
  const auto third = docs() / "third.txt";
  velmoran_test::write_file(second, "x");
  velmoran_test::write_file(third, "x");
  record_events();
  shell_->deliver_drop(
      {uri_of(first), uri_of(second), "https://example.com/not-a-file", uri_of(third)});
  ASSERT_TRUE(wait_js("window.__recorded.length === 1"));
  EXPECT_EQ(json::parse(eval("window.__recorded")),
            (json::array({json::array(
                {"drag-drop", {{"paths", {first.string(), second.string(), third.string()}}}})})));
  ASSERT_TRUE(wait_js("document.querySelector('[data-testid=info-file]') !== null"));
  EXPECT_EQ(text_of("info-file"), "report.pdf");
}

// A real drag from another window, moved by the X server's test extension:
// the page sees drag-over then drag-drop, and no drag-leave for the drop.
TEST_F(Window, RealDragAndDropAtTheWindow) {
  const auto first = write_streaming_document("dragged.cry", "1");
  const auto second = docs() / "also.txt";
  velmoran_test::write_file(second, "x");
  Display* display = xtest_display();
  if (display == nullptr) GTEST_SKIP() << "the X server has no XTEST extension";
  record_events();

  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(source), 200, 200);
  gtk_window_move(GTK_WINDOW(source), 900, 100);
  static const GtkTargetEntry uri_list[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, uri_list, 1, GDK_ACTION_COPY);
  const std::vector<std::string> uris = {uri_of(first), uri_of(second)};
  g_signal_connect(source, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                                  gpointer user) {
                     const auto& list = *static_cast<const std::vector<std::string>*>(user);
                     std::vector<gchar*> raw;
                     for (const auto& u : list) raw.push_back(const_cast<gchar*>(u.c_str()));
                     raw.push_back(nullptr);
                     gtk_selection_data_set_uris(data, raw.data());
                   }),
                   const_cast<std::vector<std::string>*>(&uris));
  gtk_widget_show_all(source);
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(source); }));
  settle(display);

  const auto move = [&](int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, 0);
    settle(display);
  };
  move(1000, 200);
  XTestFakeButtonEvent(display, 1, True, 0);
  settle(display);
  for (int step = 0; step <= 20; ++step) move(1000 - step * 30, 200 + step * 5);
  move(400, 300);
  settle(display);
  XTestFakeButtonEvent(display, 1, False, 0);
  XFlush(display);

  const bool dropped = wait_js("window.__recorded.some(e => e[0] === 'drag-drop')");
  gtk_widget_destroy(source);
  ASSERT_TRUE(dropped) << eval("window.__recorded");
  settle(display);  // a late drag-leave would show here
  const auto recorded = json::parse(eval("window.__recorded"));
  EXPECT_EQ(
      recorded,
      (json::array({json::array({"drag-over", nullptr}),
                    json::array({"drag-drop", {{"paths", {first.string(), second.string()}}}})})));
  ASSERT_TRUE(wait_js("document.querySelector('[data-testid=info-file]') !== null"));
  // The web view did not navigate to the dropped file.
  EXPECT_EQ(std::string(webkit_web_view_get_uri(shell_->web_view())), "app://localhost/index.html");
}

// A large decryption: started, seen progressing, then stopped.
class LargeDecryption : public Window {
 protected:
  void SetUp() override {
    // Anything written to the temporary folder would show here.
    ::setenv("TMPDIR", tmp().c_str(), 1);
    fs::create_directories(tmp());
    Window::SetUp();
  }
  void TearDown() override {
    Window::TearDown();
    ::unsetenv("TMPDIR");
  }
  [[nodiscard]] fs::path tmp() const { return dir_ / "tmp"; }
  static inline std::unique_ptr<velmoran_test::TempDir> shared_;

  // Starts decrypting a document of a few chunks and holds the work at `at`
  // until it is cancelled.
  void start(commands::Checkpoint at = commands::Checkpoint::ChunkWritten) {
    fs::create_directories(docs());
    velmoran_test::encrypt_document({.plaintext = plaintext(),
                                     .file_name = "big.bin",
                                     .kdf = velmoran_test::TestKdf::Argon2id,
                                     .form = velmoran_test::DocForm::Streaming})
        .write_to(docs() / "big.cry");
    held_.emplace(at);
    shell_->channel().hold_work_with(held_->hook());
    choose(docs() / "big.cry");
    record_events();
    type_password("correct horse");
    ASSERT_TRUE(wait_js("document.querySelector('[data-testid=decrypt]').disabled === false"));
    eval("document.querySelector('[data-testid=decrypt]').click()");
    ASSERT_TRUE(spin_until([&] { return held_->reached(); })) << eval("window.__recorded");
  }
  static std::string plaintext() { return std::string(3 * 1048576 + 5, 'p'); }

  // Closes the window while the work is held, and waits for the work to go on.
  void close_window() {
    gtk_widget_destroy(GTK_WIDGET(shell_->window()));
    shell_.reset();
    ASSERT_TRUE(held_->wait_released());
  }

  std::optional<velmoran_test::HeldWork> held_;

  // Only the document: no output, no hidden temporary file, no work directory.
  void expect_nothing_left() {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(docs())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"big.cry"});
    EXPECT_TRUE(fs::is_empty(tmp()));
  }
};

TEST_F(LargeDecryption, CancelReturnsToThePasswordWithNothingLeft) {
  start();
  eval("document.querySelector('[data-testid=cancel]').click()");
  ASSERT_TRUE(wait_js("document.querySelector('[data-testid=decrypt]')?.disabled === false"))
      << text_of("error-notice");
  EXPECT_EQ(eval("document.getElementById('password').value"), R"("correct horse")");
  EXPECT_EQ(text_of("error-notice"), "<absent>");
  EXPECT_NE(text_of("info-notice"), "<absent>");
  screenshot("window-cancelled");
  expect_nothing_left();
}

// Closing the window cancels the work: held after a chunk or with the output
// flushed but not yet named, it leaves nothing.
TEST_F(LargeDecryption, ClosingTheWindowStopsTheWork) {
  for (const auto at : {commands::Checkpoint::ChunkWritten, commands::Checkpoint::Flushed}) {
    SCOPED_TRACE(static_cast<int>(at));
    if (!shell_) open_shell();
    start(at);
    close_window();
    expect_nothing_left();
    fs::remove(docs() / "big.cry");
  }
}

// The close button during the work asks first: Escape keeps going, and "Stop
// and close" stops the work, which leaves nothing, and then closes.
TEST_F(LargeDecryption, ClosingDuringTheWorkAsksFirst) {
  start();
  const std::string question = "document.querySelector('[data-testid=close-question]')";
  gtk_window_close(shell_->window());
  ASSERT_TRUE(wait_js(question + " !== null"));
  EXPECT_FALSE(shell_->closed());
  EXPECT_EQ(eval(question + ".querySelector('.message').textContent"),
            R"("Stop decrypting and close?")");
  eval("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))");
  ASSERT_TRUE(wait_js(question + " === null"));
  EXPECT_EQ(eval("document.querySelector('.decryption-view').dataset.state"), R"("decrypting")");

  gtk_window_close(shell_->window());
  ASSERT_TRUE(wait_js(question + " !== null"));
  eval(question + ".querySelector('[data-testid=notice-action]').click()");
  ASSERT_TRUE(spin_until([&] { return shell_->closed(); })) << "the window stayed";
  shell_.reset();
  ASSERT_TRUE(held_->wait_released());
  expect_nothing_left();
}

// Once the output has its name, closing the window keeps it whole.
TEST_F(LargeDecryption, ClosingTheWindowAfterTheOutputIsNamedKeepsIt) {
  start(commands::Checkpoint::Published);
  close_window();
  EXPECT_TRUE(velmoran_test::read_file(docs() / "big.bin") == plaintext());
  EXPECT_TRUE(fs::is_empty(tmp()));
}

// The keyboard as a user presses it on the window, and the title it shows:
// Escape cancels, Ctrl+O browses, Ctrl+W and Ctrl+Q close the window.
TEST_F(LargeDecryption, KeysAndTitle) {
  // Real key presses through the X server's test extension, to the window
  // holding the keyboard focus.
  Display* display = xtest_display();
  if (display == nullptr) GTEST_SKIP() << "the X server has no XTEST extension";
  const auto press = [&](KeySym key, bool control = false) {
    gtk_widget_grab_focus(GTK_WIDGET(shell_->web_view()));
    XSetInputFocus(display,
                   gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(shell_->window()))),
                   RevertToParent, CurrentTime);
    const auto code = [&](KeySym sym) { return XKeysymToKeycode(display, sym); };
    if (control) XTestFakeKeyEvent(display, code(XK_Control_L), True, 0);
    XTestFakeKeyEvent(display, code(key), True, 0);
    XTestFakeKeyEvent(display, code(key), False, 0);
    if (control) XTestFakeKeyEvent(display, code(XK_Control_L), False, 0);
    XFlush(display);
  };
  const auto title = [&] { return std::string(gtk_window_get_title(shell_->window())); };
  start();
  ASSERT_TRUE(spin_until([&] { return title().ends_with(" % – big.cry – Velmoran Access"); }))
      << title();
  // The window shows the page's title once its message has arrived.
  EXPECT_TRUE(spin_until([&] { return json::parse(eval("document.title")) == title(); }))
      << title();

  press(XK_Escape);
  ASSERT_TRUE(wait_js("document.querySelector('[data-testid=info-notice]') !== null"))
      << text_of("error-notice");
  // The page's title reaches the window by a message of its own, after the notice.
  EXPECT_TRUE(spin_until([&] { return title() == "big.cry – Velmoran Access"; })) << title();
  expect_nothing_left();

  press(XK_o, true);
  ASSERT_TRUE(spin_until([&] { return dialog_->requests.size() == 2; }));

  for (const KeySym key : {KeySym{XK_w}, KeySym{XK_q}}) {
    SCOPED_TRACE(key);
    if (shell_->closed()) open_shell();
    press(key, true);
    EXPECT_TRUE(spin_until([&] { return shell_->closed(); }));
  }
}

// The screenshots of docs/screenshots/, taken when VELMORAN_WINDOW_SCREENSHOTS
// names the folder to write them to: the new states in English and German.
TEST_F(LargeDecryption, Screenshots) {
  const char* target = std::getenv("VELMORAN_WINDOW_SCREENSHOTS");
  if (target == nullptr) GTEST_SKIP() << "set VELMORAN_WINDOW_SCREENSHOTS to a folder";
  const fs::path out(target);
  // A folder where no output can be created: every name is taken.
  const auto full = dir_ / "full";
  fs::create_directories(full);
  velmoran_test::encrypt_document({.plaintext = "x", .file_name = "report.pdf"})
      .write_to(full / "report.cry");
  velmoran_test::write_file(full / "report.pdf", "x");
  for (int i = 1; i <= 999; ++i) {
    velmoran_test::write_file(full / ("report-" + std::to_string(i) + ".pdf"), "x");
  }
  const auto taken = dir_ / "taken";
  fs::create_directories(taken);
  velmoran_test::encrypt_document({.plaintext = "x", .file_name = "report.pdf"})
      .write_to(taken / "report.cry");
  velmoran_test::write_file(taken / "report.pdf", "x");
  const auto back_to_start = [&] {
    eval(
        "(document.querySelector('[data-testid=another]') ?? "
        "document.querySelector('[data-testid=cancel]'))?.click()");
    ASSERT_TRUE(wait_js("document.querySelector('[data-testid=drop-zone]') !== null"));
  };
  const auto decrypt = [&](const std::string& notice) {
    type_password("correct horse");
    ASSERT_TRUE(wait_js("document.querySelector('[data-testid=decrypt]').disabled === false"));
    eval("document.querySelector('[data-testid=decrypt]').click()");
    ASSERT_TRUE(wait_js("document.querySelector('[data-testid=" + notice + "]') !== null"));
  };
  for (const std::string locale : {"en", "de"}) {
    eval("document.querySelector('[data-testid=language-selector]').click()");
    ASSERT_TRUE(wait_js("document.querySelector('[data-testid=language-list] [lang=" + locale +
                        "]') !== null"));
    eval("document.querySelector('[data-testid=language-list] [lang=" + locale + "]').click()");
    ASSERT_TRUE(wait_js("document.documentElement.lang === '" + locale + "'"));
    gtk_window_resize(shell_->window(), 800, 750);
    start();
    screenshot(locale + "-progress", out);
    eval("document.querySelector('[data-testid=cancel]').click()");
    ASSERT_TRUE(wait_js("document.querySelector('[data-testid=info-notice]') !== null"));
    screenshot(locale + "-cancelled", out);
    back_to_start();
    choose(full / "report.cry");
    decrypt("error-notice");
    screenshot(locale + "-write-failed", out);
    gtk_window_resize(shell_->window(), 480, 640);
    // The page has laid itself out for the narrow window before it is taken.
    ASSERT_TRUE(wait_js("window.innerWidth <= 480"));
    eval("document.querySelector('[data-testid=error-notice]').scrollIntoView({block: 'end'})");
    spin_for(1.5);
    screenshot(locale + "-480-write-failed", out);
    gtk_window_resize(shell_->window(), 800, 750);
    back_to_start();
    choose(taken / "report.cry");
    decrypt("success-notice");
    screenshot(locale + "-done-name-taken", out);
    back_to_start();
  }
}

// The page's palette follows the desktop's dark preference: GTK's own setting,
// and the settings portal's colour scheme when a portal keeps one.
TEST_F(Window, FollowsTheDesktopsColourScheme) {
  const auto dark = [&] {
    return wait_js(
        "matchMedia('(prefers-color-scheme: dark)').matches && getComputedStyle("
        "document.querySelector('.card')).backgroundColor === 'rgb(26, 32, 44)'");
  };
  const auto light = [&] {
    return wait_js(
        "!matchMedia('(prefers-color-scheme: dark)').matches && getComputedStyle("
        "document.querySelector('.card')).backgroundColor === 'rgb(255, 255, 255)'");
  };
  GtkSettings* settings = gtk_settings_get_default();
  EXPECT_TRUE(light());
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  EXPECT_TRUE(dark());
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  EXPECT_TRUE(light());

  shell_.reset();
  {
    SettingsPortalStandIn portal(1);
    open_shell();
    EXPECT_TRUE(dark());
    portal.change(0);  // no preference: GTK's own setting again
    EXPECT_TRUE(light());
    portal.change(1);
    EXPECT_TRUE(dark());
    portal.change(2);
    EXPECT_TRUE(light());
    shell_.reset();
  }
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  open_shell();
}

// Typing a path in the toolkit's open dialog (Ctrl+L, then the path): the
// dialog takes it, and the toolkit complains about nothing on the way.
TEST_F(Window, TypingAPathInTheFileDialog) {
  Display* display = xtest_display();
  if (display == nullptr) GTEST_SKIP() << "the X server has no XTEST extension";
  const auto input = write_streaming_document("typed.cry", "1");
  shell_.reset();
  open_shell(std::nullopt, true);
  toolkit_complaints().clear();
  eval("document.querySelector('[data-testid=drop-zone] button').click()");
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(spin_until([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* w = toplevels; w != nullptr; w = w->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
        dialog = GTK_WIDGET(w->data);
      }
    }
    g_list_free(toplevels);
    return dialog != nullptr;
  })) << "no file dialog";
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(dialog));
  const auto key = [&](KeySym sym, bool control = false) {
    XSetInputFocus(display, xid, RevertToParent, CurrentTime);
    const auto code = XKeysymToKeycode(display, sym);
    // Symbols on the shifted level of their key need Shift.
    const bool shift = XkbKeycodeToKeysym(display, code, 0, 0) != sym;
    if (control) XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Control_L), True, 0);
    if (shift) XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Shift_L), True, 0);
    XTestFakeKeyEvent(display, code, True, 0);
    XTestFakeKeyEvent(display, code, False, 0);
    if (shift) XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Shift_L), False, 0);
    if (control) XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Control_L), False, 0);
    // One key at a time, as typed: the server has taken it and the toolkit
    // has handled what it sent before the next.
    XSync(display, False);
    drain();
  };
  key(XK_l, true);
  for (const char c : input.string()) {
    const std::string name(1, c);
    KeySym sym = XStringToKeysym(name.c_str());
    if (c == '/') sym = XK_slash;
    if (c == '.') sym = XK_period;
    if (c == '-') sym = XK_minus;
    if (c == '_') sym = XK_underscore;
    if (c == ' ') sym = XK_space;
    ASSERT_NE(sym, NoSymbol) << c;
    key(sym);
  }
  // The dialog takes the whole path as its choice once the
  // location entry has read the folder as it goes.
  ASSERT_TRUE(spin_until([&] {
    gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool taken = chosen != nullptr && input.string() == chosen;
    g_free(chosen);
    return taken;
  })) << "the dialog did not take the path";
  // Closed without an answer: whether Return is taken at once while the
  // dialog still reads the folder varies under this harness, and is not what
  // this test is about.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_mapped(dialog); }));
  settle(display);  // the toolkit is done with the dialog's last events
  std::string complaints;
  for (const auto& line : toolkit_complaints()) complaints += line + "\n";
  EXPECT_EQ(complaints, "");
}

// `velmoran-access open FILE`: the page gets the file as a drop once it is ready.
TEST_F(Window, OpensTheFileNamedAtStartUp) {
  const auto input = write_streaming_document("named.cry", "1");
  shell_.reset();
  open_shell(input.string());
  ASSERT_TRUE(wait_js("document.querySelector('[data-testid=info-file]') !== null"))
      << "no description shown";
  EXPECT_EQ(text_of("info-file"), "report.pdf");
  EXPECT_EQ(text_of("info-directory"), docs().string());
}

// Only editable fields have a context menu, and it holds no navigation.
TEST_F(Window, ContextMenuOnlyInEditableFields) {
  std::vector<std::vector<WebKitContextMenuAction>> shown;
  const auto handler = g_signal_connect_after(
      shell_->web_view(), "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                     gpointer data) -> gboolean {
        auto& list = *static_cast<std::vector<std::vector<WebKitContextMenuAction>>*>(data);
        list.emplace_back();
        for (GList* i = webkit_context_menu_get_items(menu); i != nullptr; i = i->next) {
          list.back().push_back(webkit_context_menu_item_get_stock_action(
              static_cast<WebKitContextMenuItem*>(i->data)));
        }
        return TRUE;  // nothing pops up in the test
      }),
      &shown);
  (void)handler;
  const auto right_click = [&](int x, int y) {
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window =
        GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(shell_->web_view()))));
    event->button.button = 3;
    event->button.x = x;
    event->button.y = y;
    event->button.time = GDK_CURRENT_TIME;
    gdk_event_set_device(
        event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(event);
    gdk_event_free(event);
    settle();  // a menu the click asked for has been asked for by now
  };
  const auto input = write_streaming_document("menu.cry", "1");
  choose(input);
  const auto at = json::parse(
      eval("(() => { const r = document.getElementById('password').getBoundingClientRect();"
           " return [Math.round(r.left + 5), Math.round(r.top + r.height / 2)]; })()"));
  right_click(at[0].get<int>(), at[1].get<int>());
  right_click(5, 5);
  // The page background got no menu at all (the shell's handler stopped it);
  // the password field's menu holds nothing but editing.
  ASSERT_EQ(shown.size(), 1U);
  for (const auto action : shown[0]) {
    EXPECT_TRUE(action == WEBKIT_CONTEXT_MENU_ACTION_CUT ||
                action == WEBKIT_CONTEXT_MENU_ACTION_COPY ||
                action == WEBKIT_CONTEXT_MENU_ACTION_PASTE)
        << action;
  }
}

// The first frame is the user's: the desktop's dark scheme (here the settings
// portal's) is known before the web view exists, so the window's background
// and the page start dark; the language chosen in the page reaches the next
// start before the page's scripts run.
TEST_F(Window, TheFirstFrameIsInTheUsersSchemeAndLanguage) {
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  EXPECT_EQ(eval_async("return await window.webkit.messageHandlers.velmoran.postMessage("
                       "JSON.stringify({cmd: 'shell:remember_locale', args: {locale: 'de'}}))"),
            R"("{\"ok\":true,\"value\":null}")");
  shell_.reset();
  {
    SettingsPortalStandIn portal(1);
    start_shell();
    // Before the main loop has run once: nothing could have come later.
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);
    GdkRGBA background{};
    webkit_web_view_get_background_color(shell_->web_view(), &background);
    gchar* shown = gdk_rgba_to_string(&background);
    EXPECT_STREQ(shown, "rgb(23,39,53)");
    g_free(shown);
    ASSERT_TRUE(
        wait_js("location.href === 'app://localhost/index.html' && "
                "document.readyState === 'complete'"));
    EXPECT_EQ(eval("window.__velmoranStart"), R"({"locale":"de"})");
    EXPECT_TRUE(
        wait_js("document.documentElement.lang === 'de' && "
                "matchMedia('(prefers-color-scheme: dark)').matches"));
    // Nothing in the page's own storage: the language came from the shell.
    EXPECT_EQ(eval("localStorage.getItem('locale')"), "null");
    shell_.reset();
  }
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  open_shell();
}

// A window the toolkit has destroyed says "defunct" to the accessibility
// bridge, which may still hold its accessible after a dialog closed and ask
// it for its states: the toolkit's own answer was none at all, and criticals.
TEST_F(Window, AClosedWindowsAccessibleSaysDefunct) {
  GtkWidget* dialog = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* accessible = ATK_OBJECT(g_object_ref(gtk_widget_get_accessible(dialog)));
  gtk_widget_show(dialog);
  drain();
  gtk_widget_destroy(dialog);
  AtkStateSet* states = atk_object_ref_state_set(accessible);
  ASSERT_NE(states, nullptr);
  EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_DEFUNCT));
  g_object_unref(states);
  g_object_unref(accessible);
}

// The web engine's sandbox leaves a folder per helper in the runtime folder;
// the window removes its own when it closes, and those of a run that was
// killed outright when it next opens.
TEST_F(Window, TheSandboxsFoldersGoWithTheWindow) {
  const fs::path root = fs::path(g_get_user_runtime_dir()) / ".flatpak";
  const auto mine = [&] {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root, error)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("webkit-" + std::to_string(::getpid()) + "-")) names.push_back(name);
    }
    return names;
  };
  EXPECT_FALSE(mine().empty()) << "the sandbox left nothing to remove";
  // A run killed outright: its process is gone and its note is left.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const auto left = root / ("webkit-" + std::to_string(ended) + "-4");
  fs::create_directories(left);
  velmoran_test::write_file(left / "bwrapinfo.json", "{}");
  fs::create_directories(dir_ / "cache" / "runs");
  velmoran_test::write_file(dir_ / "cache" / "runs" / std::to_string(ended), root.string());
  shell_.reset();
  EXPECT_EQ(mine(), std::vector<std::string>{});
  open_shell();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "runs" / std::to_string(ended)));
}

TEST_F(Window, LocalStorageSurvivesARestart) {
  eval("localStorage.setItem('locale', 'de')");
  shell_.reset();
  // The web engine's processes have ended, and with them the storage's writes.
  ASSERT_TRUE(spin_until([] { return !child_processes_left(); }));
  open_shell();
  EXPECT_EQ(eval("localStorage.getItem('locale')"), R"("de")");
  EXPECT_TRUE(fs::exists(dir_ / "data"));
}

// A thread limit reached while the real program's window starts (a thread
// start fails, and every one after it: the start-up thread, the command
// worker, the toolkit's and the web engine's own threads) ends the start with
// the window's failure status and one of its sentences, never with a signal.
// The starts tried are all made before the window's first frame.
TEST(WindowStart, AThreadLimitBeforeTheWindowIsShownIsAnsweredNotASignal) {
  velmoran_test::TempDir home;
  for (const int at : {1, 2, 3, 4, 5, 6, 8, 12, 16}) {
    SCOPED_TRACE(at);
    auto env = velmoran_test::fault_environment(
        {{"VELMORAN_FAULT_CALL", "thread"}, {"VELMORAN_FAULT_AT", std::to_string(at)}});
    env.insert(env.end(), {{"XDG_DATA_HOME", (home / "data").string()},
                           {"XDG_CACHE_HOME", (home / "cache").string()}});
    const auto result =
        velmoran_test::run_program({velmoran_test::program_path().string()}, {.env = env});
    EXPECT_EQ(result.status, 101) << result.err;
    EXPECT_EQ(result.out, "");
    ASSERT_TRUE(result.err.ends_with("\n")) << result.err;
    const auto start = result.err.rfind('\n', result.err.size() - 2);
    const std::string last = result.err.substr(start == std::string::npos ? 0 : start + 1);
    EXPECT_TRUE(last == "velmoran-access: unable to create thread with 8MiB stack\n" ||
                last == "velmoran-access: Cannot start a worker thread\n" ||
                last.starts_with("velmoran-access: cannot open the window: "))
        << result.err;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The shell always asks for the web process sandbox. Containers without user
  // namespaces cannot provide it; there the rest of the window is still tested.
  const auto probe = velmoran_test::run_program({"/bin/sh", "-c", "bwrap --ro-bind / / true"});
  if (probe.status != 0) {
    std::fprintf(stderr,
                 "note: bubblewrap cannot run here (%s); web process sandbox off for this run\n",
                 probe.err.c_str());
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  }
  // Criticals and warnings are kept for the tests that check for them, and still printed.
  g_log_set_writer_func(
      [](GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
        if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
          for (gsize i = 0; i < count; ++i) {
            if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0) {
              toolkit_complaints().emplace_back(static_cast<const char*>(fields[i].value));
            }
          }
        }
        return g_log_writer_default(level, fields, count, nullptr);
      },
      nullptr, nullptr);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run these tests under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
