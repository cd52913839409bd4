// The command channel without a window: routing, argument checks, the URL
// rule and event scripts. Every call must be answered exactly once.
#include <gtest/gtest.h>

// Options are written as designated initializers naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gui/channel.hpp"
#include "gui/commands.hpp"
#include "gui/held_work.hpp"
#include "models/streaming_pipeline.hpp"
#include "support/fixtures.hpp"
#include "support/test_encrypter.hpp"

namespace {

using namespace velmoran_access_lib::gui;
using json = nlohmann::ordered_json;

// Records what reached the platform; answers at once.
struct RecordingDialog final : FileDialog {
  std::vector<OpenDialogOptions> calls;
  std::vector<SaveDialogOptions> saves;
  std::optional<std::string> answer;
  void open(const OpenDialogOptions& options, Done done) override {
    calls.push_back(options);
    done(answer);
  }
  void save(const SaveDialogOptions& options, Done done) override {
    saves.push_back(options);
    done(answer);
  }
};
struct RecordingDesktop final : Desktop {
  std::vector<std::vector<std::string>> revealed;
  std::vector<std::string> folders;
  std::vector<std::string> opened;
  bool file_manager = true;  // false: reveal fails as without a file manager
  void reveal(const std::vector<std::string>& paths, Done done) override {
    revealed.push_back(paths);
    done(file_manager ? std::nullopt : std::optional<std::string>("no file manager"));
  }
  void open_folder(const std::string& folder, Done done) override {
    folders.push_back(folder);
    done(std::nullopt);
  }
  void open_url(const std::string& url, Done done) override {
    opened.push_back(url);
    done(std::nullopt);
  }
  std::vector<std::string> files;
  std::vector<std::pair<dev_t, ino_t>> handed;  // the file handed on with each path
  bool launcher = true;                         // false: no application answers
  void open_file(const std::string& path, tavrin_core::utils::UniqueFd file, Done done) override {
    files.push_back(path);
    struct stat info {};
    if (::fstat(file.get(), &info) == 0) handed.emplace_back(info.st_dev, info.st_ino);
    done(launcher ? std::nullopt : std::optional<std::string>("no application"));
  }
};

// Returns once every task given to `pool` so far has ended: the pool runs its
// queue in order, and one task per worker that waits for all the others can
// only start on a worker that is free.
void settle(WorkerPool& pool, std::size_t workers) {
  struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t arrived = 0;
  };
  const auto meeting = std::make_shared<Meeting>();
  for (std::size_t i = 0; i < workers; ++i) {
    pool.submit([meeting, workers] {
      std::unique_lock lock(meeting->mutex);
      ++meeting->arrived;
      meeting->changed.notify_all();
      meeting->changed.wait(lock, [&] { return meeting->arrived == workers; });
    });
  }
  std::unique_lock lock(meeting->mutex);
  meeting->changed.wait(lock, [&] { return meeting->arrived == workers; });
}

class ChannelTest : public ::testing::Test {
 protected:
  // Sends one call and waits for its first answer (a worker answers from its
  // thread). Whether a second one follows is checked when the test ends.
  std::vector<json> call(const std::string& message) {
    auto record = std::make_shared<Call>();
    record->message = message;
    calls_.push_back(record);
    channel_.handle(message, [record](std::string envelope) {
      std::lock_guard lock(record->mutex);
      record->answers.push_back(json::parse(envelope));
      record->answered.notify_all();
    });
    std::unique_lock lock(record->mutex);
    record->answered.wait_for(lock, std::chrono::minutes(5),
                              [&] { return !record->answers.empty(); });
    return record->answers;
  }
  json call_one(const json& message) {
    auto answers = call(message.dump());
    EXPECT_EQ(answers.size(), 1U) << message;
    return answers.empty() ? json() : answers.front();
  }

  // Every call was answered exactly once, counted when each task the pool
  // was given has ended: a second answer would have been sent by then.
  void TearDown() override {
    settle(pool_, kWorkers);
    for (const auto& record : calls_) {
      std::lock_guard lock(record->mutex);
      EXPECT_EQ(record->answers.size(), 1U) << record->message;
    }
  }

