// The password prompt in a real pseudo-terminal: no echo, settings restored
// whatever signal ends or stops the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "cli/cli_support.hpp"
#include "support/test_encrypter.hpp"

namespace {

using velmoran_test::TempDir;

// Runs the program on a new pseudo-terminal the way a shell runs a job: the
// forked child plays the shell (session leader, waiting for the job) and the
// program runs in its own foreground process group, so that a stop signal
// really stops it (the kernel ignores stop signals in an orphaned group).
class PtyProgram {
 public:
  // With `stdout_file`, the program's standard output goes to that file
  // instead of the terminal.
  PtyProgram(const std::vector<std::string>& args, const std::filesystem::path& cwd,
             const std::filesystem::path& tmpdir,
             const std::optional<std::filesystem::path>& stdout_file = std::nullopt) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      const pid_t job = fork();
      if (job == 0) {
        run_job(args, cwd, tmpdir, stdout_file);
      }
      setpgid(job, job);
      int status = 0;
      while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
  }
  ~PtyProgram() {
    if (pid_ > 0 && status_ < 0) {
      const pid_t job = job_pid();
      if (job > 0 && job != pid_) {
        kill(-job, SIGKILL);
      }
      kill(pid_, SIGKILL);
      wait_exit();
    }
    close(master_);
  }

  // The program's process (the leader of the terminal's foreground group).
  pid_t job_pid() const { return tcgetpgrp(master_); }

