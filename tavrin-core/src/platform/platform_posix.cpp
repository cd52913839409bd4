// Any other POSIX system: the portable forms. A no-replace rename is left to
// the caller's hard-link fallback, and every file starts with a hidden name.
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/platform.hpp"

namespace tavrin_core::platform {

std::string error_text(int error_number) {
  char buffer[256] = {};
  // The XSI strerror_r fills the buffer and returns 0.
  if (strerror_r(error_number, buffer, sizeof buffer) != 0) {
    return "Unknown error " + std::to_string(error_number);
  }
  return buffer;
}

int rename_no_replace(int, const char*, int, const char*) {
  return ENOSYS;
}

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

}  // namespace tavrin_core::platform
