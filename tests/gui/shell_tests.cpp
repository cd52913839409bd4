// The shell over a backend kept in memory: the platform seam without a
// toolkit. What closing the window does to running work and to what reaches
// the page afterwards, and the shell's rules for navigation and requests.
#include <gtest/gtest.h>

// Options are written as designated initializers naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gui/held_work.hpp"
#include "gui/shell.hpp"
#include "support/fixtures.hpp"
#include "support/test_encrypter.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmoran_access_lib::gui;
using json = nlohmann::json;
using velmoran_test::HeldWork;

// Everything the shell sent towards the page, kept by the test beyond the
// backend's life. The stand-in drops nothing: what arrives after the window
// is gone is kept apart, so the shell itself must send nothing then.
struct PageRecord {
  std::mutex mutex;
  std::vector<std::string> scripts;
  std::vector<std::string> answers;
  std::vector<std::string> after_close;
  bool open = false;
  std::string start_script;  // what the window runs before the page's own scripts

  void add(std::vector<std::string> PageRecord::*list, std::string text) {
    std::lock_guard lock(mutex);
    (open ? this->*list : after_close).push_back(std::move(text));
  }
};

class MemoryBackend final : public Backend {
 public:
  explicit MemoryBackend(std::shared_ptr<PageRecord> page, std::function<void()> on_run = {})
      : page_(std::move(page)), on_run_(std::move(on_run)) {}