  // A document in `dir` that the window decrypted (to out.txt) and that was
  // then chosen in the open dialog: the window knows both, and wrote one.
  std::pair<std::filesystem::path, std::string> write_and_choose(
      const velmoran_test::TempDir& dir) {
    const auto input = dir / "doc.cry";
    velmoran_test::encrypt_document(
        {.plaintext = "x", .file_name = "out.txt", .kdf = velmoran_test::TestKdf::Argon2id})
        .write_to(input);
    const auto written = (dir / "out.txt").string();
    EXPECT_EQ(call_one({{"cmd", "decrypt_file"},
                        {"args",
                         {{"filePath", input.string()},
                          {"password", "correct horse"}}}})["value"]["output_path"],
              written);
    dialog_.answer = input.string();
    call_one({{"cmd", "shell:open_dialog"}, {"args", json::object()}});
    return {input, written};
  }

  // The window events sent so far, as [name, payload].
  std::vector<json> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  struct Call {
    std::mutex mutex;
    std::condition_variable answered;
    std::string message;
    std::vector<json> answers;
  };
  std::vector<std::shared_ptr<Call>> calls_;

  static constexpr std::size_t kWorkers = 2;
  RecordingDialog dialog_;
  RecordingDesktop desktop_;
  WorkerPool pool_{kWorkers};
  std::mutex events_mutex_;
  std::vector<json> events_;
  Channel channel_{dialog_, desktop_, pool_,
                   [this](std::string_view name, const std::string& payload) {
                     std::lock_guard lock(events_mutex_);
                     events_.push_back(json::array({std::string(name), json::parse(payload)}));
                   }};
};

json rejected(const std::string& error) {
  return {{"ok", false}, {"error", error}};
}

TEST_F(ChannelTest, RejectsMalformedCallsAndUnknownCommands) {
  velmoran_test::TempDir dir;
  const auto would_be_output = dir / "document.txt";
  const json bad_filters = rejected(
      "invalid argument options.filters for command shell:open_dialog: expected a list of "
      "{name, extensions}");
  const std::vector<std::pair<std::string, json>> rows = {
      {"not json", rejected("malformed call: expected a JSON object with cmd and args")},
      {"[1,2]", rejected("malformed call: expected a JSON object with cmd and args")},
      {R"({"args":{}})", rejected("malformed call: cmd must be a string")},
      {R"({"cmd":"get_file_info","args":[]})", rejected("malformed call: args must be an object")},
      {R"({"cmd":"Get_File_Info","args":{"filePath":"/x"}})",
       rejected("unknown command: Get_File_Info")},
      {R"({"cmd":"decrypt_file ","args":{}})", rejected("unknown command: decrypt_file ")},
      {R"({"cmd":"shell:execute","args":{}})", rejected("unknown command: shell:execute")},
      {R"({"cmd":"get_file_info","args":{}})",
       rejected("missing required argument filePath for command get_file_info")},
      {R"({"cmd":"get_file_info"})",
       rejected("missing required argument filePath for command get_file_info")},
      {R"({"cmd":"get_file_info","args":{"filePath":7}})",
       rejected("invalid argument filePath for command get_file_info: expected a string")},
      {R"({"cmd":"decrypt_file","args":{"filePath":"/x"}})",
       rejected("missing required argument password for command decrypt_file")},
      {R"({"cmd":"decrypt_file","args":{"filePath":"/x","password":null}})",
       rejected("invalid argument password for command decrypt_file: expected a string")},
      {R"({"cmd":"decrypt_file","args":{"filePath":"/x","password":"p","outputPath":1}})",
       rejected("invalid argument outputPath for command decrypt_file: expected a string or null")},
      {R"({"cmd":"shell:reveal","args":{"paths":["relative/file"]}})",
       rejected("invalid argument paths for command shell:reveal: expected a non-empty list of "
                "absolute paths")},
      {R"({"cmd":"shell:reveal","args":{"paths":[]}})",
       rejected("invalid argument paths for command shell:reveal: expected a non-empty list of "
                "absolute paths")},
      {R"({"cmd":"shell:open_dialog","args":{"options":{"multiple":true}}})",
       rejected("multiple selection is not supported")},
      {R"({"cmd":"shell:open_dialog","args":{"options":{"filters":[{"name":"","extensions":["cry"]}]}}})",
       bad_filters},
      {R"({"cmd":"shell:open_dialog","args":{"options":{"filters":[{"name":"A","extensions":[]}]}}})",
       bad_filters},
      {R"({"cmd":"shell:open_dialog","args":{"options":{"filters":[{"name":"A","extensions":[""]}]}}})",
       bad_filters},
      {R"({"cmd":"shell:open_dialog","args":{"options":{"filters":[{"name":"A","extensions":["cry","*"]}]}}})",
       bad_filters},
  };
  for (const auto& [message, expected] : rows) {
    const auto answers = call(message);
    ASSERT_EQ(answers.size(), 1U) << message;
    EXPECT_EQ(answers.front(), expected) << message;
  }
  EXPECT_TRUE(dialog_.calls.empty());
  EXPECT_TRUE(desktop_.revealed.empty());
}

