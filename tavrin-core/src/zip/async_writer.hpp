// Writes to a file on a second thread while the caller decompresses the next
// piece, so that extracting a large entry costs about as much as decompressing
// it. A fixed set of buffers rotates between the two threads; the writer
// thread also computes the CRC-32 of what it writes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "tavrin_core/utils/errors.hpp"

namespace tavrin_core::zip::detail {

class AsyncFileWriter {
 public:
  AsyncFileWriter(int fd, std::size_t buffer_bytes, std::size_t buffer_count);
  AsyncFileWriter(const AsyncFileWriter&) = delete;
  AsyncFileWriter& operator=(const AsyncFileWriter&) = delete;
  ~AsyncFileWriter();

  // A free buffer to fill; waits until one is free. Hand it back with submit or release.
  std::size_t acquire();
  [[nodiscard]] std::span<std::uint8_t> buffer(std::size_t index) { return buffers_[index]; }
  // Queues the first `count` bytes of buffer `index` for writing. Io: an
  // earlier write failed.
  Result<void> submit(std::size_t index, std::size_t count);
  void release(std::size_t index);
  // Waits for every queued write. Io: a write failed.
  Result<void> finish();
  // CRC-32 of everything submitted; valid after finish().
  [[nodiscard]] std::uint32_t crc32() const { return crc32_; }

 private:
  void run();

  int fd_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::vector<std::size_t> sizes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> free_;
  std::deque<std::size_t> queued_;
  bool closing_ = false;
  std::optional<TavrinError> error_;
  std::uint32_t crc32_ = 0;
  std::thread thread_;
};

}  // namespace tavrin_core::zip::detail
