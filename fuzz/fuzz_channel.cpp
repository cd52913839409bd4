// Arbitrary bytes as one message from the page to the window's command
// channel: every message gets exactly one answer, and that answer is a JSON
// object {"ok":true,"value":...} or {"ok":false,"error":"<text>"}; every event
// it sends carries a JSON payload. Program commands run for real on a worker,
// in a fresh folder of their own so that relative names find nothing; the
// platform's dialogs and desktop answer at once (the dialogs with a fixed
// choice, the file manager missing when more than one item is to be shown).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/channel.hpp"

namespace {

namespace gui = velmoran_access_lib::gui;
using json = nlohmann::json;

// A file the window was given (as a drop would), in a folder that exists, so
// that the file manager's fallback can open its folder.
constexpr std::string_view given_file = "/tmp/velmoran-fuzz-given.cry";

struct ChosenAtOnce final : gui::FileDialog {
  void open(const gui::OpenDialogOptions& /*options*/, Done done) override {
    done(std::string(given_file));
  }
  void save(const gui::SaveDialogOptions& /*options*/, Done done) override {
    done(std::filesystem::current_path() / "saved.txt");
  }
};

struct DesktopAtOnce final : gui::Desktop {
  void reveal(const std::vector<std::string>& paths, Done done) override {
    done(paths.size() > 1 ? std::optional<std::string>("no file manager") : std::nullopt);
  }
  void open_folder(const std::string& /*folder*/, Done done) override { done(std::nullopt); }
  void open_url(const std::string& /*url*/, Done done) override { done(std::nullopt); }
  void open_file(const std::string& /*path*/, tavrin_core::utils::UniqueFd /*file*/,
                 Done done) override {
    done(std::nullopt);
  }
};

[[noreturn]] void fault(const char* what, std::string_view message, std::string_view detail) {
  std::fprintf(stderr, "%s\nmessage: %.*s\ndetail: %.*s\n", what, static_cast<int>(message.size()),
               message.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool well_formed_answer(std::string_view envelope) {
  const json answer = json::parse(envelope, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return false;
  const auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean()) return false;
  if (ok->get<bool>()) return answer.size() == 2 && answer.contains("value");
  // A refusal may name its kind of failure (and a size limit) beside the text.
  for (const auto& [key, value] : answer.items()) {
    if (key != "ok" && key != "error" && key != "failure" && key != "size_limit") return false;
  }
  const auto error = answer.find("error");
  return error != answer.end() && error->is_string() &&
         !error->get_ref<const std::string&>().empty();
}

// One worker, so that a task queued after the call's work runs once that work has ended.
gui::WorkerPool& pool() {
  static gui::WorkerPool workers(1);
  return workers;
}

void wait_for_worker() {
  std::mutex mutex;
  std::condition_variable cv;
  bool passed = false;
  pool().submit([&] {
    std::lock_guard lock(mutex);
    passed = true;
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return passed; });
}

// The folder the commands run in, and the one to return to after each
// message: libFuzzer writes its corpus and artifacts relative to the latter.
std::filesystem::path& work_folder() {
  static std::filesystem::path folder;
  return folder;
}
int& home_folder() {
  static int fd = -1;
  return fd;
}

void enter(const char* folder) {
  if (::chdir(folder) != 0) {
    std::perror(folder);
    std::abort();
  }
}

}  // namespace

// Makes the commands' fresh folder (removed with what is left in it when the
// run ends), and has libFuzzer write its artifacts where it was started even
// when a message fails while the commands' folder is the current one.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string folder = (std::filesystem::temp_directory_path() / "velmoran-fuzz-XXXXXX").string();
  home_folder() = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (home_folder() < 0 || ::mkdtemp(folder.data()) == nullptr) {
    std::perror("work folder");
    std::abort();
  }
  work_folder() = folder;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(work_folder(), ignored);
  });
  const std::vector<std::string_view> given(*argv, *argv + *argc);
  if (std::ranges::none_of(given, [](auto arg) { return arg.starts_with("-artifact_prefix="); })) {
    static std::string prefix =
        "-artifact_prefix=" + std::filesystem::current_path().string() + "/";
    static std::vector<char*> args(*argv, *argv + *argc);
    args.insert(args.begin() + 1, prefix.data());
    args.push_back(nullptr);
    *argv = args.data();
    *argc = static_cast<int>(args.size() - 1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  std::mutex mutex;
  std::vector<std::string> answers;
  {
    ChosenAtOnce dialog;
    DesktopAtOnce desktop;
    gui::Channel channel(dialog, desktop, pool(),
                         [&](std::string_view name, const std::string& payload) {
                           if (!json::accept(payload))
                             fault("event payload is not JSON", message, name);
                         });
    channel.note_given({std::string(given_file)});
    enter(work_folder().c_str());
    channel.handle(message, [&](std::string envelope) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(envelope));
    });
    wait_for_worker();  // a program command has answered by now
    if (::fchdir(home_folder()) != 0) std::abort();
  }
  std::lock_guard lock(mutex);
  if (answers.size() != 1) fault("not exactly one answer", message, std::to_string(answers.size()));
  if (!well_formed_answer(answers.front())) fault("malformed answer", message, answers.front());
  return 0;
}
