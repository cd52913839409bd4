/*
 * Reads bytes from descriptors and from memory through one call that returns 0 at the end, with
 * helpers that fill a buffer, count what is left or copy everything to a nameless file. A read may
 * return less than asked, so the helpers loop until they see 0. Whether a descriptor is a regular
 * file is settled once, at opening: such a file is read by position and has a known length, while
 * others are read in sequence and may wait.
 */
#include "tavrin_core/io/source.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/platform.hpp"
#include "utils/fd.hpp"

namespace tavrin_core::io {

TavrinError stopped_error() {
  return TavrinError::io("cancelled");
}

// A result smaller than `out` means the source has ended, since short reads are joined: reads of
// 4, 4 and 2 fill 10 bytes. A failed read loses the count so far.
Result<std::size_t> read_up_to(Source& source, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t n = TAVRIN_TRY(source.read(out.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

Result<std::uint64_t> drain(Source& source) {
  std::array<std::uint8_t, 64 * 1024> scratch{};
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = TAVRIN_TRY(source.read(scratch));
    if (n == 0) return total;
    total += n;
  }
}

Result<utils::UniqueFd> spool_to_unnamed_file(Source& in, const std::filesystem::path& dir,
                                              std::uint64_t limit_bytes) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(TavrinError::from_errno(errno));
  const utils::UniqueFd folder(dir_fd);
  utils::UniqueFd file(platform::open_unnamed_file(dir_fd, 0600));
  if (!file.valid()) {
    // mkostemp writes the real name over the X's in this string, so the unlink below removes that
    // very file and its data lasts only while the descriptor is open.
    std::string name = (dir / "velmoran-access-XXXXXX").string();
    file = utils::UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
    if (!file.valid()) return std::unexpected(TavrinError::from_errno(errno));
    ::unlink(name.c_str());
  }
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  std::uint64_t held = 0;
  for (;;) {
    const std::size_t n = TAVRIN_TRY(in.read(buffer));
    if (n == 0) return file;
    held += n;
    // Tested before the write, so the file never grows past the limit; an input of exactly
    // `limit_bytes` passes.
    if (held > limit_bytes) return std::unexpected(TavrinError(ErrorKind::FileSizeTooBig));
    TAVRIN_TRY(utils::detail::write_all(file.get(), std::span(buffer).first(n)));
  }
}

Result<std::unique_ptr<DescriptorSource>> DescriptorSource::open(utils::UniqueFd fd,
                                                                 StreamWait wait,
                                                                 std::uint64_t offset) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(TavrinError::from_errno(errno));
  const bool regular = S_ISREG(info.st_mode);
  if (S_ISFIFO(info.st_mode)) platform::widen_pipe(fd.get());
  std::optional<std::uint64_t> end;
  if (regular) end = static_cast<std::uint64_t>(info.st_size);
  return std::unique_ptr<DescriptorSource>(
      new DescriptorSource(std::move(fd), std::move(wait), regular, offset, end));
}

DescriptorSource::DescriptorSource(utils::UniqueFd fd, StreamWait wait, bool regular,
                                   std::uint64_t offset, std::optional<std::uint64_t> end)
    : fd_(std::move(fd)), wait_(std::move(wait)), regular_(regular), offset_(offset), end_(end) {}

std::optional<std::uint64_t> DescriptorSource::remaining() const {
  if (!end_) return std::nullopt;
  // An offset past the end gives 0 instead of wrapping: with end 100 and offset 120 the
  // subtraction would yield a huge number.
  return *end_ > offset_ ? *end_ - offset_ : 0;
}

Result<std::size_t> DescriptorSource::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  const auto stopped = [this] {
    return wait_.stop != nullptr && wait_.stop->load(std::memory_order_relaxed);
  };
  for (;;) {
    if (!regular_ && wait_.wait_readable && !wait_.wait_readable(fd_.get())) {
      return std::unexpected(stopped_error());
    }
    // pread leaves the file position alone, which duplicates of a descriptor share, so a caller's
    // own position does not move.
    const ssize_t n = regular_
                          ? ::pread(fd_.get(), out.data(), out.size(), static_cast<off_t>(offset_))
                          : ::read(fd_.get(), out.data(), out.size());
    if (n >= 0) {
      offset_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    // A signal may announce the stop, so the flag is looked at after an interrupted call; without
    // a stop the read is retried.
    if (errno == EINTR && stopped()) return std::unexpected(stopped_error());
    if (errno == EAGAIN && !wait_.wait_readable) {
      pollfd wanted{fd_.get(), POLLIN, 0};  // a descriptor set not to block
      (void)::poll(&wanted, 1, -1);
    } else if (errno != EINTR && errno != EAGAIN) {
      return std::unexpected(TavrinError::from_errno(errno));
    }
  }
}

PrefixedSource::PrefixedSource(std::vector<std::uint8_t> prefix, std::unique_ptr<Source> rest)
    : prefix_(std::move(prefix)), rest_(std::move(rest)) {}

std::optional<std::uint64_t> PrefixedSource::remaining() const {
  const auto rest = rest_ ? rest_->remaining() : std::optional<std::uint64_t>(0);
  if (!rest) return std::nullopt;
  return *rest + (prefix_.size() - given_);
}

Result<std::size_t> PrefixedSource::read(std::span<std::uint8_t> out) {
  // One call never mixes prefix and rest: with 5 prefix bytes left and room for 8 it returns 5,
  // and the next call goes to the rest.
  if (given_ < prefix_.size()) {
    const std::size_t n = std::min(out.size(), prefix_.size() - given_);
    std::memcpy(out.data(), prefix_.data() + given_, n);
    given_ += n;
    return n;
  }
  return rest_ ? rest_->read(out) : Result<std::size_t>(0);
}

}  // namespace tavrin_core::io
