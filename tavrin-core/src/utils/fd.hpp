// File descriptors for the core's own file access: an owner that closes,
// and reads and writes that retry interrupted and short calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "tavrin_core/utils/errors.hpp"

namespace tavrin_core::utils::detail {

// Owns a file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now and reports a failure of close (a late write error). Io.
  Result<void> close();

 private:
  int fd_ = -1;
};

// Opens `path` (following symbolic links) for reading, and only when it is a
// regular file: a FIFO, socket, device or directory is refused at once, never
// waited on. Io: the system's error, "Is a directory (os error 21)" for a
// directory, "not a regular file" for the other kinds.
Result<UniqueFd> open_regular_for_reading(const std::filesystem::path& path);

// Reads exactly bytes.size() bytes at `offset`. Io; a short file gives
// "failed to fill whole buffer".
Result<void> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes);

// Writes all of `bytes`, retrying short writes. Io.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// One read of at most bytes.size() bytes (0 at the end of the file). Io.
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> bytes);

// Reads until `bytes` is full or the file ends; returns the count. Io.
Result<std::size_t> read_up_to(int fd, std::span<std::uint8_t> bytes);

}  // namespace tavrin_core::utils::detail
