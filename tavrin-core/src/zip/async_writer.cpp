/*
 * Buffers circulate by index: acquire takes one from free_, the caller fills it, submit puts it on
 * queued_, and run writes it and returns it to free_. While the thread runs, mutex_ guards both
 * queues and error_. The first write error is kept and handed to later submit calls and to finish,
 * which must return before the checksum is read.
 */
#include "zip/async_writer.hpp"

#include <zlib.h>

#include <system_error>

#include "zip/source.hpp"

namespace tavrin_core::zip::detail {

AsyncFileWriter::AsyncFileWriter(int fd, std::size_t buffer_bytes, std::size_t buffer_count)
    : fd_(fd),
      buffers_(buffer_count, std::vector<std::uint8_t>(buffer_bytes)),
      sizes_(buffer_count, 0) {
  for (std::size_t i = 0; i < buffer_count; ++i) {
    free_.push_back(i);
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had (a thread or memory limit): each piece is written
    // by the caller as it is submitted.
  }
}

AsyncFileWriter::~AsyncFileWriter() {
  (void)finish();
}

std::size_t AsyncFileWriter::acquire() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !free_.empty(); });
  const std::size_t index = free_.front();
  free_.pop_front();
  return index;
}

Result<void> AsyncFileWriter::submit(std::size_t index, std::size_t count) {
  const std::lock_guard lock(mutex_);
  // No thread is running, because none could be started or finish has joined it, so the write
  // happens here under the lock.
  if (!thread_.joinable()) {
    const auto bytes = std::span(buffers_[index]).first(count);
    Result<void> written = error_ ? Result<void>(std::unexpected(*error_)) : write_all(fd_, bytes);
    crc32_ = static_cast<std::uint32_t>(crc32_z(crc32_, bytes.data(), bytes.size()));
    if (!written && !error_) error_ = written.error();
    free_.push_back(index);
    return written;
  }
  // The buffer goes back to free_ even on failure. The caller must not also release it, or one
  // index would be handed out twice.
  if (error_) {
    free_.push_back(index);
    return std::unexpected(*error_);
  }
  sizes_[index] = count;
  queued_.push_back(index);
  changed_.notify_all();
  return {};
}

void AsyncFileWriter::release(std::size_t index) {
  const std::lock_guard lock(mutex_);
  free_.push_back(index);
  changed_.notify_all();
}

Result<void> AsyncFileWriter::finish() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  if (error_) {
    return std::unexpected(*error_);
  }
  return {};
}

void AsyncFileWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return !queued_.empty() || closing_; });
    // closing_ alone does not end the loop: buffers already queued are drained first.
    if (queued_.empty()) {
      return;
    }
    const std::size_t index = queued_.front();
    queued_.pop_front();
    const bool failed = error_.has_value();
    // The index is in neither queue now, so the write can run unlocked while the caller fills
    // another buffer.
    lock.unlock();
    // After a failure the remaining buffers are only handed back.
    const auto bytes = std::span(buffers_[index]).first(sizes_[index]);
    auto written = failed ? Result<void>{} : write_all(fd_, bytes);
    crc32_ = static_cast<std::uint32_t>(crc32_z(crc32_, bytes.data(), bytes.size()));
    lock.lock();
    if (!written && !error_) {
      error_ = written.error();
    }
    free_.push_back(index);
    changed_.notify_all();
  }
}

}  // namespace tavrin_core::zip::detail
