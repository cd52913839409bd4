// The bounded byte source that feeds every decoder: the
// compressed bytes of one entry, read from the archive through a fixed buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tavrin_core/utils/errors.hpp"
#include "utils/fd.hpp"

namespace tavrin_core::zip::detail {

using utils::UniqueFd;
using utils::detail::read_exact_at;
using utils::detail::write_all;

// The bytes [offset, offset + length) of a file, delivered in buffer-sized pieces.
class RangeSource {
 public:
  static constexpr std::size_t buffer_size_bytes = 128 * 1024;

  RangeSource(int fd, std::uint64_t offset, std::uint64_t length);

  // The buffered bytes not yet consumed, refilled from the file when none are
  // left; empty only at the end of the range. Io.
  Result<std::span<const std::uint8_t>> peek();
  void consume(std::size_t count);
  // Moves the next bytes into `out`: the buffered ones, or, when none are
  // buffered and `out` is larger than the buffer, straight from the file. 0
  // only at the end of the range. Io.
  Result<std::size_t> read_into(std::span<std::uint8_t> out);
  // Bytes of the range not yet consumed.
  [[nodiscard]] std::uint64_t remaining() const { return file_left_ + (end_ - pos_); }

 private:
  int fd_;
  std::uint64_t file_offset_;
  std::uint64_t file_left_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tavrin_core::zip::detail
