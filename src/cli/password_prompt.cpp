#include "cli/password_prompt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "tavrin_core/utils/bytes.hpp"

namespace velmoran_access::cli {

namespace {

using tavrin_core::TavrinError;

// While echo is off, signals that end or stop the process must hand the
// terminal back as the user had it; the handlers find it here.
std::atomic<int> g_tty_fd{-1};
termios g_saved_termios{};
termios g_quiet_termios{};
std::string_view g_prompt;

// Signals that end the process by default: restore, then end as the signal would.
constexpr std::array ending_signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Ctrl-Z stops the process with the terminal restored; once continued, echo goes off again.
constexpr std::array job_signals{SIGTSTP, SIGCONT};
constexpr std::size_t handled_count = ending_signals.size() + job_signals.size();
std::array<struct sigaction, handled_count> g_previous{};

template <typename F>
void for_each_handled(F f) {
  std::size_t i = 0;
  for (const int s : ending_signals) {
    f(s, g_previous[i++]);
  }
  for (const int s : job_signals) {
    f(s, g_previous[i++]);
  }
}

void restore_previous_actions() {
  for_each_handled(
      [](int s, const struct sigaction& previous) { ::sigaction(s, &previous, nullptr); });
}

// Switches echo off again, but only while the process owns the terminal: a
// background process changing it would be stopped (SIGTTOU) for doing so.
bool quiet_again(int fd) {
  return ::tcgetpgrp(fd) == ::getpgrp() && ::tcsetattr(fd, TCSANOW, &g_quiet_termios) == 0;
}

extern "C" void restore_and_reraise(int signal_number) {
  const int fd = g_tty_fd.load();
  if (fd >= 0) {
    ::tcsetattr(fd, TCSANOW, &g_saved_termios);
    // The user's line end was never echoed: move to a fresh line.
    const char newline = '\n';
    [[maybe_unused]] const auto written = ::write(fd, &newline, 1);
  }
  restore_previous_actions();
  ::raise(signal_number);  // blocked until this handler returns, then acts as before
}

void install_handlers();

extern "C" void restore_and_stop(int /*signal_number*/) {
  const int saved_errno = errno;
  const int fd = g_tty_fd.load();
  if (fd >= 0) {
    ::tcsetattr(fd, TCSANOW, &g_saved_termios);
  }
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTSTP, &stop, nullptr);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  ::raise(SIGTSTP);  // stops here until SIGCONT (the kernel drops it without a shell to resume us)
  ::sigprocmask(SIG_BLOCK, &tstp, nullptr);
  install_handlers();
  if (fd >= 0) {
    quiet_again(fd);
  }
  errno = saved_errno;
}

extern "C" void quiet_on_continue(int /*signal_number*/) {
  const int saved_errno = errno;
  const int fd = g_tty_fd.load();
  // Ctrl-Z flushed what was typed so far: ask again.
  if (fd >= 0 && quiet_again(fd)) {
    [[maybe_unused]] const auto written = ::write(fd, g_prompt.data(), g_prompt.size());
  }
  errno = saved_errno;
}

void install_handlers() {
  struct sigaction ending {};
  ending.sa_handler = restore_and_reraise;
  struct sigaction job {};
  for (struct sigaction* action : {&ending, &job}) {
    // One handler at a time: none of them runs inside another.
    sigemptyset(&action->sa_mask);
    for_each_handled([action](int s, const struct sigaction&) { sigaddset(&action->sa_mask, s); });
  }
  job.sa_handler = restore_and_stop;
  struct sigaction resume = job;
  resume.sa_handler = quiet_on_continue;
  // A signal the process was started ignoring (a background job's SIGINT) stays ignored.
  for_each_handled([&](int s, const struct sigaction& previous) {
    if (previous.sa_handler != SIG_IGN) {
      ::sigaction(s, s == SIGTSTP ? &job : s == SIGCONT ? &resume : &ending, nullptr);
    }
  });
}

class EchoOff {
 public:
  EchoOff(int fd, std::string_view prompt) : fd_(fd), prompt_(prompt) {}
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  std::expected<void, TavrinError> engage() {
    if (::tcgetattr(fd_, &g_saved_termios) != 0) {
      return std::unexpected(TavrinError::from_errno(errno));
    }
    g_quiet_termios = g_saved_termios;
    g_quiet_termios.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_quiet_termios.c_lflag |= ECHONL;  // the line end the user types still shows
    g_prompt = prompt_;
    for_each_handled([](int s, struct sigaction& previous) { ::sigaction(s, nullptr, &previous); });
    g_tty_fd.store(fd_);
    install_handlers();
    installed_ = true;

    if (::tcsetattr(fd_, TCSANOW, &g_quiet_termios) != 0) {
      return std::unexpected(TavrinError::from_errno(errno));
    }
    return {};
  }

  ~EchoOff() {
    if (installed_) {
      // Handlers see no terminal from here on, so none can switch echo off again.
      g_tty_fd.store(-1);
      restore_previous_actions();
      ::tcsetattr(fd_, TCSANOW, &g_saved_termios);
    }
  }

 private:
  int fd_;
  std::string_view prompt_;
  bool installed_ = false;
};

}  // namespace

