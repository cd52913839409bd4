// Any other POSIX system: the portable forms. A no-replace rename is left to
// the caller's hard-link fallback, every file starts with a hidden name, and
// the executable's path comes from argv[0].
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/platform.hpp"

namespace tavrin_core::platform {

namespace {

// strerror_r comes in two forms: the XSI one fills the buffer and returns 0;
// the GNU one (glibc whenever _GNU_SOURCE is defined, as g++ does) returns
// the text, which may or may not be in the buffer.
[[maybe_unused]] std::string strerror_text(int result, const char* buffer, int error_number) {
  return result == 0 ? std::string(buffer) : "Unknown error " + std::to_string(error_number);
}
[[maybe_unused]] std::string strerror_text(const char* text, const char* /*buffer*/,
                                           int /*error_number*/) {
  return text;
}

}  // namespace

std::string error_text(int error_number) {
  char buffer[256] = {};
  return strerror_text(strerror_r(error_number, buffer, sizeof buffer), buffer, error_number);
}

int rename_no_replace(int, const char*, int, const char*) {
  return ENOSYS;
}

void widen_pipe(int) {}

int open_unnamed_file(int, mode_t) {
  errno = ENOSYS;
  return -1;
}

int link_unnamed_file(int, int, const char*) {
  return ENOSYS;
}

mode_t file_creation_mask() {
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

void start_writeback(int, off_t, off_t) {}

void drop_written_pages(int, off_t, off_t) {}

void keep_secrets_out_of_dumps() {
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

// Whole seconds: the one time field every POSIX system has.
std::int64_t modification_time_ns(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtime) * 1'000'000'000;
}

std::string folder_path([[maybe_unused]] int fd) {
#ifdef F_GETPATH
  char buffer[PATH_MAX];
  if (::fcntl(fd, F_GETPATH, buffer) == 0 && buffer[0] == '/') return buffer;
#endif
  return {};
}

std::string executable_path() {
  return {};
}

}  // namespace tavrin_core::platform