TEST_F(ChannelTest, RunsTheCommands) {
  velmoran_test::TempDir dir;
  const auto input = dir / "doc.cry";
  velmoran_test::encrypt_document(
      {.plaintext = "channel", .file_name = "out.txt", .kdf = velmoran_test::TestKdf::Argon2id})
      .write_to(input);

  const auto info = call_one({{"cmd", "get_file_info"}, {"args", {{"filePath", input.string()}}}});
  ASSERT_EQ(info["ok"], true) << info;
  EXPECT_EQ(info["value"]["file_name"], "out.txt");
  EXPECT_EQ(call_one({{"cmd", "get_file_info"}, {"args", {{"filePath", (dir / "nope").string()}}}}),
            (json{{"ok", false}, {"error", "File not found"}, {"failure", "cannot_read"}}));

  const auto decrypted = call_one(
      {{"cmd", "decrypt_file"},
       {"args",
        {{"filePath", input.string()}, {"password", "correct horse"}, {"outputPath", nullptr}}}});
  EXPECT_EQ(decrypted.dump(),
            R"({"ok":true,"value":{"success":true,"output_path":")" + (dir / "out.txt").string() +
                R"(","file_name":"out.txt","error_key":null,"error_message":null,)"
                R"("failure":null,"damaged_at":null,"size_limit":null,"name_refusal":null}})");
  // A failed decryption is still an answer, not a rejection.
  const auto failed = call_one(
      {{"cmd", "decrypt_file"}, {"args", {{"filePath", input.string()}, {"password", "wrong"}}}});
  EXPECT_EQ(failed["ok"], true);
  EXPECT_EQ(failed["value"]["error_key"], "TAVRIN_ERROR_INVALID_PASSWORD");
  EXPECT_EQ(failed["value"]["failure"], "password");
}

