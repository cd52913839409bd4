/*
 * Delivers one byte range of a file, either as a view into an internal buffer or copied out. A
 * refill happens only once the buffer is drained, and a view from peek shows the same bytes again
 * until consume moves past them.
 */
#include "zip/source.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrin_core::zip::detail {

RangeSource::RangeSource(int fd, std::uint64_t offset, std::uint64_t length)
    : fd_(fd),
      file_offset_(offset),
      file_left_(length),
      buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer_size_bytes))) {}

Result<std::span<const std::uint8_t>> RangeSource::peek() {
  if (pos_ == end_ && file_left_ > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, buffer_.size()));
    // The counters move only after a successful read.
    TAVRIN_TRY(read_exact_at(fd_, file_offset_, std::span(buffer_).first(want)));
    file_offset_ += want;
    file_left_ -= want;
    pos_ = 0;
    end_ = want;
  }
  return std::span<const std::uint8_t>(buffer_.data() + pos_, end_ - pos_);
}

Result<std::size_t> RangeSource::read_into(std::span<std::uint8_t> out) {
  // Skipping the buffer is right only while it is empty, since buffered bytes come earlier in the
  // range.
  if (pos_ == end_ && out.size() >= buffer_.size() && file_left_ > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, out.size()));
    TAVRIN_TRY(read_exact_at(fd_, file_offset_, out.first(want)));
    file_offset_ += want;
    file_left_ -= want;
    return want;
  }
  const auto bytes = TAVRIN_TRY(peek());
  const std::size_t count = std::min(bytes.size(), out.size());
  if (count == 0) return 0;  // the end of the range (an empty one has no buffer)
  std::memcpy(out.data(), bytes.data(), count);
  consume(count);
  return count;
}

void RangeSource::consume(std::size_t count) {
  // Clamped, so pos_ cannot pass end_ and remaining() cannot wrap.
  pos_ += std::min(count, end_ - pos_);
}

}  // namespace tavrin_core::zip::detail
