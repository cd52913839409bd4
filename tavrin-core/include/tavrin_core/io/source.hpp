// Where a document's bytes come from: a file, a pipe, a socket or an archive
// entry's decompressed bytes, all read the same way, front to back, once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tavrin_core/utils/errors.hpp"
#include "tavrin_core/utils/files.hpp"

namespace tavrin_core::io {

class Source {
 public:
  virtual ~Source() = default;
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The next bytes, at most out.size(); 0 only at the end. A read that waits
  // for input ends at once on a stop (Io "cancelled"). Io otherwise (an
  // archive entry whose checksum does not match fails the read that reaches
  // its end: zip::is_checksum_mismatch).
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // How many bytes are left to read, when known before reading them (a
  // regular file as it was when opened, an archive entry).
  [[nodiscard]] virtual std::optional<std::uint64_t> remaining() const { return std::nullopt; }
  // The caller is about to read on to the end: a source that can work ahead
  // of the reads (decompressing an entry) starts now. Before this call it
  // produces only what is read.
  virtual void read_ahead() {}
};

// Reads until `out` is full or the source ends; the count. The source's errors.
Result<std::size_t> read_up_to(Source& source, std::span<std::uint8_t> out);

// Reads and counts everything left, keeping nothing. The source's errors.
Result<std::uint64_t> drain(Source& source);

// How a descriptor that is not a regular file is waited on.
struct StreamWait {
  // A read that a signal interrupts goes on unless this is set; then it ends
  // with Io "cancelled".
  const std::atomic<bool>* stop = nullptr;
  // Waits before each read until the stream has bytes or its end; false when
  // a stop ended the wait (the read then ends with Io "cancelled"). Without
  // it a read waits as long as the stream does.
  std::function<bool(int fd)> wait_readable;
};

// Copies everything left in `in` into a file of the folder `dir` that has
// no name (where the system has no such files: one whose name is removed as
// soon as it is made, readable by its owner only), and returns it open. More
// than `limit_bytes` is refused with FileSizeTooBig. The source's errors, Io.
Result<utils::UniqueFd> spool_to_unnamed_file(Source& in, const std::filesystem::path& dir,
                                              std::uint64_t limit_bytes);

// The error of a read that a stop ended.
TavrinError stopped_error();

// An open descriptor. A regular file is read from `offset` with positional
// reads (its size is known; the descriptor's position is never used); any
// other descriptor is read from where it stands, waited on as `wait` says.
class DescriptorSource final : public Source {
 public:
  // Io when the descriptor cannot be looked at.
  static Result<std::unique_ptr<DescriptorSource>> open(utils::UniqueFd fd, StreamWait wait = {},
                                                        std::uint64_t offset = 0);

  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  [[nodiscard]] std::optional<std::uint64_t> remaining() const override;
  [[nodiscard]] int descriptor() const { return fd_.get(); }
  [[nodiscard]] bool regular() const { return regular_; }

 private:
  DescriptorSource(utils::UniqueFd fd, StreamWait wait, bool regular, std::uint64_t offset,
                   std::optional<std::uint64_t> end);
  utils::UniqueFd fd_;
  StreamWait wait_;
  bool regular_;
  std::uint64_t offset_;              // of the next positional read
  std::optional<std::uint64_t> end_;  // a regular file's size when it was opened
};

// Bytes already read from a source, given back before the rest of it (none
// when `rest` is null).
class PrefixedSource final : public Source {
 public:
  PrefixedSource(std::vector<std::uint8_t> prefix, std::unique_ptr<Source> rest);

  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  [[nodiscard]] std::optional<std::uint64_t> remaining() const override;
  void read_ahead() override {
    if (rest_) rest_->read_ahead();
  }

 private:
  std::vector<std::uint8_t> prefix_;
  std::size_t given_ = 0;
  std::unique_ptr<Source> rest_;
};

}  // namespace tavrin_core::io
