#include "zip/source.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tavrin_core::zip::detail {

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

Result<void> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(TavrinError::from_errno(errno));
    }
    if (n == 0) {
      return std::unexpected(TavrinError::unexpected_eof());
    }
    done += static_cast<std::size_t>(n);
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

RangeSource::RangeSource(int fd, std::uint64_t offset, std::uint64_t length)
    : fd_(fd),
      file_offset_(offset),
      file_left_(length),
      buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer_size_bytes))) {}

Result<std::span<const std::uint8_t>> RangeSource::peek() {
  if (pos_ == end_ && file_left_ > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, buffer_.size()));
    TAVRIN_TRY(read_exact_at(fd_, file_offset_, std::span(buffer_).first(want)));
    file_offset_ += want;
    file_left_ -= want;
    pos_ = 0;
    end_ = want;
  }
  return std::span<const std::uint8_t>(buffer_.data() + pos_, end_ - pos_);
}

void RangeSource::consume(std::size_t count) {
  pos_ += std::min(count, end_ - pos_);
}

}  // namespace tavrin_core::zip::detail
