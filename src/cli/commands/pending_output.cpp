/*
 * Bytes go into a randomly named file in the target's directory, and one rename then gives it the
 * target's name. Callers run create, then write_all as often as needed, then commit, which closes
 * the descriptor. If commit fails or is never reached, the destructor unlinks the temporary file.
 */
#include "cli/commands/pending_output.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace velmoran_access::cli::commands {

namespace fs = std::filesystem;

std::expected<PendingOutput, int> PendingOutput::create(const fs::path& target) {
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<unsigned char, 6> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      return std::unexpected(EIO);
    }
    std::string suffix;
    for (const unsigned char b : random) {
      suffix += fmt::format("{:02x}", b);
    }
    // Keep the temporary name within the file system's name limit.
    const std::string stem = target.filename().string().substr(0, 100);
    // Six random bytes give 12 hex digits, so a 100-byte stem makes 1 + 100 + 1 + 12 + 5 = 119
    // bytes.
    fs::path temp = directory / fmt::format(".{}.{}.part", stem, suffix);
    // O_EXCL refuses a name already taken; that EEXIST leads to another suffix, for up to 16
    // tries.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      return PendingOutput(target, std::move(temp), fd);
    }
    if (errno != EEXIST) {
      return std::unexpected(errno);
    }
  }
  return std::unexpected(EEXIST);
}

// The source ends up without a descriptor and marked committed, so its destructor neither closes
// nor unlinks.
PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : target_(std::move(other.target_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)),
      committed_(std::exchange(other.committed_, true)) {}

PendingOutput::~PendingOutput() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!committed_) {
    ::unlink(temp_path_.c_str());
  }
}

std::expected<void, int> PendingOutput::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, int> PendingOutput::commit(bool replace) {
  if (fd_ >= 0) {
    // Giving up fd_ before closing keeps the destructor from closing the number again.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      return std::unexpected(errno);
    }
  }
  // With RENAME_NOREPLACE the kernel checks and renames in one step, leaving no gap for a new
  // target.
  const int flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, target_.c_str(),
                  static_cast<unsigned>(flags)) != 0) {
    return std::unexpected(errno);
  }
  committed_ = true;
  return {};
}

}  // namespace velmoran_access::cli::commands
