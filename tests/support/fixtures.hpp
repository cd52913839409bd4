// Helpers shared by the tests: scratch folders, whole-file reads and writes,
// and running the real program with its output captured.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran_test {

// True when the core is built on its portable platform file: the output is
// then written under a hidden name and never as an unnamed file.
inline constexpr bool portable_platform = VELMORAN_PORTABLE_PLATFORM;
// Built with a sanitizer: its runtime owns the allocator and needs
// descriptors of its own for some checks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> stdin_text;                 // nothing: stdin is /dev/null
  std::optional<std::filesystem::path> stdin_file;       // opened for reading instead
  std::optional<std::filesystem::path> stdout_file;      // opened for writing (created or
                                                         // truncated); `out` stays empty
  std::vector<std::pair<std::string, std::string>> env;  // added to the environment
  bool new_session = true;                               // detach from the controlling terminal
};

// Runs `argv` (argv[0] is the program path) and waits for it.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// A program started and not yet waited for, for tests that hold it at a known
// point (see fault_environment) and signal it there. Killed if still running
// when destroyed.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Waits until the program has stopped itself; false when it ended instead.
  bool wait_until_stopped();
  // Waits until the program sits in the system call `number` (see
  // /proc/PID/syscall); false when it ended or a deadline of minutes passed.
  bool wait_until_in_system_call(long number);
  void send(int signal_number);
  // What the program wrote to standard error since the last call, without
  // waiting for more (finish() still returns all of it).
  std::string new_errors();
  // Collects the output and waits for the end.
  RunResult finish();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = 0;
  bool ended_ = false;
  std::string err_read_;  // standard error read by new_errors()
};

// An environment that preloads the fault-injection library (tests/faults)
// with the given VELMORAN_FAULT_* settings: one family of calls fails, or the
// process stops itself, at its N-th call.
std::vector<std::pair<std::string, std::string>> fault_environment(
    std::vector<std::pair<std::string, std::string>> settings);

// The path of the velmoran-access binary under test.
std::filesystem::path program_path();
// tests/data: the known-answer vectors the tests read, with their licences.
std::filesystem::path testdata_dir();
// The repository's root folder.
std::filesystem::path source_dir();

}  // namespace velmoran_test
