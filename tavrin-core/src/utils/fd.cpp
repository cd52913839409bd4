#include "utils/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavrin_core::utils {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int UniqueFd::release() {
  return std::exchange(fd_, -1);
}

Result<void> UniqueFd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(TavrinError::from_errno(errno));
  }
  return {};
}

namespace detail {

Result<void> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes) {
  const std::size_t got = TAVRIN_TRY(read_up_to_at(fd, offset, bytes));
  if (got < bytes.size()) {
    return std::unexpected(TavrinError::unexpected_eof());
  }
  return {};
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(TavrinError::from_errno(errno));
    }
    if (n == 0) {
      return std::unexpected(TavrinError::io("failed to write whole buffer"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::read(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(TavrinError::from_errno(errno));
    }
  }
}

Result<std::size_t> read_up_to(int fd, std::span<std::uint8_t> bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    const std::size_t n = TAVRIN_TRY(read_some(fd, bytes.subspan(got)));
    if (n == 0) {
      break;
    }
    got += n;
  }
  return got;
}

Result<std::size_t> read_up_to_at(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(TavrinError::from_errno(errno));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace detail

}  // namespace tavrin_core::utils
