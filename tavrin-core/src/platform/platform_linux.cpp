// Linux: unnamed files (O_TMPFILE), renameat2 without replacement,
// sync_file_range, and /proc/self/exe for the executable's path.
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/platform.hpp"

namespace tavrin_core::platform {

std::string error_text(int error_number) {
  char buffer[256] = {};
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : "Unknown error " + std::to_string(error_number);
}

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  const int error = errno;
  return (error == EINVAL || error == ENOTSUP) ? ENOSYS : error;
}

void widen_pipe(int fd) {
  // Up to what an unprivileged process may ask for by default; less is kept as it is.
  constexpr int wanted = 1 << 20;
  if (::fcntl(fd, F_GETPIPE_SZ) < wanted) (void)::fcntl(fd, F_SETPIPE_SZ, wanted);
}

int open_unnamed_file(int dir_fd, mode_t mode) {
  // Publishing needs the descriptor's /proc path (see link_unnamed_file).
  if (::access("/proc/self/fd", X_OK) != 0) {
    errno = ENOSYS;
    return -1;
  }
  const int fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    errno = ENOSYS;  // the kernel or the file system has no unnamed files
  }
  return fd;
}

int link_unnamed_file(int fd, int dir_fd, const char* name) {
  // Linking by descriptor needs a privilege that ordinary users lack; the
  // /proc path of the descriptor works for every owner of the file.
  if (::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) {
    return 0;
  }
  if (errno != ENOENT && errno != EPERM) {
    return errno;
  }
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc_path.c_str(), dir_fd, name, AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  return errno;
}

mode_t file_creation_mask() {
  // Setting the mask to read it would race with other threads creating files.
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

void start_writeback(int fd, off_t offset, off_t length) {
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

void drop_written_pages(int fd, off_t offset, off_t length) {
  (void)::sync_file_range(
      fd, offset, length,
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  (void)::posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED);
}

void keep_secrets_out_of_dumps() {
  // No core file may be written. The process stays "dumpable" on purpose: a
  // non-dumpable process loses access to its own /proc/self/fd, which
  // publishing an unnamed output file needs.
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

std::int64_t modification_time_ns(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

std::string folder_path(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer || buffer[0] != '/') {
    return {};
  }
  std::string path(buffer, static_cast<std::size_t>(length));
  if (path.ends_with(" (deleted)")) return {};
  return path;
}

std::string executable_path() {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace tavrin_core::platform
