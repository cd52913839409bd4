#include "tavrin_core/utils/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include "tavrin_core/utils/utf8.hpp"

namespace tavrin_core::utils {

namespace fs = std::filesystem;

std::string lowercase_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return {};
  }
  std::string extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) {
    return {};
  }
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return extension;
}

std::expected<PendingFile, int> PendingFile::create_in(const fs::path& dir) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, ".velmoran-access-%08x%08x.part", random(), random());
    auto path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return PendingFile(std::move(path), fd);
    }
    if (errno != EEXIST) {
      return std::unexpected(errno);
    }
  }
  return std::unexpected(EEXIST);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      published_(std::exchange(other.published_, true)) {}

PendingFile::~PendingFile() {
  (void)close_fd();
  if (!published_) {
    ::unlink(path_.c_str());
  }
}

std::expected<void, int> PendingFile::write_all(ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, int> PendingFile::close_fd() {
  if (fd_ < 0) {
    return {};
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(errno);
  }
  return {};
}

std::expected<void, int> PendingFile::finish() {
  if (fd_ < 0) {
    // Written by someone else through the path: reopen to flush.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      return std::unexpected(errno);
    }
  }
  const int sync_error = ::fsync(fd_) == 0 ? 0 : errno;
  auto closed = close_fd();
  if (sync_error != 0) {
    return std::unexpected(sync_error);
  }
  return closed;
}

std::expected<void, int> PendingFile::publish_without_replacing(const fs::path& target) {
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    published_ = true;
    return {};
  }
  int error = errno;
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) {
    return std::unexpected(error);
  }
  // File systems without an atomic no-replace rename: a hard link fails on a taken name.
  if (::link(path_.c_str(), target.c_str()) == 0) {
    ::unlink(path_.c_str());
    published_ = true;
    return {};
  }
  error = errno;
  if (error != EPERM && error != ENOTSUP && error != EMLINK) {
    return std::unexpected(error);
  }
  // No hard links either: claim the name exclusively, then move onto our own claim.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(errno);
  }
  ::close(fd);
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    error = errno;
    ::unlink(target.c_str());
    return std::unexpected(error);
  }
  published_ = true;
  return {};
}

std::expected<void, int> PendingFile::publish_replacing(const fs::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return std::unexpected(errno);
  }
  published_ = true;
  return {};
}

}  // namespace tavrin_core::utils
