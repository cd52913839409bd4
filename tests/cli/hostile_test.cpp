// The command line under signals, hostile outputs and inputs, and on a
// machine without the window module: nothing partial, nothing outside,
// nothing hanging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli/cli_support.hpp"
#include "support/test_encrypter.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velmoran_test::DocForm;
using velmoran_test::EncryptOptions;
using velmoran_test::listing;
using velmoran_test::run_cli;
using velmoran_test::TempDir;
using velmoran_test::TestKdf;

EncryptOptions small_doc(std::string file_name = "plain.txt") {
  EncryptOptions o;
  o.plaintext = "secret text";
  o.file_name = std::move(file_name);
  o.salt = velmoran_test::TestBytes(16, 0x42);
  return o;
}

class Hostile : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{}) << "temporary files left behind";
  }
  TempDir work;
  TempDir tmp;
};

// True while `pid` holds an open file without a name in `dir` (the pending output).
bool holds_unnamed_file_in(pid_t pid, const fs::path& dir) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const auto target = fs::read_symlink(fd.path(), error).string();
    if (!error && target.starts_with(dir.string()) && target.ends_with(" (deleted)")) return true;
  }
  return false;
}

TEST_F(Hostile, ASignalMidDecryptionLeavesNothingAndEndsWithTheSignal) {
  EncryptOptions o = small_doc("big.bin");
  o.form = DocForm::Streaming;
  velmoran_test::write_large_streaming_document(work / "big.cry", o, 192ULL * 1048576);
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const std::string program = velmoran_test::program_path().string();
    std::vector<std::string> args{program, "decrypt", "-i", "big.cry", "-p", "correct horse"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, work.path().c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < give_up) {
      started = holds_unnamed_file_in(pid, fs::canonical(work.path()));
      if (!started) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_TRUE(started) << "the output was never being written";
    ::kill(pid, signal_number);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_EQ(listing(work.path()), std::vector<std::string>{"big.cry"});
  }
}

TEST_F(Hostile, ForceKeepsTheModeOfTheReplacedFileAndRefusesWhatIsNotAFile) {
  velmoran_test::encrypt_document(small_doc()).write_to(work / "doc.cry");
  velmoran_test::write_file(work / "plain.txt", "old");
  ASSERT_EQ(::chmod((work / "plain.txt").c_str(), 0600), 0);
  auto r =
      run_cli({"decrypt", "-i", "doc.cry", "-p", "correct horse", "-f"}, work.path(), tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(velmoran_test::read_file(work / "plain.txt"), "secret text");
  struct stat info {};
  ASSERT_EQ(::stat((work / "plain.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);

  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
  fs::create_directory(work / "folder");
  for (const char* target : {"pipe", "folder"}) {
    r = run_cli({"decrypt", "-i", "doc.cry", "-p", "correct horse", "-f", "-o", target},
                work.path(), tmp.path());
    EXPECT_EQ(r.status, 1) << target;
    EXPECT_EQ(r.err, std::string("Error: Output file '") + target + "' is not a regular file\n");
  }
  EXPECT_EQ(listing(work.path()),
            (std::vector<std::string>{"doc.cry", "folder", "pipe", "plain.txt"}));
}

TEST_F(Hostile, AFifoAsInputIsRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((work / "x.cry").c_str(), 0600), 0);
  const auto r = run_cli({"decrypt", "-i", "x.cry", "-p", "pw"}, work.path(), tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Failed to read .cry file\n");
}

TEST_F(Hostile, RecordedNamesThatHideTheRealOutputAreRefused) {
  for (const std::string& name :
       {std::string(".bash_profile\0-notes.txt", 24), std::string("a\x1b[2Jb")}) {
    velmoran_test::encrypt_document(small_doc(name)).write_to(work / "doc.cry");
    const auto r =
        run_cli({"decrypt", "-i", "doc.cry", "-p", "correct horse"}, work.path(), tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: Failed to write file: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("(the recorded file name is not usable; choose one with -o)\n"))
        << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "control characters reach the terminal";
    EXPECT_EQ(listing(work.path()), std::vector<std::string>{"doc.cry"});
  }
}

TEST_F(Hostile, AStreamingBodyCutShortFailsAndLeavesNothing) {
  EncryptOptions o = small_doc("cut.bin");
  o.form = DocForm::Streaming;
  o.plaintext = std::string(3 * 1048576, 'x');
  const auto d = velmoran_test::encrypt_document(o);
  velmoran_test::write_file(work / "cut.cry", d.bytes.substr(0, d.header.size() + 2 * 1048576));
  const auto r =
      run_cli({"decrypt", "-i", "cut.cry", "-p", "correct horse"}, work.path(), tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: AES-GCM decryption error: DecryptContent\n");
  EXPECT_EQ(listing(work.path()), std::vector<std::string>{"cut.cry"});
}

TEST_F(Hostile, TheCommandLineWorksWithoutTheWindowModule) {
  // A copy of the executable finds no module beside it or in a library folder.
  fs::copy_file(velmoran_test::program_path(), work / "velmoran-access");
  velmoran_test::encrypt_document(small_doc()).write_to(work / "doc.cry");
  const auto program = (work / "velmoran-access").string();
  velmoran_test::RunOptions options;
  options.cwd = work.path();
  options.env = {{"TMPDIR", tmp.path().string()}};
  auto r = velmoran_test::run_program({program, "info", "doc.cry"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  r = velmoran_test::run_program({program, "decrypt", "-i", "doc.cry", "-p", "correct horse"},
                                 options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(velmoran_test::read_file(work / "plain.txt"), "secret text");
  r = velmoran_test::run_program({program}, options);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "velmoran-access: the desktop window is not installed (the window module was not "
            "found); install the package velmoran-access-window, or use the command line: "
            "velmoran-access --help\n");
}

}  // namespace