  void open_window(const WindowSpec& spec, WindowHost& host) override {
    host_ = &host;
    std::lock_guard lock(page_->mutex);
    page_->open = true;
    page_->start_script = spec.start_script;
  }
  void load_page(std::string_view /*url*/) override {}
  void run_script(std::string script) override { page_->add(&PageRecord::scripts, script); }
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    posted_.notify_all();
  }
  // Runs posted tasks on this thread until the window is gone.
  void run() override {
    if (on_run_) on_run_();
    while (window_open()) {
      std::unique_lock lock(mutex_);
      if (!posted_.wait_for(lock, HeldWork::limit, [&] { return !tasks_.empty(); })) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
  }
  // The close button: the window closes only when the host agrees.
  bool request_close() {
    if (!host_->on_close_requested()) return false;
    close_window();
    return true;
  }
  void close_window() override {
    if (!window_open()) return;
    {
      std::lock_guard lock(page_->mutex);
      page_->open = false;
    }
    host_->on_window_closed();
  }
  FileDialog& dialog() override { return dialog_; }
  Desktop& desktop() override { return desktop_; }

  // A message from the page. The answer's function lives as long as the work
  // may still answer: `answerable` expires once every copy is gone.
  void send(const json& message, std::weak_ptr<void>& answerable) {
    auto token = std::make_shared<int>();
    answerable = token;
    host_->on_message(message.dump(), [page = page_, token](std::string envelope) {
      page->add(&PageRecord::answers, std::move(envelope));
    });
  }

 private:
  bool window_open() {
    std::lock_guard lock(page_->mutex);
    return page_->open;
  }
  struct NoDialog final : FileDialog {
    void open(const OpenDialogOptions& /*options*/, Done done) override { done(std::nullopt); }
    void save(const SaveDialogOptions& /*options*/, Done done) override { done(std::nullopt); }
  } dialog_;
  struct NoDesktop final : Desktop {
    void reveal(const std::vector<std::string>& /*paths*/, Done done) override { done("none"); }
    void open_folder(const std::string& /*folder*/, Done done) override { done("none"); }
    void open_url(const std::string& /*url*/, Done done) override { done("none"); }
    void open_file(const std::string& /*path*/, tavrin_core::utils::UniqueFd /*file*/,
                   Done done) override {
      done("none");
    }
  } desktop_;
  std::shared_ptr<PageRecord> page_;
  std::function<void()> on_run_;
  WindowHost* host_ = nullptr;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

bool wait_expired(const std::weak_ptr<void>& token) {
  const auto give_up = std::chrono::steady_clock::now() + HeldWork::limit;
  while (!token.expired()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ShellClosing : public ::testing::Test {
 protected:
  // Opens a shell on the stand-in and starts decrypting a document of a few
  // chunks, held at `at` until it is cancelled.
  void start(HeldWork::Checkpoint at, std::function<void()> on_run = {}) {
    velmoran_test::encrypt_document({.plaintext = plaintext(),
                                     .file_name = "big.bin",
                                     .kdf = velmoran_test::TestKdf::Argon2id,
                                     .form = velmoran_test::DocForm::Streaming})
        .write_to(dir_ / "big.cry");
    auto backend = std::make_unique<MemoryBackend>(page_, std::move(on_run));
    backend_ = backend.get();
    shell_ = std::make_unique<Shell>(std::move(backend), ShellOptions{});
    held_.emplace(at);
    shell_->channel().hold_work_with(held_->hook());
    backend_->send(
        {{"cmd", "decrypt_file"},
         {"args", {{"filePath", (dir_ / "big.cry").string()}, {"password", "correct horse"}}}},
        answerable_);
    ASSERT_TRUE(held_->wait_reached());
  }
  static std::string plaintext() { return std::string(3 * 1048576 + 5, 'p'); }
  [[nodiscard]] std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  velmoran_test::TempDir dir_;
  std::shared_ptr<PageRecord> page_ = std::make_shared<PageRecord>();
  MemoryBackend* backend_ = nullptr;
  std::unique_ptr<Shell> shell_;
  std::optional<HeldWork> held_;
  std::weak_ptr<void> answerable_;
};

// Closed by the user or by a signal while a decryption runs: the work is
// cancelled and leaves only the document; progress reached the page before,
// and neither the answer nor any event after. A signal's former action is
// back once the shell is gone.
TEST_F(ShellClosing, StopsRunningWorkAndNothingReachesThePageAfterwards) {
  struct Row {
    const char* how;
    int signal;  // 0: the user closes the window
  };
  for (const Row row : {Row{"window closed", 0}, Row{"SIGTERM", SIGTERM}, Row{"SIGHUP", SIGHUP}}) {
    SCOPED_TRACE(row.how);
    page_ = std::make_shared<PageRecord>();
    fs::remove(dir_ / "big.cry");
    if (row.signal == 0) {
      start(HeldWork::Checkpoint::ChunkWritten);
      backend_->close_window();
    } else {
      start(HeldWork::Checkpoint::ChunkWritten, [signal = row.signal] { ::raise(signal); });
      EXPECT_EQ(shell_->run(), row.signal);
    }
    EXPECT_TRUE(shell_->closed());
    ASSERT_TRUE(held_->wait_released());
    ASSERT_TRUE(wait_expired(answerable_)) << "the work did not end";
    EXPECT_EQ(left(), std::vector<std::string>{"big.cry"});
    {
      std::lock_guard lock(page_->mutex);
      EXPECT_TRUE(page_->answers.empty());
      EXPECT_EQ(page_->after_close, std::vector<std::string>{});
      ASSERT_FALSE(page_->scripts.empty());
      EXPECT_NE(page_->scripts.front().find(R"("decrypt-progress",{"phase":"deriving")"),
                std::string::npos)
          << page_->scripts.front();
    }
    shell_.reset();
    struct sigaction now {};
    ::sigaction(row.signal == 0 ? SIGTERM : row.signal, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

// The close button during a decryption keeps the window and asks the page;
// the page's shell:close then closes it and the work stops. With nothing
// running, the window closes at once.
TEST_F(ShellClosing, ClosingDuringADecryptionAsksThePageFirst) {
  start(HeldWork::Checkpoint::ChunkWritten);
  EXPECT_FALSE(backend_->request_close());
  EXPECT_FALSE(shell_->closed());
  {
    std::lock_guard lock(page_->mutex);
    ASSERT_FALSE(page_->scripts.empty());
    EXPECT_NE(page_->scripts.back().find(R"("close-requested",null)"), std::string::npos)
        << page_->scripts.back();
  }
  std::weak_ptr<void> closing;
  backend_->send({{"cmd", "shell:close"}, {"args", json::object()}}, closing);
  EXPECT_TRUE(shell_->closed());
  ASSERT_TRUE(held_->wait_released());
  ASSERT_TRUE(wait_expired(answerable_)) << "the work did not end";
  EXPECT_EQ(left(), std::vector<std::string>{"big.cry"});

  auto idle = std::make_unique<MemoryBackend>(std::make_shared<PageRecord>());
  MemoryBackend* idle_backend = idle.get();
  Shell idle_shell(std::move(idle), ShellOptions{});
  EXPECT_TRUE(idle_backend->request_close());
  EXPECT_TRUE(idle_shell.closed());
}

// Work that ends after the window closed (its output already had its name)
// keeps its output, and its answer goes nowhere.
TEST_F(ShellClosing, AnAnswerAfterTheCloseGoesNowhere) {
  start(HeldWork::Checkpoint::Published);
  backend_->close_window();
  ASSERT_TRUE(held_->wait_released());
  ASSERT_TRUE(wait_expired(answerable_)) << "the work did not end";
  EXPECT_TRUE(velmoran_test::read_file(dir_ / "big.bin") == plaintext());
  std::lock_guard lock(page_->mutex);
  EXPECT_TRUE(page_->answers.empty());
  EXPECT_EQ(page_->after_close, std::vector<std::string>{});
}

// What the page may open and what its requests are answered with.
TEST(ShellRules, NavigationRequestsAndMenus) {
  auto page = std::make_shared<PageRecord>();
  Shell shell(std::make_unique<MemoryBackend>(page), ShellOptions{});
  WindowHost& host = shell;  // as the backend asks it
  const std::vector<std::tuple<std::string, Navigation, bool>> navigations = {
      {"app://localhost/index.html", Navigation::Load, true},
      {"app://localhost/", Navigation::Load, true},
      {"app://localhost/index.html", Navigation::Reload, false},
      {"app://localhost/index.html", Navigation::NewWindow, false},
      {"app://localhost.example.com/", Navigation::Load, false},
      {"app://localhost", Navigation::Load, false},
      {"https://example.com/", Navigation::Load, false},
      {"file:///etc/passwd", Navigation::Load, false},
  };
  for (const auto& [uri, navigation, allowed] : navigations) {
    EXPECT_EQ(host.allows(uri, navigation), allowed) << uri << " " << static_cast<int>(navigation);
  }
  EXPECT_EQ(host.respond("https://example.com/index.html", "/index.html").error(), "unknown host");
  EXPECT_EQ(host.respond("app://localhost/%zz", std::nullopt).error(), "malformed path");
  EXPECT_EQ(host.respond("app://localhost/index.html", "/index.html").error(), "not found");
  EXPECT_TRUE(host.context_menu(false).empty());
  EXPECT_EQ(host.context_menu(true),
            (std::vector<EditAction>{EditAction::Cut, EditAction::Copy, EditAction::Paste}));
  // A message that is not a text is answered at once.
  host.on_message(std::nullopt, [&](std::string envelope) { page->answers.push_back(envelope); });
  EXPECT_EQ(page->answers, std::vector<std::string>{
                               R"({"ok":false,"error":"malformed call: expected a JSON text"})"});
}

// The language chosen in the page is kept beside its local storage and
// handed to the next start's page before its scripts run, so that its first
// frame is in that language. Only a language code is kept.
TEST(ShellStart, TheChosenLanguageReachesTheNextStartsFirstFrame) {
  velmoran_test::TempDir dir;
  const auto start_script = [&] {
    auto page = std::make_shared<PageRecord>();
    Shell shell(std::make_unique<MemoryBackend>(page), ShellOptions{.data_dir = dir.path()});
    return page->start_script;
  };
  EXPECT_EQ(start_script(), "window.__velmoranStart={};");

  auto page = std::make_shared<PageRecord>();
  auto backend = std::make_unique<MemoryBackend>(page);
  MemoryBackend* memory = backend.get();
  {
    Shell shell(std::move(backend), ShellOptions{.data_dir = dir.path()});
    std::weak_ptr<void> answerable;
    for (const json& locale : {json("../x"), json("DE"), json(7), json("de")}) {
      memory->send({{"cmd", "shell:remember_locale"}, {"args", {{"locale", locale}}}}, answerable);
      ASSERT_TRUE(wait_expired(answerable)) << locale;
    }
  }
  {
    std::lock_guard lock(page->mutex);
    ASSERT_EQ(page->answers.size(), 4U);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(json::parse(page->answers[i])["ok"], false) << page->answers[i];
    }
    EXPECT_EQ(page->answers[3], R"({"ok":true,"value":null})");
  }
  EXPECT_EQ(velmoran_test::read_file(dir / "locale"), "de\n");
  EXPECT_EQ(start_script(), R"(window.__velmoranStart={"locale":"de"};)");
  // Whatever else the file holds is not handed to the page.
  velmoran_test::write_file(dir / "locale", "<script>");
  EXPECT_EQ(start_script(), "window.__velmoranStart={};");
}

}  // namespace
