// An archive entry's decompressed bytes as a source, read in place from the
// archive. A stored entry is read straight into the reader's buffers. A
// compressed one is decompressed ahead of the reads on a thread of its own
// once the reader asks for the rest of it, so that decompression and
// decryption overlap; before that only what is read is decompressed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tavrin_core/io/source.hpp"
#include "zip/archive.hpp"

namespace tavrin_core::zip::detail {

class EntrySource final : public io::Source {
 public:
  // Takes the archive (its descriptor, its directory) along with the reader
  // of one of its entries; `compressed` says whether reading ahead pays.
  EntrySource(utils::UniqueFd archive, ZipArchive zip, std::unique_ptr<EntryReader> reader,
              bool compressed);
  ~EntrySource() override;

  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  [[nodiscard]] std::optional<std::uint64_t> remaining() const override;
  void read_ahead() override;

  // For tests: when set, called on the decompressing thread before each
  // piece it decompresses, with the bytes decompressed so far, so that a test
  // can hold the work at a known point. The program never sets it.
  static inline std::atomic<void (*)(std::uint64_t done)> before_piece{nullptr};

 private:
  static constexpr std::size_t piece_bytes = 256 * 1024;
  static constexpr std::size_t pieces = 8;

  struct Piece {
    std::vector<std::uint8_t> bytes;
    std::size_t length = 0;
    std::size_t taken = 0;
  };

  // A read of the entry itself; memory running out is an error.
  Result<std::size_t> read_entry(std::span<std::uint8_t> out);
  void work();

  utils::UniqueFd archive_;
  ZipArchive zip_;
  std::unique_ptr<EntryReader> reader_;
  bool compressed_;
  std::uint64_t given_ = 0;  // bytes returned by read()

  std::mutex mutex_;
  std::condition_variable filled_;  // the reader waits for a piece
  std::condition_variable freed_;   // the decompressing thread waits for room
  std::deque<Piece> full_;
  std::vector<Piece> free_;
  bool ended_ = false;  // the thread has stopped: the entry ended or failed
  std::optional<TavrinError> failure_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tavrin_core::zip::detail