std::expected<std::string, PromptError> prompt_password(std::string_view prompt,
                                                        std::FILE* messages) {
  using Stage = PromptError::Stage;
  const auto show_prompt = [&]() -> std::expected<void, PromptError> {
    std::fwrite(prompt.data(), 1, prompt.size(), messages);
    if (std::fflush(messages) != 0) {
      return std::unexpected(PromptError{Stage::Flush, TavrinError::from_errno(errno)});
    }
    return {};
  };
  // Messages redirected to a file or a pipe: the prompt goes to the terminal itself.
  const auto show_prompt_on = [&](int tty) -> std::expected<void, PromptError> {
    if (::isatty(::fileno(messages)) != 0) {
      return show_prompt();
    }
    for (std::string_view rest = prompt; !rest.empty();) {
      const ssize_t n = ::write(tty, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(PromptError{Stage::Read, TavrinError::from_errno(errno)});
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };

  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int open_error = errno;
    if (auto shown = show_prompt(); !shown) {
      return std::unexpected(shown.error());
    }
    return std::unexpected(PromptError{Stage::Read, TavrinError::from_errno(open_error)});
  }
  std::string line;
  line.reserve(1024);  // keep the password in one buffer, so wiping it reaches every byte
  std::expected<std::string, PromptError> result =
      std::unexpected(PromptError{Stage::Read, TavrinError::unexpected_eof()});
  {
    EchoOff echo_off(fd, prompt);
    if (auto engaged = echo_off.engage(); !engaged) {
      result = std::unexpected(PromptError{Stage::Read, engaged.error()});
    } else if (auto shown = show_prompt_on(fd); !shown) {
      result = std::unexpected(shown.error());
    } else {
      for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n < 0) {
          result = std::unexpected(PromptError{Stage::Read, TavrinError::from_errno(errno)});
          break;
        }
        if (n == 0) {
          break;  // end of input before a line end
        }
        if (c == '\n') {
          if (!line.empty() && line.back() == '\r') {
            line.pop_back();
          }
          result = line;
          break;
        }
        line.push_back(c);
      }
    }
  }
  tavrin_core::utils::secure_wipe(line.data(), line.size());
  ::close(fd);
  return result;
}

}  // namespace velmoran_access::cli

namespace velmoran_access::cli {

bool wait_readable(int fd, const std::atomic<bool>* stop) {
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (const int s : ending_signals) sigaddset(&blocked, s);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  bool ready = false;
  while (stop == nullptr || !stop->load(std::memory_order_relaxed)) {
    pollfd wanted{fd, POLLIN, 0};
    const int n = ::ppoll(&wanted, 1, nullptr, &previous);
    if (n > 0 || (n < 0 && errno != EINTR)) {
      ready = true;  // the read that follows reports what there is
      break;
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ready;
}

std::expected<std::string, PasswordFileError> read_password_file(const std::string& path,
                                                                 const std::atomic<bool>* stop) {
  const bool standard_input = path == "-";
  const auto failure = [&](tavrin_core::TavrinError cause) {
    return std::unexpected(PasswordFileError{standard_input
                                                 ? "Failed to read password from standard input"
                                                 : "Failed to read password file: " + path,
                                             std::move(cause)});
  };
  // Opening a FIFO waits for a writer unless it is non-blocking; the wait
  // happens below, where a signal can end it.
  const int fd = standard_input
                     ? STDIN_FILENO
                     : ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return failure(TavrinError::from_errno(errno));
  }
  // Growing the line reallocates; the wiping allocator clears every old buffer.
  tavrin_core::utils::SecretBytes line;
  std::array<char, 4096> chunk{};
  bool got_bytes = false;
  bool line_end = false;
  bool stopped = false;
  int read_error = 0;
  // A carriage return may follow the longest line allowed.
  while (!line_end && line.size() <= max_password_bytes + 1) {
    if (!wait_readable(fd, stop)) {
      stopped = true;
      break;
    }
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n < 0) {
      read_error = errno;
      break;
    }
    if (n == 0) {
      break;
    }
    got_bytes = true;
    const auto* begin = chunk.data();
    const auto* end = begin + n;
    const auto* newline = std::find(begin, end, '\n');
    line_end = newline != end;
    line.insert(line.end(), begin, newline);
  }
  tavrin_core::utils::secure_wipe(chunk.data(), chunk.size());
  if (!standard_input) {
    ::close(fd);
  }
  if (stopped) {
    return std::unexpected(PasswordFileError{"Interrupted", TavrinError::io("cancelled")});
  }
  if (read_error != 0) {
    return failure(TavrinError::from_errno(read_error));
  }
  if (!got_bytes) {
    return std::unexpected(PasswordFileError{
        standard_input ? "No password on standard input" : "Password file is empty: " + path,
        TavrinError::unexpected_eof()});
  }
  if (line_end && !line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (line.size() > max_password_bytes) {
    return std::unexpected(PasswordFileError{
        standard_input ? "Password on standard input is too long (the limit is 64 KiB)"
                       : "Password file is too long (the limit is 64 KiB): " + path,
        TavrinError::io("line longer than 64 KiB")});
  }
  std::string password;
  password.reserve(line.size() +
                   64);  // on the heap (no short-string buffer), so moves never copy it
  password.assign(line.begin(), line.end());
  return password;
}

}  // namespace velmoran_access::cli
