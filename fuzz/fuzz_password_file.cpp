// Arbitrary bytes as a password file: the reader returns the first line
// without its line end (LF or CRLF), at most 64 KiB of it, or an error.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/password_prompt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("fuzz-password", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const auto password = velmoran_access::cli::read_password_file(path);
  ::close(fd);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto newline = text.find('\n');
  std::string_view line = text.substr(0, newline);
  if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  if (size == 0 || line.size() > velmoran_access::cli::max_password_bytes) {
    if (password) __builtin_trap();  // nothing to read, or too long: an error
  } else if (!password || *password != line) {
    __builtin_trap();
  }
  return 0;
}
