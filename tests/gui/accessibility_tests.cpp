// The real program's window as an accessibility client reads it over AT-SPI,
// under a virtual X server with a private session bus (and so a private
// accessibility bus): the controls a user reaches are in the tree with their
// names, a control's action works from there, and reading the tree as a
// screen reader does, after each file dialog too, makes the program print no
// toolkit criticals or warnings.
#include <atspi/atspi.h>
#include <gtest/gtest.h>

// Options are written as designated initializers naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fixtures.hpp"
#include "support/test_encrypter.hpp"

// Last: Xlib's macros collide with ordinary names.
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;

// Waits end on the state they wait for; the deadline only ends a run that has
// gone wrong, so it is long enough for a sanitizer build on a loaded machine.
constexpr auto patience = std::chrono::minutes(5);

struct Control {
  std::string role;
  std::string name;
  auto operator<=>(const Control&) const = default;
};

void PrintTo(const Control& control, std::ostream* out) {
  *out << control.role << " \"" << control.name << "\"";
}

std::string take(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// The application whose process is `pid`, or null (a new reference).
AtspiAccessible* application_of(pid_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = nullptr;
  const gint count = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < count && found == nullptr; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app == nullptr) continue;
    if (static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      found = app;
    } else {
      g_object_unref(app);
    }
  }
  g_object_unref(desktop);
  return found;
}

// Visits every node below `node` (depth first) until `visit` returns true.
bool walk(AtspiAccessible* node, const std::function<bool(AtspiAccessible*)>& visit,
          int depth = 0) {
  if (visit(node)) return true;
  if (depth > 64) return false;
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (child == nullptr) continue;
    const bool done = walk(child, visit, depth + 1);
    g_object_unref(child);
    if (done) return true;
  }
  return false;
}

Control control_of(AtspiAccessible* node) {
  return {take(atspi_accessible_get_role_name(node, nullptr)),
          take(atspi_accessible_get_name(node, nullptr))};
}

// The controls of `pid`'s tree, read again until every one of `wanted` is
// there (the page fills its tree after the window appears) or time is up.
std::set<Control> wait_for_controls(pid_t pid, const std::set<Control>& wanted) {
  std::set<Control> seen;
  std::set<Control> named;  // every named control, told when some are missing
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (AtspiAccessible* app = application_of(pid)) {
      seen.clear();
      named.clear();
      walk(app, [&](AtspiAccessible* node) {
        const auto control = control_of(node);
        if (wanted.contains(control)) seen.insert(control);
        if (!control.name.empty()) named.insert(control);
        return false;
      });
      g_object_unref(app);
      if (seen == wanted) return seen;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const auto& control : named)
    std::cerr << "present: " << testing::PrintToString(control) << "\n";
  return seen;
}

// The text a node shows (its text interface), or its name.
std::string text_of(AtspiAccessible* node) {
  AtspiText* text = atspi_accessible_get_text_iface(node);
  if (text == nullptr) return take(atspi_accessible_get_name(node, nullptr));
  const gint length = atspi_text_get_character_count(text, nullptr);
  std::string out = take(atspi_text_get_text(text, 0, length, nullptr));
  g_object_unref(text);
  return out;
}

