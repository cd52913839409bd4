// Reads and writes on the core's own file descriptors that retry interrupted
// and short calls. The descriptors' owner is the public `utils::UniqueFd`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "tavrin_core/utils/errors.hpp"
#include "tavrin_core/utils/files.hpp"

namespace tavrin_core::utils::detail {

// Reads exactly bytes.size() bytes at `offset`. Io; a short file gives
// "failed to fill whole buffer".
Result<void> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes);

// Writes all of `bytes`, retrying short writes. Io.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// One read of at most bytes.size() bytes (0 at the end of the file). Io.
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> bytes);

// Reads until `bytes` is full or the file ends; returns the count. Io.
Result<std::size_t> read_up_to(int fd, std::span<std::uint8_t> bytes);

// The same with pread from `offset`, leaving the file position alone. Io.
Result<std::size_t> read_up_to_at(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes);

}  // namespace tavrin_core::utils::detail