TEST_F(ChannelTest, ShellOperations) {
  EXPECT_EQ(call_one({{"cmd", "shell:version"}, {"args", json::object()}}),
            (json{{"ok", true}, {"value", "2.2.0"}}));

  dialog_.answer = "/home/u/doc.cry";
  const json options = {{"multiple", false},
                        {"filters",
                         {{{"name", "Tavrin Files"}, {"extensions", {"cry", "zip"}}},
                          {{"name", "All files"}, {"extensions", {"*"}}}}}};
  EXPECT_EQ(call_one({{"cmd", "shell:open_dialog"}, {"args", {{"options", options}}}}),
            (json{{"ok", true}, {"value", "/home/u/doc.cry"}}));
  ASSERT_EQ(dialog_.calls.size(), 1U);
  ASSERT_EQ(dialog_.calls[0].filters.size(), 2U);
  EXPECT_EQ(dialog_.calls[0].filters[0].name, "Tavrin Files");
  EXPECT_EQ(dialog_.calls[0].filters[0].extensions, (std::vector<std::string>{"cry", "zip"}));
  EXPECT_EQ(dialog_.calls[0].filters[1].extensions, std::vector<std::string>{"*"});
  dialog_.answer.reset();
  EXPECT_EQ(call_one({{"cmd", "shell:open_dialog"}, {"args", {{"options", options}}}}),
            (json{{"ok", true}, {"value", nullptr}}));

  EXPECT_EQ(call_one({{"cmd", "shell:reveal"}, {"args", {{"paths", {"/tmp/a b/out.txt"}}}}}),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(desktop_.revealed, (std::vector<std::vector<std::string>>{{"/tmp/a b/out.txt"}}));
}

TEST_F(ChannelTest, OpensOnlyHttpsUrls) {
  const std::string longest = "https://example.com/" + std::string(8192 - 20, 'a');
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://example.com/download", ""},
      {"https://a", ""},
      {"https://docs.example.com:8443/p?q=1&r=%20#part", ""},
      {longest, ""},
      {longest + "a", "longer than 8 KiB"},
      // About 100 KB: refused at once, never scanned.
      {"https://" + std::string(100000, 'a'), "longer than 8 KiB"},
      {"http://example.com", "only https: addresses are opened"},
      {"mailto:a?attach=/root/.ssh/id_rsa", "only https: addresses are opened"},
      {"tel:0123456", "only https: addresses are opened"},
      {"file:///etc/passwd", "only https: addresses are opened"},
      {"javascript:alert(1)", "only https: addresses are opened"},
      {"HTTPS://example.com", "only https: addresses are opened"},
      {" https://example.com", "only https: addresses are opened"},
      {"", "only https: addresses are opened"},
      {"https:///etc/passwd", "no host name"},
      {"https://user@evil.example", "not a host name"},
      {"https://-x.example", "not a host name"},
      {"https://example.com:http", "not a port number"},
      {"https://example.com/a b", "a character that must be percent-encoded"},
      {"https://example.com/\x1b[2J", "a character that must be percent-encoded"},
      {"https://example.com/caf\xc3\xa9", "a character that must be percent-encoded"},
  };
  std::vector<std::string> opened;
  for (const auto& [url, reason] : rows) {
    const std::string shown = url.substr(0, 60);
    EXPECT_EQ(url_refusal(url).value_or(""), reason) << shown;
    const auto answer = call_one({{"cmd", "shell:open_url"}, {"args", {{"path", url}}}});
    if (reason.empty()) {
      opened.push_back(url);
      EXPECT_EQ(answer, (json{{"ok", true}, {"value", nullptr}})) << shown;
    } else {
      EXPECT_EQ(answer, (json{{"ok", false}, {"error", "not allowed to open this URL: " + reason}}))
          << shown;
    }
  }
  EXPECT_EQ(desktop_.opened, opened);
}

