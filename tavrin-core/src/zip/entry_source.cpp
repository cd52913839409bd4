/*
 * Serves an entry's bytes directly from its reader, or through a thread once read_ahead has
 * started one. From then on only that thread calls the reader's read, and pieces move from free_
 * through work to full_, then through read back to free_. mutex_ guards both lists and the end,
 * failure and stop flags.
 */
#include "zip/entry_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "utils/threads.hpp"

namespace tavrin_core::zip::detail {

EntrySource::EntrySource(utils::UniqueFd archive, ZipArchive zip,
                         std::unique_ptr<EntryReader> reader, bool compressed)
    : archive_(std::move(archive)),
      zip_(std::move(zip)),
      reader_(std::move(reader)),
      compressed_(compressed) {}

EntrySource::~EntrySource() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
    // Wakes a thread waiting for room. One in the middle of a piece sees stop_ only after
    // finishing it, and the join waits for that because it uses reader_.
    freed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

std::optional<std::uint64_t> EntrySource::remaining() const {
  // The comparison keeps the subtraction from wrapping below zero.
  const std::uint64_t declared = reader_->declared_size();
  return declared > given_ ? declared - given_ : 0;
}

Result<std::size_t> EntrySource::read_entry(std::span<std::uint8_t> out) {
  try {
    return reader_->read(out);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TavrinError::from_errno(ENOMEM));
  }
}

void EntrySource::read_ahead() {
  // A repeated call changes nothing. The thread continues where direct reads left off.
  if (!compressed_ || thread_.joinable() || ended_) return;
  free_.resize(pieces);
  for (auto& piece : free_) piece.bytes.resize(piece_bytes);
  try {
    const utils::detail::QuietNewThreads quiet;
    thread_ = std::thread([this] { work(); });
  } catch (const std::system_error&) {
    free_.clear();  // the reads decompress on the reading thread instead
  }
}

void EntrySource::work() {
  std::uint64_t done = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    freed_.wait(lock, [&] { return stop_ || !free_.empty(); });
    if (stop_) return;
    Piece piece = std::move(free_.back());
    free_.pop_back();
    // Decompression runs unlocked, so read can hand out finished pieces meanwhile.
    lock.unlock();
    if (const auto hook = before_piece.load(std::memory_order_relaxed)) hook(done);
    auto count = read_entry(piece.bytes);
    lock.lock();
    if (!count || *count == 0) {
      if (!count) failure_ = std::move(count).error();
      ended_ = true;
      filled_.notify_all();
      return;
    }
    done += *count;
    piece.length = *count;
    piece.taken = 0;
    full_.push_back(std::move(piece));
    filled_.notify_all();
  }
}

Result<std::size_t> EntrySource::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (!thread_.joinable()) {
    const std::size_t count = TAVRIN_TRY(read_entry(out));
    given_ += count;
    return count;
  }
  std::unique_lock lock(mutex_);
  filled_.wait(lock, [&] { return !full_.empty() || ended_; });
  // Finished pieces are delivered before the end or a failure is reported.
  if (full_.empty()) {
    if (failure_) return std::unexpected(*failure_);
    return 0;
  }
  Piece& piece = full_.front();
  // One call takes from one piece only: 400000 bytes asked of a fresh 262144-byte piece return
  // 262144. Only 0 means the end.
  const std::size_t count = std::min(out.size(), piece.length - piece.taken);
  std::memcpy(out.data(), piece.bytes.data() + piece.taken, count);
  piece.taken += count;
  if (piece.taken == piece.length) {
    free_.push_back(std::move(piece));
    full_.pop_front();
    freed_.notify_one();
  }
  given_ += count;
  return count;
}

}  // namespace tavrin_core::zip::detail
