#include "cli/password_prompt.hpp"

#include <fcntl.h>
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

// The terminal to restore if a signal ends the process while echo is off.
std::atomic<int> g_tty_fd{-1};
termios g_saved_termios{};
struct sigaction g_previous_int {};
struct sigaction g_previous_term {};

extern "C" void restore_and_reraise(int signal_number) {
  const int fd = g_tty_fd.load();
  if (fd >= 0) {
    ::tcsetattr(fd, TCSANOW, &g_saved_termios);
    // The user's line end was never echoed: move to a fresh line.
    const char newline = '\n';
    [[maybe_unused]] const auto written = ::write(fd, &newline, 1);
  }
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
  ::raise(signal_number);
}

class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  std::expected<void, TavrinError> engage() {
    if (::tcgetattr(fd_, &g_saved_termios) != 0) {
      return std::unexpected(TavrinError::from_errno(errno));
    }
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    g_tty_fd.store(fd_);
    ::sigaction(SIGINT, &action, &g_previous_int);
    ::sigaction(SIGTERM, &action, &g_previous_term);
    installed_ = true;

    termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the line end the user types still shows
    if (::tcsetattr(fd_, TCSANOW, &quiet) != 0) {
      return std::unexpected(TavrinError::from_errno(errno));
    }
    return {};
  }

  ~EchoOff() {
    if (installed_) {
      ::tcsetattr(fd_, TCSANOW, &g_saved_termios);
      g_tty_fd.store(-1);
      ::sigaction(SIGINT, &g_previous_int, nullptr);
      ::sigaction(SIGTERM, &g_previous_term, nullptr);
    }
  }

 private:
  int fd_;
  bool installed_ = false;
};

}  // namespace

std::expected<std::string, PromptError> prompt_password(std::string_view prompt) {
  using Stage = PromptError::Stage;
  const auto show_prompt = [&]() -> std::expected<void, PromptError> {
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    if (std::fflush(stdout) != 0) {
      return std::unexpected(PromptError{Stage::Flush, TavrinError::from_errno(errno)});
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
    EchoOff echo_off(fd);
    if (auto engaged = echo_off.engage(); !engaged) {
      result = std::unexpected(PromptError{Stage::Read, engaged.error()});
    } else if (auto shown = show_prompt(); !shown) {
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

std::expected<std::string, PasswordFileError> read_password_file(const std::string& path) {
  const bool standard_input = path == "-";
  const auto failure = [&](tavrin_core::TavrinError cause) {
    return std::unexpected(PasswordFileError{standard_input
                                                 ? "Failed to read password from standard input"
                                                 : "Failed to read password file: " + path,
                                             std::move(cause)});
  };
  const int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return failure(TavrinError::from_errno(errno));
  }
  // Growing the line reallocates; the wiping allocator clears every old buffer.
  tavrin_core::utils::SecretBytes line;
  std::array<char, 4096> chunk{};
  bool got_bytes = false;
  bool line_end = false;
  int read_error = 0;
  while (!line_end) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) {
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
  std::string password;
  password.reserve(line.size() +
                   64);  // on the heap (no short-string buffer), so moves never copy it
  password.assign(line.begin(), line.end());
  return password;
}

}  // namespace velmoran_access::cli