// The page may write only where the user chose in the save dialog; the
// dialog's answer is what grants it, for this run.
TEST_F(ChannelTest, OutputPathMustComeFromTheSaveDialog) {
  velmoran_test::TempDir dir;
  const auto input = dir / "doc.cry";
  velmoran_test::encrypt_document(
      {.plaintext = "elsewhere", .kdf = velmoran_test::TestKdf::Argon2id})
      .write_to(input);
  const auto chosen = (dir / "chosen.txt").string();
  const auto decrypt_to = [&](const std::string& target) {
    return call_one(
        {{"cmd", "decrypt_file"},
         {"args",
          {{"filePath", input.string()}, {"password", "correct horse"}, {"outputPath", target}}}});
  };
  const auto refused = rejected(
      "invalid argument outputPath for command decrypt_file: not a place chosen in the save "
      "dialog");
  EXPECT_EQ(decrypt_to(chosen), refused);

  const json options = {{"defaultName", "document.txt"}, {"defaultFolder", dir.path().string()}};
  dialog_.answer.reset();
  EXPECT_EQ(call_one({{"cmd", "shell:save_dialog"}, {"args", {{"options", options}}}}),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(decrypt_to(chosen), refused) << "a cancelled dialog grants nothing";
  dialog_.answer = chosen;
  EXPECT_EQ(call_one({{"cmd", "shell:save_dialog"}, {"args", {{"options", options}}}}),
            (json{{"ok", true}, {"value", chosen}}));
  ASSERT_EQ(dialog_.saves.size(), 2U);
  EXPECT_EQ(dialog_.saves[1].default_name, "document.txt");
  EXPECT_EQ(dialog_.saves[1].default_folder, dir.path().string());
  EXPECT_EQ(decrypt_to((dir / "other.txt").string()), refused);
  const auto written = decrypt_to(chosen);
  EXPECT_EQ(written["value"]["output_path"], chosen) << written;
  EXPECT_EQ(velmoran_test::read_file(chosen), "elsewhere");
  EXPECT_EQ(call_one({{"cmd", "shell:save_dialog"}, {"args", {{"options", {{"defaultName", 3}}}}}}),
            rejected("invalid argument options.defaultName for command shell:save_dialog: "
                     "expected a string"));
}

// Without a file manager, reveal opens the containing folder: only a folder,
// and only of a file the window wrote or was given.
TEST_F(ChannelTest, RevealFallsBackToKnownFoldersOnly) {
  velmoran_test::TempDir dir;
  const auto [input, written] = write_and_choose(dir);
  const auto page = dir / "evil.html";
  velmoran_test::write_file(page, "<script></script>");
  channel_.note_given({(page / "dropped").string()});
  desktop_.file_manager = false;

  struct Row {
    std::string path;
    bool opens;  // the folder is opened
  };
  const std::vector<Row> rows = {
      {written, true},                             // written by the window
      {input.string(), true},                      // chosen in the open dialog
      {(dir / "never-seen.txt").string(), false},  // not the window's
      {(page / "dropped").string(), false},        // given, but its "folder" is a file
  };
  for (const auto& row : rows) {
    desktop_.folders.clear();
    const auto answer = call_one({{"cmd", "shell:reveal"}, {"args", {{"paths", {row.path}}}}});
    EXPECT_EQ(answer["ok"], row.opens) << row.path << " " << answer;
    EXPECT_EQ(desktop_.folders, row.opens ? std::vector<std::string>{dir.path().string()}
                                          : std::vector<std::string>{})
        << row.path;
  }
}

// Open hands only the very file the window wrote to its application, never
// what is put at its name later; whatever the launcher says reaches the page.
TEST_F(ChannelTest, OpensOnlyWhatTheWindowWrote) {
  velmoran_test::TempDir dir;
  const auto [input, written] = write_and_choose(dir);  // the document is known, not written

  const auto open = [&](const json& path) {
    return call_one({{"cmd", "shell:open_path"}, {"args", {{"path", path}}}});
  };
  EXPECT_EQ(open(written), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(desktop_.files, std::vector<std::string>{written});
  // The launcher is handed the written file itself, open.
  struct stat published {};
  ASSERT_EQ(::stat(written.c_str(), &published), 0);
  EXPECT_EQ(desktop_.handed,
            (std::vector<std::pair<dev_t, ino_t>>{{published.st_dev, published.st_ino}}));
  // What is put at the name later is not the window's file: a link (even one
  // to the written file) or another file.
  const auto moved = written + ".moved";
  const auto other = (dir / "other.txt").string();
  velmoran_test::write_file(other, "someone else's");
  std::filesystem::rename(written, moved);
  const std::vector<std::function<void()>> swaps = {
      [&] { std::filesystem::create_symlink(other, written); },
      [&] { std::filesystem::create_symlink(moved, written); },
      [&] { velmoran_test::write_file(written, "replaced"); },
  };
  for (std::size_t i = 0; i < swaps.size(); ++i) {
    swaps[i]();
    EXPECT_EQ(open(written), rejected(written + " is no longer the file the window wrote")) << i;
    std::filesystem::remove(written);
  }
  std::filesystem::rename(moved, written);  // the written file back under its name
  EXPECT_EQ(open(written), (json{{"ok", true}, {"value", nullptr}}));
  desktop_.launcher = false;
  EXPECT_EQ(open(written), rejected("no application"));
  EXPECT_EQ(open(input.string()),
            rejected(input.string() + " is not opened: the window did not write it"));
  EXPECT_EQ(open("out.txt"), rejected("invalid argument path for command shell:open_path: "
                                      "expected an absolute path"));
  EXPECT_EQ(open(3), rejected("invalid argument path for command shell:open_path: "
                              "expected a string"));
  std::filesystem::remove(written);
  std::filesystem::create_directory(written);
  EXPECT_EQ(open(written), rejected(written + " is no longer a file"));
  std::filesystem::remove(written);
  ASSERT_EQ(::mkfifo(written.c_str(), 0600), 0);  // refused at once, not waited on
  EXPECT_EQ(open(written), rejected(written + " is no longer a file"));
  EXPECT_EQ(desktop_.files.size(), 3U);
}

// The save dialog starts where a file can be created: the folder asked for,
// else the first usable fallback.
TEST(SaveFolder, FallsBackToAFolderThatTakesFiles) {
  velmoran_test::TempDir dir;
  const auto docs = (dir / "Documents").string();
  std::filesystem::create_directory(docs);
  const auto file = (dir / "a file").string();
  velmoran_test::write_file(file, "x");
  const auto home = dir.path().string();
  const auto missing = (dir / "gone").string();
  EXPECT_EQ(writable_folder(docs, {home}), docs);
  EXPECT_EQ(writable_folder(missing, {docs, home}), docs);
  EXPECT_EQ(writable_folder(file, {"", home}), home);
  EXPECT_EQ(writable_folder("relative", {"Documents", home}), home);
  EXPECT_EQ(writable_folder(missing, {file}), "");
}

// cancel_decrypt answers at once and stops the running decryption, which
// answers as cancelled and leaves only the input; progress reached the page.
// A cancel stops the decryption at its next check as long as the output has
// no name: held after the first chunk and once the output is flushed, the
// work answers as cancelled and leaves only the document. Once the name is
// given, a cancel changes nothing.
TEST_F(ChannelTest, CancelStopsARunningDecryptionUntilTheOutputHasItsName) {
  EXPECT_EQ(call_one({{"cmd", "cancel_decrypt"}, {"args", json::object()}}),
            (json{{"ok", true}, {"value", nullptr}}))
      << "also when nothing runs";
  using commands::Checkpoint;
  const json cancelled = {{"ok", true},
                          {"value",
                           {{"success", false},
                            {"output_path", ""},
                            {"file_name", "big.bin"},
                            {"error_key", "TAVRIN_ERROR_CANCELLED"},
                            {"error_message", "Cancelled"},
                            {"failure", "cancelled"},
                            {"damaged_at", nullptr},
                            {"size_limit", nullptr},
                            {"name_refusal", nullptr}}}};
  for (const auto at : {Checkpoint::ChunkWritten, Checkpoint::Flushed, Checkpoint::Published}) {
    SCOPED_TRACE(static_cast<int>(at));
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    velmoran_test::TempDir dir;
    const auto input = dir / "big.cry";
    const std::string plaintext(3 * 1048576 + 5, 'p');  // three full chunks and a short one
    velmoran_test::encrypt_document({.plaintext = plaintext,
                                     .file_name = "big.bin",
                                     .kdf = velmoran_test::TestKdf::Argon2id,
                                     .form = velmoran_test::DocForm::Streaming})
        .write_to(input);
    velmoran_test::HeldWork held(at);
    channel_.hold_work_with(held.hook());
    std::mutex m;
    std::condition_variable cv;
    std::optional<json> answer;
    channel_.handle(json{{"cmd", "decrypt_file"},
                         {"args", {{"filePath", input.string()}, {"password", "correct horse"}}}}
                        .dump(),
                    [&](std::string envelope) {
                      std::lock_guard lock(m);
                      answer = json::parse(envelope);
                      cv.notify_all();
                    });
    ASSERT_TRUE(held.wait_reached());
    EXPECT_EQ(call_one({{"cmd", "cancel_decrypt"}, {"args", json::object()}}),
              (json{{"ok", true}, {"value", nullptr}}));
    std::unique_lock lock(m);
    ASSERT_TRUE(
        cv.wait_for(lock, velmoran_test::HeldWork::limit, [&] { return answer.has_value(); }));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    if (at == Checkpoint::Published) {
      EXPECT_EQ((*answer)["value"]["success"], true) << *answer;
      EXPECT_EQ(left, (std::vector<std::string>{"big.bin", "big.cry"}));
      EXPECT_TRUE(velmoran_test::read_file(dir / "big.bin") == plaintext);
    } else {
      EXPECT_EQ(*answer, cancelled);
      EXPECT_EQ(left, std::vector<std::string>{"big.cry"});
    }
    // Phases in order, each event within its totals.
    const auto seen = events();
    ASSERT_GE(seen.size(), 2U);
    EXPECT_EQ(seen.front(),
              json::parse(R"(["decrypt-progress",{"phase":"deriving","done":0,"total":0}])"));
    for (const auto& event : seen) {
      EXPECT_EQ(event[0], "decrypt-progress");
      EXPECT_LE(event[1]["done"].get<std::uint64_t>(), event[1]["total"].get<std::uint64_t>());
    }
  }
}

// Memory running out on one of the streaming decryption's own threads (here
// while chunk 2 is opened) ends the call with the failure the page words as
// memory, nothing left beside the input.
TEST_F(ChannelTest, MemoryRunningOutOnADecryptingThreadIsAnsweredAsOutOfMemory) {
  velmoran_test::TempDir dir;
  const auto input = dir / "big.cry";
  velmoran_test::encrypt_document({.plaintext = std::string(3 * 1048576 + 5, 'p'),
                                   .file_name = "big.bin",
                                   .form = velmoran_test::DocForm::Streaming})
      .write_to(input);
  namespace streaming = tavrin_core::models::streaming;
  streaming::detail::before_chunk_opens = [](std::size_t index) {
    if (index == 2) throw std::bad_alloc();
  };
  const auto answer =
      call_one({{"cmd", "decrypt_file"},
                {"args", {{"filePath", input.string()}, {"password", "correct horse"}}}});
  streaming::detail::before_chunk_opens = nullptr;
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["value"]["success"], false) << answer;
  EXPECT_EQ(answer["value"]["failure"], "out_of_memory") << answer;
  EXPECT_EQ(answer["value"]["error_key"], "TAVRIN_ERROR_OUT_OF_MEMORY") << answer;
  EXPECT_EQ(answer["value"]["error_message"], "Out of memory") << answer;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"big.cry"});
}