  // Waits up to a minute for `pid` to be in the stopped state.
  static bool wait_stopped(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto paren = text.rfind(')');
      if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T') {
        return true;
      }
      usleep(20'000);
    }
    return false;
  }

  // Reads until `text` has appeared `times` times (or a timeout); returns everything read so far.
  std::string read_until(const std::string& text, int times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (occurrences(text) < times && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, 200) > 0) {
        char buffer[4096];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) {
          break;
        }
        screen_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return screen_;
  }

  // Once the program has ended: everything it left on the terminal.
  std::string read_to_end() {
    read_until(std::string(1, '\0'));  // never printed: reads until the terminal closes
    return screen_;
  }

  void type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  bool echo_on() const {
    termios t{};
    tcgetattr(master_, &t);
    return (t.c_lflag & ECHO) != 0;
  }

  // Waits up to a minute; a program still running then is killed (and reported as such).
  int wait_exit() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(20'000);
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  [[noreturn]] static void run_job(const std::vector<std::string>& args,
                                   const std::filesystem::path& cwd,
                                   const std::filesystem::path& tmpdir,
                                   const std::optional<std::filesystem::path>& stdout_file) {
    setpgid(0, 0);
    signal(SIGTTOU, SIG_IGN);  // taking the terminal from the background
    tcsetpgrp(STDOUT_FILENO, getpid());
    signal(SIGTTOU, SIG_DFL);
    if (stdout_file) {
      const int file_fd = open(stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(file_fd, STDOUT_FILENO);
    }
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would dump one
    if (chdir(cwd.c_str()) != 0) {
      _exit(127);
    }
    setenv("TMPDIR", tmpdir.c_str(), 1);
    // Standard input comes from a file: the prompt must still read the terminal.
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    std::vector<std::string> owned{velmoran_test::program_path().string()};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }

  int occurrences(const std::string& text) const {
    int count = 0;
    for (auto at = screen_.find(text); at != std::string::npos; at = screen_.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string screen_;
};

void write_document(const std::filesystem::path& path) {
  velmoran_test::EncryptOptions o;
  o.kdf = velmoran_test::TestKdf::Argon2id;
  o.password = "p\xC3\xA4ss word ";
  o.plaintext = "from the terminal";
  o.salt = velmoran_test::TestBytes(16, 0x42);
  velmoran_test::encrypt_document(o).write_to(path);
}

TEST(PasswordPrompt, ReadsTheTerminalWithoutEcho) {
  TempDir work;
  TempDir tmp;
  write_document(work / "doc.cry");
  PtyProgram program({"decrypt", "-i", "doc.cry"}, work.path(), tmp.path());
  program.read_until("Enter password: ");
  EXPECT_FALSE(program.echo_on());
  program.type("p\xC3\xA4ss word \r\n");
  const std::string screen = program.read_until("Successfully decrypted to: document.txt");
  EXPECT_EQ(program.wait_exit(), 0) << screen;
  EXPECT_EQ(screen.find("ss word"), std::string::npos) << "password echoed: " << screen;
  EXPECT_TRUE(program.echo_on());
  EXPECT_EQ(velmoran_test::read_file(work / "document.txt"), "from the terminal");
}

// `decrypt > log.txt`: the prompt still reaches the user, and the file gets
// the command's lines without it.
TEST(PasswordPrompt, GoesToTheTerminalWhenStandardOutputIsRedirected) {
  TempDir work;
  TempDir tmp;
  write_document(work / "doc.cry");
  PtyProgram program({"decrypt", "-i", "doc.cry", "-v"}, work.path(), tmp.path(), work / "log.txt");
  program.read_until("Enter password: ");
  EXPECT_FALSE(program.echo_on());
  program.type("p\xC3\xA4ss word \n");
  EXPECT_EQ(program.wait_exit(), 0);
  const std::string screen = program.read_to_end();
  EXPECT_EQ(screen, "Enter password: \r\n");  // the line end the user typed shows
  EXPECT_TRUE(program.echo_on());
  const std::string log = velmoran_test::read_file(work / "log.txt");
  EXPECT_EQ(log.find("Enter password"), std::string::npos) << log;
  EXPECT_NE(log.find("Reading file: doc.cry\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("Successfully decrypted to: document.txt\n")) << log;
  EXPECT_EQ(velmoran_test::read_file(work / "document.txt"), "from the terminal");
}

// The plaintext is never written to a terminal unless asked for with -f.
TEST(PasswordPrompt, PlaintextToATerminalNeedsForce) {
  TempDir work;
  TempDir tmp;
  write_document(work / "doc.cry");
  PtyProgram refused({"decrypt", "-i", "doc.cry", "-o", "-"}, work.path(), tmp.path());
  const std::string screen = refused.read_to_end();
  EXPECT_EQ(refused.wait_exit(), 1);
  EXPECT_NE(screen.find("Error: Standard output is a terminal"), std::string::npos) << screen;
  PtyProgram forced({"decrypt", "-i", "doc.cry", "-o", "-", "-f"}, work.path(), tmp.path());
  forced.read_until("Enter password: ");
  forced.type("p\xC3\xA4ss word \n");
  const std::string shown = forced.read_until("Successfully decrypted to standard output");
  EXPECT_EQ(forced.wait_exit(), 0);
  EXPECT_NE(shown.find("from the terminal"), std::string::npos) << shown;
  EXPECT_EQ(velmoran_test::listing(work.path()), std::vector<std::string>{"doc.cry"});
}

TEST(PasswordPrompt, InterruptRestoresTheTerminal) {
  TempDir work;
  TempDir tmp;
  write_document(work / "doc.cry");
  PtyProgram program({"decrypt", "-i", "doc.cry"}, work.path(), tmp.path());
  program.read_until("Enter password: ");
  EXPECT_FALSE(program.echo_on());
  program.type("half a pass");
  program.type("\x03");  // Ctrl-C
  EXPECT_EQ(program.wait_exit(), 128 + SIGINT);
  EXPECT_TRUE(program.echo_on());
  EXPECT_FALSE(std::filesystem::exists(work / "document.txt"));
}

TEST(PasswordPrompt, EndOfInputBeforeTheLineEndFails) {
  TempDir work;
  TempDir tmp;
  write_document(work / "doc.cry");
  PtyProgram program({"decrypt", "-i", "doc.cry"}, work.path(), tmp.path());
  program.read_until("Enter password: ");
  program.type("abc\x04\x04");  // Ctrl-D twice: end of input without a line end
  const std::string screen = program.read_until("Error: Failed to read password");
  EXPECT_EQ(program.wait_exit(), 1) << screen;
  EXPECT_TRUE(program.echo_on());
}

TEST(PasswordPrompt, SignalsThatEndTheProgramRestoreTheTerminal) {
  struct Row {
    const char* name;
    const char* keys;  // typed on the terminal, or nothing
    int signal;        // sent with kill() when no keys are given
  };
  const Row rows[] = {
      {"Ctrl-\\ (SIGQUIT)", "\x1c", SIGQUIT},
      {"SIGHUP", nullptr, SIGHUP},
      {"SIGTERM", nullptr, SIGTERM},
  };
  for (const auto& row : rows) {
    TempDir work;
    TempDir tmp;
    write_document(work / "doc.cry");
    PtyProgram program({"decrypt", "-i", "doc.cry"}, work.path(), tmp.path());
    program.read_until("Enter password: ");
    EXPECT_FALSE(program.echo_on()) << row.name;
    program.type("half a pass");
    if (row.keys != nullptr) {
      program.type(row.keys);
    } else {
      kill(program.job_pid(), row.signal);
    }
    EXPECT_EQ(program.wait_exit(), 128 + row.signal) << row.name;
    EXPECT_TRUE(program.echo_on()) << row.name;
    EXPECT_FALSE(std::filesystem::exists(work / "document.txt")) << row.name;
  }
}

TEST(PasswordPrompt, StopRestoresTheTerminalAndContinueAsksAgainWithoutEcho) {
  TempDir work;
  TempDir tmp;
  write_document(work / "doc.cry");
  PtyProgram program({"decrypt", "-i", "doc.cry"}, work.path(), tmp.path());
  program.read_until("Enter password: ");
  const pid_t job = program.job_pid();
  program.type("half a pass");
  program.type("\x1a");  // Ctrl-Z: the terminal drops the half-typed line
  ASSERT_TRUE(PtyProgram::wait_stopped(job));
  EXPECT_TRUE(program.echo_on()) << "stopped with echo off";

  kill(job, SIGCONT);
  program.read_until("Enter password: ", 2);
  EXPECT_FALSE(program.echo_on()) << "continued with echo on";
  program.type("p\xC3\xA4ss word \n");
  const std::string screen = program.read_until("Successfully decrypted to: document.txt");
  EXPECT_EQ(program.wait_exit(), 0) << screen;
  EXPECT_EQ(screen.find("ss word"), std::string::npos) << "password echoed: " << screen;
  EXPECT_TRUE(program.echo_on());
  EXPECT_EQ(velmoran_test::read_file(work / "document.txt"), "from the terminal");
}

}  // namespace

namespace {

TEST(ProgressLine, AppearsOnATerminalForLargeDocumentsOnly) {
  TempDir work;
  TempDir tmp;
  velmoran_test::EncryptOptions o;
  o.form = velmoran_test::DocForm::Streaming;
  o.file_name = "big.bin";
  o.salt = velmoran_test::TestBytes(16, 0x42);
  velmoran_test::write_large_streaming_document(work / "big.cry", o, 80ULL * 1048576);
  const std::vector<std::string> decrypt{"decrypt", "-i", "big.cry", "-p", "correct horse", "-f"};

  PtyProgram shown(decrypt, work.path(), tmp.path());
  const std::string screen = shown.read_until("Successfully decrypted to: big.bin");
  EXPECT_EQ(shown.wait_exit(), 0) << screen;
  EXPECT_NE(screen.find("\r\x1b[2KDecrypting: "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" of 80.0 MiB, "), std::string::npos) << screen;
  // The line is erased before the result is printed.
  EXPECT_NE(screen.find("\r\x1b[2KSuccessfully decrypted"), std::string::npos) << screen;

  auto quiet_args = decrypt;
  quiet_args.push_back("-q");
  PtyProgram quiet(quiet_args, work.path(), tmp.path());
  const std::string quiet_screen = quiet.read_until("Successfully decrypted to: big.bin");
  EXPECT_EQ(quiet.wait_exit(), 0) << quiet_screen;
  EXPECT_EQ(quiet_screen.find("Decrypting: "), std::string::npos) << quiet_screen;

  const auto piped = velmoran_test::run_cli(decrypt, work.path(), tmp.path());
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, "Successfully decrypted to: big.bin\n");
}

}  // namespace
