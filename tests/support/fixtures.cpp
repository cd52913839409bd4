/*
 * Gives tests scratch folders, whole-file reads and writes, and child processes whose output is
 * captured through pipes. The RunningProgram constructor forks, execs and feeds standard input;
 * the wait methods, send() and new_errors() then act on the live child, and finish() drains the
 * pipes, reaps the child and returns the result. ended_ records that the child was already reaped,
 * which keeps finish() and the destructor from waiting for its pid again. run_program does it all
 * in one step with a temporary RunningProgram.
 */
#include "support/fixtures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmoran_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = fs::temp_directory_path() /
                           ("velmoran-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // A name that already exists gives false, not an error, so a true result means this object
    // made the folder and may delete it later.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so removal works.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Both is_directory() and permissions() follow links, so without the symlink test a link could
    // change the mode of a folder outside path_. The bits are added before the iterator advances,
    // because advancing is what opens the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string read_file(const fs::path& path) {
  // Opening at the end makes tellg() give the file's size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return bytes;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2];
  // The copies dup2() makes lose O_CLOEXEC, while the originals close at exec. A write end of
  // in_pipe left open in the child would keep its own standard input from ever reaching end of
  // file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // A name given in `options.env` replaces the inherited value.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                      [&](const auto& pair) { return pair.first == name; });
    if (!replaced) env_storage.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    env_storage.push_back(name + "=" + value);
  }

  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // A new session has no controlling terminal. A freshly forked child leads no process group,
    // which setsid() requires.
    if (options.new_session) {
      setsid();
    }
    // The text wins when both a text and a file are given.
    if (options.stdin_text) {
      dup2(in_pipe[0], STDIN_FILENO);
    } else if (options.stdin_file) {
      const int file_fd = open(options.stdin_file->c_str(), O_RDONLY);
      dup2(file_fd, STDIN_FILENO);
    } else {
      const int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, STDIN_FILENO);
    }
    // With a file, nothing holds out_pipe's write end after exec, so finish() meets end of file at
    // once and `out` stays empty.
    if (options.stdout_file) {
      const int file_fd = open(options.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(file_fd, STDOUT_FILENO);
    } else {
      dup2(out_pipe[1], STDOUT_FILENO);
    }
    dup2(err_pipe[1], STDERR_FILENO);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) {
      _exit(127);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_storage) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // There is no PATH search here, so argv[0] must name the file itself. execve() returns only on
    // failure, and _exit() then skips the exit handlers and buffered output inherited from the
    // parent.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or finish() would wait for an end of file that can't
  // come.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (options.stdin_text) {
    const std::string& text = *options.stdin_text;
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = write(in_pipe[1], text.data() + written, text.size() - written);
      if (n <= 0) {
        break;
      }
      written += static_cast<std::size_t>(n);
    }
  }
  // Closing this end is what tells the child that its input is complete.
  close(in_pipe[1]);
}

RunningProgram::~RunningProgram() {
  if (!ended_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  for (const int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) close(fd);
  }
}

bool RunningProgram::wait_until_stopped() {
  if (ended_) return false;
  int status = 0;
  // WUNTRACED reports a stop as well as an end. A stop leaves the child unreaped; an end reaps it,
  // so the status is kept for finish().
  while (waitpid(pid_, &status, WUNTRACED) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (WIFSTOPPED(status)) return true;
  ended_ = true;
  status_ = status;
  return false;
}

bool RunningProgram::wait_until_in_system_call(long number) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
  while (!ended_ && std::chrono::steady_clock::now() < give_up) {
    std::ifstream file(path);
    if (!file) return false;  // gone
    long current = -1;
    // A failed extraction stores 0 in `current`, so the stream must be tested first or a running
    // program would match call number 0.
    if (file >> current && current == number) return true;  // else "running", or another call
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void RunningProgram::send(int signal_number) {
  kill(pid_, signal_number);
}

std::string RunningProgram::new_errors() {
  std::string text;
  std::array<char, 65536> buffer{};
  for (;;) {
    // The zero timeout keeps read() from blocking on an empty pipe.
    pollfd ready{err_fd_, POLLIN, 0};
    if (err_fd_ < 0 || poll(&ready, 1, 0) <= 0 || (ready.revents & POLLIN) == 0) break;
    const ssize_t n = read(err_fd_, buffer.data(), buffer.size());
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  err_read_ += text;
  return text;
}

RunResult RunningProgram::finish() {
  RunResult result;
  result.err = std::move(err_read_);
  std::array<pollfd, 2> fds{{{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}}};
  int open_fds = 2;
  std::array<char, 65536> buffer{};
  // Both pipes are drained together, and before waitpid(), because a child blocked on a full pipe
  // would never end.
  while (open_fds > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
        const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
        if (n <= 0) {
          close(fds[i].fd);
          // poll() skips entries with a negative descriptor.
          fds[i].fd = -1;
          --open_fds;
        } else {
          (i == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
        }
      }
    }
  }
  // The loop closed these numbers and the system may reuse them, so the destructor must not close
  // them again.
  out_fd_ = -1;
  err_fd_ = -1;
  if (!ended_) {
    waitpid(pid_, &status_, 0);
    ended_ = true;
  }
  // Exit status 3 gives 3; death by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  return result;
}

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  return RunningProgram(argv, options).finish();
}

std::vector<std::pair<std::string, std::string>> fault_environment(
    std::vector<std::pair<std::string, std::string>> settings) {
  std::string asan_options = "verify_asan_link_order=0";
  // RunningProgram replaces inherited variables by name, so the inherited options are merged here
  // or they would be lost: "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0". The
  // added option stops AddressSanitizer from objecting to a library loaded ahead of its runtime.
  if (const char* inherited = std::getenv("ASAN_OPTIONS")) {
    asan_options = std::string(inherited) + ":" + asan_options;
  }
  settings.emplace_back("LD_PRELOAD", VELMORAN_FAULTS_LIBRARY);
  settings.emplace_back("ASAN_OPTIONS", asan_options);
  return settings;
}

fs::path program_path() {
  return VELMORAN_BINARY;
}
fs::path testdata_dir() {
  return VELMORAN_TESTDATA_DIR;
}
fs::path source_dir() {
  return VELMORAN_SOURCE_DIR;
}

}  // namespace velmoran_test
