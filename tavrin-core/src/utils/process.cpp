#include "tavrin_core/utils/process.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/platform.hpp"

namespace tavrin_core::utils {

void hold_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // /dev/null opened against the stream's direction; open takes the lowest
    // free descriptor, which is `fd` since the ones below it are open.
    const int flags = (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY;
    const int opened = ::open("/dev/null", flags);
    if (opened != fd) {
      // Without /dev/null nothing can hold the place: stop before any file is opened.
      ::_exit(127);
    }
  }
}

void keep_secrets_out_of_dumps() {
  platform::keep_secrets_out_of_dumps();
}

std::filesystem::path executable_path(const char* argv0) {
  if (auto recorded = platform::executable_path(); !recorded.empty()) return recorded;
  if (argv0 == nullptr || std::string_view(argv0).find('/') == std::string_view::npos) return {};
  char resolved[PATH_MAX];
  if (::realpath(argv0, resolved) == nullptr) return {};
  return resolved;
}

}  // namespace tavrin_core::utils
