/*
 * Walks from an open root directory to the place of a new file, opening one path component per
 * step relative to the descriptor before it. O_NOFOLLOW guards only the last component of a path,
 * so each name passed in must be a single component.
 */
#include "zip/output_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin_core::zip::detail {

namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

Result<UniqueFd> open_directory(const std::string& root) {
  const int fd = ::open(root.c_str(), directory_flags);
  if (fd < 0) {
    return std::unexpected(TavrinError::from_errno(errno));
  }
  return UniqueFd(fd);
}

Result<UniqueFd> open_parent_beneath(int root_fd, std::span<const std::string> directories) {
  // A duplicate gives the walk a descriptor of its own to replace, while root_fd stays with the
  // caller.
  const int copy = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return std::unexpected(TavrinError::from_errno(errno));
  }
  UniqueFd current(copy);
  for (const std::string& name : directories) {
    // An existing name is accepted here; the openat below then refuses it unless it is a real
    // directory.
    if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(TavrinError::from_errno(errno));
    }
    const int next = ::openat(current.get(), name.c_str(), directory_flags);
    if (next < 0) {
      return std::unexpected(TavrinError::from_errno(errno));
    }
    current = UniqueFd(next);
  }
  return current;
}

Result<UniqueFd> create_file_beneath(int parent_fd, const std::string& name) {
  const int fd =
      ::openat(parent_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(TavrinError::from_errno(errno));
  }
  return UniqueFd(fd);
}

}  // namespace tavrin_core::zip::detail