// The file named at start-up reaches the page as a drop once the page says it
// is ready, and only once.
TEST_F(ChannelTest, StartFileArrivesWhenThePageIsReady) {
  channel_.open_when_ready("/home/u/a \"b\".cry");
  EXPECT_TRUE(events().empty());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call_one({{"cmd", "shell:ready"}, {"args", json::object()}}),
              (json{{"ok", true}, {"value", nullptr}}));
  }
  EXPECT_EQ(json(events()), json::parse(R"([["drag-drop",{"paths":["/home/u/a \"b\".cry"]}]])"));
}

// Dropped paths are data, never script: quotes, backslashes, line breaks and
// "</script>" come through as JSON string content.
TEST(EventScript, PathsAreWrittenAsJson) {
  const std::vector<std::string> paths = {"/tmp/a\");alert(1);//.cry",
                                          "/tmp/back\\slash\nline</script>", "/tmp/\xe2\x80\xa8sep",
                                          "/tmp/bad\xff.cry"};
  const auto script = event_script("drag-drop", drop_payload(paths));
  const std::string prefix =
      "window.__velmoranBridge&&window.__velmoranBridge.dispatch(\"drag-drop\",";
  ASSERT_TRUE(script.starts_with(prefix)) << script;
  ASSERT_TRUE(script.ends_with(");")) << script;
  const auto payload = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
  EXPECT_EQ(payload["paths"][0], paths[0]);
  EXPECT_EQ(payload["paths"][1], paths[1]);
  EXPECT_EQ(payload["paths"][2], paths[2]);
  EXPECT_EQ(payload["paths"][3], "/tmp/bad\xef\xbf\xbd.cry");  // not UTF-8: U+FFFD
  EXPECT_EQ(script.find('\n'), std::string::npos);
}

}  // namespace
