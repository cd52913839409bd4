// The real program's window as an accessibility client reads it over AT-SPI,
// under a virtual X server with a private session bus (and so a private
// accessibility bus): the controls a user reaches are in the tree with their
// names, a control's action works from there, and reading the tree makes the
// program print no toolkit criticals.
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

// Runs the first action (press) of the first control of `pid` that is `control`.
bool press(pid_t pid, const Control& control) {
  AtspiAccessible* app = application_of(pid);
  if (app == nullptr) return false;
  bool pressed = false;
  walk(app, [&](AtspiAccessible* node) {
    if (control_of(node) != control) return false;
    AtspiAction* action = atspi_accessible_get_action_iface(node);
    if (action != nullptr) {
      pressed = atspi_action_do_action(action, 0, nullptr) != FALSE;
      g_object_unref(action);
    }
    return true;
  });
  g_object_unref(app);
  return pressed;
}

TEST(AccessibilityTree, NamesTheControlsAndPrintsNoCriticals) {
  velmoran_test::TempDir dir;
  const auto document = dir / "report.cry";
  velmoran_test::encrypt_document({.plaintext = "x", .file_name = "report.pdf"}).write_to(document);
  const fs::path home = dir / "home";
  fs::create_directories(home);
  // English texts whatever the machine's language; data and cache in the scratch folder.
  velmoran_test::RunningProgram program({VELMORAN_BINARY, "open", document.string()},
                                        {.env = {{"HOME", home.string()},
                                                 {"XDG_DATA_HOME", (home / "data").string()},
                                                 {"XDG_CACHE_HOME", (home / "cache").string()},
                                                 {"LANGUAGE", "en"},
                                                 {"LANG", "C.UTF-8"},
                                                 {"LC_ALL", "C.UTF-8"}}});

  const Control password{"password text", "Password"};
  const Control decrypt{"push button", "Decrypt File"};
  const Control cancel{"push button", "Cancel"};
  // The language button, which opens a list, is named by its label and the language it shows.
  const Control language{"combo box", "Language English"};
  const Control browse{"push button", "Browse Files"};
  // The document named at the start is shown: the password step.
  const std::set<Control> ready{password, decrypt, cancel, language};
  EXPECT_EQ(wait_for_controls(program.pid(), ready), ready);
  // The document's description is read with its labels: what will be written, and where.
  const std::vector<std::string> description{
      "File:",       "report.pdf",    dir.path().string(),  "Encryption",
      "AES-GCM-256", "KDF Algorithm", "PBKDF2 (1M rounds)", "Mode",
      "Password",    "Size"};
  auto read = wait_for_description(program.pid(), description);
  read.resize(std::min(read.size(), description.size()));  // the size's value varies
  EXPECT_EQ(read, description);
  // Cancel, pressed through the tree, goes back to the drop zone.
  EXPECT_TRUE(press(program.pid(), cancel));
  const std::set<Control> choose{browse, language};
  EXPECT_EQ(wait_for_controls(program.pid(), choose), choose);

  // The file dialog, opened and closed a few times, as a user does.
  const Control dialog_cancel{"push button", "Cancel"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(press(program.pid(), browse));
    ASSERT_EQ(wait_for_controls(program.pid(), {dialog_cancel}), std::set<Control>{dialog_cancel});
    ASSERT_TRUE(press(program.pid(), dialog_cancel));
    ASSERT_TRUE(wait_until_gone(program.pid(), dialog_cancel));
  }

  program.send(SIGTERM);
  const auto result = program.finish();
  std::string criticals;
  std::size_t from = 0;
  while (from < result.err.size()) {
    const auto end = result.err.find('\n', from);
    const auto line = result.err.substr(from, end == std::string::npos ? end : end - from);
    if (line.find("-CRITICAL") != std::string::npos) criticals += line + "\n";
    if (end == std::string::npos) break;
    from = end + 1;
  }
  EXPECT_EQ(criticals, "");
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