// The description list's terms and values in tree order, read again until
// every one of `wanted` is among them or time is up.
std::vector<std::string> wait_for_description(pid_t pid, const std::vector<std::string>& wanted) {
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    seen.clear();
    if (AtspiAccessible* app = application_of(pid)) {
      walk(app, [&](AtspiAccessible* node) {
        const auto role = take(atspi_accessible_get_role_name(node, nullptr));
        if (role == "description term" || role == "description value") {
          seen.push_back(text_of(node));
        }
        return false;
      });
      g_object_unref(app);
    }
    if (std::ranges::all_of(wanted,
                            [&](const auto& w) { return std::ranges::count(seen, w) > 0; })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return seen;
}

// True once `pid`'s tree no longer holds `control`; false when time is up.
bool wait_until_gone(pid_t pid, const Control& control) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    bool present = false;
    if (AtspiAccessible* app = application_of(pid)) {
      present = walk(app, [&](AtspiAccessible* node) { return control_of(node) == control; });
      g_object_unref(app);
    }
    if (!present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Where a control is looked for: anywhere in the application, or only in its
// file dialog (whose Cancel is not the page's).
enum class Where { Anywhere, InDialog };

// Runs `what` on the first node of `pid` that is `control`; false when there is none.
bool on_control(pid_t pid, const Control& control,
                const std::function<bool(AtspiAccessible*)>& what, Where where = Where::Anywhere) {
  AtspiAccessible* app = application_of(pid);
  if (app == nullptr) return false;
  bool done = false;
  const auto find = [&](AtspiAccessible* root) {
    return walk(root, [&](AtspiAccessible* node) {
      if (control_of(node) != control) return false;
      done = what(node);
      return true;
    });
  };
  if (where == Where::Anywhere) {
    find(app);
  } else {
    walk(app, [&](AtspiAccessible* node) {
      return take(atspi_accessible_get_role_name(node, nullptr)) == "file chooser" && find(node);
    });
  }
  g_object_unref(app);
  return done;
}

// Runs the action named `name` (the first one when empty: press) of `control`.
bool press(pid_t pid, const Control& control, const std::string& name = {},
           Where where = Where::Anywhere) {
  return on_control(
      pid, control,
      [&](AtspiAccessible* node) {
        AtspiAction* action = atspi_accessible_get_action_iface(node);
        if (action == nullptr) return false;
        bool pressed = false;
        const gint count = atspi_action_get_n_actions(action, nullptr);
        for (gint i = 0; i < count && !pressed; ++i) {
          if (name.empty() || take(atspi_action_get_action_name(action, i, nullptr)) == name) {
            pressed = atspi_action_do_action(action, i, nullptr) != FALSE;
          }
        }
        g_object_unref(action);
        return pressed;
      },
      where);
}

// Replaces the text of an editable `control` of the file dialog, as
// assistive technology types.
bool set_text(pid_t pid, const Control& control, const std::string& text) {
  return on_control(
      pid, control,
      [&](AtspiAccessible* node) {
        AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(node);
        if (editable == nullptr) return false;
        const bool set =
            atspi_editable_text_set_text_contents(editable, text.c_str(), nullptr) != FALSE;
        g_object_unref(editable);
        return set;
      },
      Where::InDialog);
}

// Types `text` where the keyboard is, through the registry's synthesized key presses.
bool type_keys(const std::string& text) {
  return atspi_generate_keyboard_event(0, text.c_str(), ATSPI_KEY_STRING, nullptr) != FALSE;
}

// Types `text` into `control`, focused first.
bool type_into(pid_t pid, const Control& control, const std::string& text) {
  const bool focused = on_control(pid, control, [](AtspiAccessible* node) {
    AtspiComponent* component = atspi_accessible_get_component_iface(node);
    if (component == nullptr) return false;
    const bool grabbed = atspi_component_grab_focus(component, nullptr) != FALSE;
    g_object_unref(component);
    return grabbed;
  });
  return focused && type_keys(text);
}

// Queries `pid` as a screen reader that has just started does: the whole
// cache of the application in one call, then each of its windows and their
// states. Objects the toolkit no longer shows but the bridge still holds (a
// closed dialog's) are answered too: a toolkit complaint shows up here.
void query_like_a_screen_reader(pid_t pid) {
  AtspiAccessible* app = application_of(pid);
  ASSERT_NE(app, nullptr);
  DBusMessage* call =
      dbus_message_new_method_call(ATSPI_OBJECT(app)->app->bus_name, "/org/a11y/atspi/cache",
                                   "org.a11y.atspi.Cache", "GetItems");
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(atspi_get_a11y_bus(), call, 60'000, &error);
  EXPECT_NE(reply, nullptr) << (error.message != nullptr ? error.message : "");
  if (reply != nullptr) dbus_message_unref(reply);
  dbus_error_free(&error);
  dbus_message_unref(call);
  atspi_accessible_clear_cache(app);
  const gint count = atspi_accessible_get_child_count(app, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* window = atspi_accessible_get_child_at_index(app, i, nullptr);
    if (window == nullptr) continue;
    AtspiStateSet* states = atspi_accessible_get_state_set(window);
    if (states != nullptr) g_object_unref(states);
    g_object_unref(window);
  }
  g_object_unref(app);
}

// The lines of `text` in which the toolkit (or anything using its logging)
// complained: criticals and warnings.
std::string complaints_in(const std::string& text) {
  std::string found;
  std::size_t from = 0;
  while (from < text.size()) {
    const auto end = text.find('\n', from);
    const auto line = text.substr(from, end == std::string::npos ? end : end - from);
    if (line.find("CRITICAL") != std::string::npos || line.find("WARNING") != std::string::npos) {
      found += line + "\n";
    }
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return found;
}

TEST(AccessibilityTree, NamesTheControlsAndPrintsNoCriticalsAfterAnyDialog) {
  velmoran_test::TempDir dir;
  const fs::path docs = dir / "docs";
  fs::create_directories(docs);
  const auto document = docs / "report.cry";
  velmoran_test::encrypt_document({.plaintext = "x", .file_name = "report.pdf"}).write_to(document);
  // A recorded name that is refused: Save to… is offered at once.
  velmoran_test::encrypt_document({.plaintext = "hidden", .file_name = ".profile"})
      .write_to(docs / "hidden.cry");
  const fs::path home = dir / "home";
  // The file dialog starts in the folder the program was started in.
  fs::create_directories(home / "config" / "glib-2.0" / "settings");
  velmoran_test::write_file(home / "config" / "glib-2.0" / "settings" / "keyfile",
                            "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
  // A screen reader listens to the application's events: the bridge then
  // sends them, and hands out the objects they name.
  AtspiEventListener* listener = atspi_event_listener_new_simple([](const AtspiEvent*) {}, nullptr);
  for (const char* events :
       {"window:", "focus:", "object:state-changed", "object:children-changed"}) {
    ASSERT_TRUE(atspi_event_listener_register(listener, events, nullptr));
  }
  // English texts whatever the machine's language; data and cache in the
  // scratch folder; the file dialog starts in the documents' folder.
  velmoran_test::RunningProgram program({VELMORAN_BINARY, "open", document.string()},
                                        {.cwd = docs,
                                         .env = {{"HOME", home.string()},
                                                 {"GSETTINGS_BACKEND", "keyfile"},
                                                 {"XDG_CONFIG_HOME", (home / "config").string()},
                                                 {"XDG_DATA_HOME", (home / "data").string()},
                                                 {"XDG_CACHE_HOME", (home / "cache").string()},
                                                 {"LANGUAGE", "en"},
                                                 {"LANG", "C.UTF-8"},
                                                 {"LC_ALL", "C.UTF-8"}}});
  const pid_t pid = program.pid();

  const Control password{"password text", "Password"};
  const Control decrypt{"push button", "Decrypt File"};
  const Control cancel{"push button", "Cancel"};
  // The language button, which opens a list, is named by its label and the language it shows.
  const Control language{"combo box", "Language English"};
  const Control browse{"push button", "Browse Files"};
  // The document named at the start is shown: the password step.
  const std::set<Control> ready{password, decrypt, cancel, language};
  EXPECT_EQ(wait_for_controls(pid, ready), ready);
  // The document's description is read with its labels: what will be written, and where.
  const std::vector<std::string> description{
      "File:",         "report.pdf",         docs.string(), "Encryption", "AES-GCM-256",
      "KDF Algorithm", "PBKDF2 (1M rounds)", "Mode",        "Password",   "Size"};
  auto read = wait_for_description(pid, description);
  read.resize(std::min(read.size(), description.size()));  // the size's value varies
  EXPECT_EQ(read, description);
  // Cancel, pressed through the tree, goes back to the drop zone.
  EXPECT_TRUE(press(pid, cancel));
  const std::set<Control> choose{browse, language};
  EXPECT_EQ(wait_for_controls(pid, choose), choose);
  query_like_a_screen_reader(pid);
  EXPECT_EQ(complaints_in(program.new_errors()), "");

  // Each file dialog, closed as a user closes it, then the application read
  // again as a screen reader does: no complaint from the toolkit.
  const Control dialog_cancel{"push button", "Cancel"};
  const auto after_dialog = [&](const Control& gone) {
    ASSERT_TRUE(wait_until_gone(pid, gone));
    for (int i = 0; i < 3; ++i) query_like_a_screen_reader(pid);
    EXPECT_EQ(complaints_in(program.new_errors()), "");
  };
  {
    SCOPED_TRACE("open dialog, cancelled");
    ASSERT_TRUE(press(pid, browse));
    ASSERT_EQ(wait_for_controls(pid, {dialog_cancel}), std::set<Control>{dialog_cancel});
    ASSERT_TRUE(press(pid, dialog_cancel));
    after_dialog(dialog_cancel);
  }
  {
    SCOPED_TRACE("open dialog, a file chosen");
    // The dialog lists the folder the program started in; the document's row
    // is activated, as a double click or Enter on it does.
    const Control row{"table cell", "hidden.cry"};
    ASSERT_TRUE(press(pid, browse));
    ASSERT_EQ(wait_for_controls(pid, {row}), std::set<Control>{row});
    ASSERT_TRUE(press(pid, row, "activate"));
    after_dialog(row);
  }
  const Control save_to{"push button", "Save to…"};
  ASSERT_EQ(wait_for_controls(pid, {save_to, password}), (std::set<Control>{save_to, password}));
  ASSERT_TRUE(type_into(pid, password, "correct horse"));
  const Control dialog_name{"text", ""};  // the name field, labelled beside it
  const Control dialog_save{"push button", "Save"};
  {
    SCOPED_TRACE("save dialog, cancelled");
    ASSERT_TRUE(press(pid, save_to));
    ASSERT_EQ(wait_for_controls(pid, {dialog_cancel, dialog_save}),
              (std::set<Control>{dialog_cancel, dialog_save}));
    ASSERT_TRUE(press(pid, dialog_cancel, {}, Where::InDialog));
    after_dialog(dialog_save);
  }
  {
    SCOPED_TRACE("save dialog, a file chosen");
    ASSERT_TRUE(press(pid, save_to));
    ASSERT_EQ(wait_for_controls(pid, {dialog_save}), std::set<Control>{dialog_save});
    ASSERT_TRUE(set_text(pid, dialog_name, "chosen.txt"));
    ASSERT_TRUE(press(pid, dialog_save, {}, Where::InDialog));
    after_dialog(dialog_save);
    const Control reveal{"push button", "Show File"};
    EXPECT_EQ(wait_for_controls(pid, {reveal}), std::set<Control>{reveal});
    EXPECT_EQ(velmoran_test::read_file(docs / "chosen.txt"), "hidden");
  }

  program.send(SIGTERM);
  const auto result = program.finish();
  EXPECT_EQ(complaints_in(result.err), "");
  g_object_unref(listener);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (atspi_init() < 0) {
    std::fprintf(stderr, "no accessibility bus: run these tests under dbus-run-session\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
