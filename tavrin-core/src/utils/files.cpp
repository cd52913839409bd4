#include "tavrin_core/utils/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "tavrin_core/utils/utf8.hpp"
#include "utils/fd.hpp"

namespace tavrin_core::utils {

namespace fs = std::filesystem;

namespace {

// Writeback starts after this much new output, so the final flush is short.
constexpr std::uint64_t writeback_step_bytes = 8 * 1024 * 1024;
// Output further back than this has been handed to the disk long enough: the
// writer waits for it and drops it from the page cache. The disk keeps this
// much in flight, the cache holds little more of the output, and a large
// output reuses the same few pages instead of taking fresh memory page after
// page (on a virtual machine, fresh memory costs the host a fault per page).
constexpr std::uint64_t writeback_window_bytes = 32 * 1024 * 1024;
constexpr int hidden_name_attempts = 100;

std::string hidden_name() {
  static thread_local std::random_device random;
  std::array<char, 64> name{};
  std::snprintf(name.data(), name.size(), ".velmoran-access-%08x%08x.part", random(), random());
  return name.data();
}

TavrinError io_error(int error_number) {
  return TavrinError::from_errno(error_number);
}

TavrinError cancelled() {
  return TavrinError::io("cancelled");
}

bool stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

}  // namespace

Result<UniqueFd> open_regular_file(const fs::path& path) {
  // Opening a FIFO for reading waits for a writer unless it is non-blocking.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(io_error(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(io_error(errno));
  }
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(io_error(EISDIR));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(TavrinError::io("not a regular file"));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(io_error(errno));
  }
  return fd;
}

namespace {

FileIdentity identity_of(const struct stat& info) {
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, platform::modification_time_ns(info)};
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return identity_of(info);
}

std::string lowercase_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return {};
  }
  std::string extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) {
    return {};
  }
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return extension;
}

bool is_usable_recorded_name(std::string_view name) {
  if (name.empty() || name.front() == '.') {
    return false;
  }
  for (std::size_t i = 0; i < name.size();) {
    // A byte that is not part of UTF-8 is written as it is and shown replaced.
    const std::size_t length = well_formed_length(name, i);
    if (length == 0) {
      ++i;
      continue;
    }
    if (is_disguising(code_point_at(name, i, length))) return false;
    i += length;
  }
  return true;
}

namespace {

// The last component of a recorded name: empty and "." components are skipped.
std::string_view last_component(std::string_view recorded) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= recorded.size()) {
    const auto slash = recorded.find('/', start);
    const auto end = slash == std::string_view::npos ? recorded.size() : slash;
    const auto part = recorded.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return last;
}

}  // namespace

std::optional<std::string> recorded_output_name(std::string_view recorded) {
  const auto last = last_component(recorded);
  if (!is_usable_recorded_name(last)) return std::nullopt;
  return std::string(last);
}

std::optional<NameRefusal> recorded_name_refusal(std::string_view recorded) {
  const auto last = last_component(recorded);
  if (last.empty() || last == "..") return NameRefusal::NoName;
  if (last.front() == '.') return NameRefusal::Hidden;
  for (std::size_t i = 0; i < last.size();) {
    const std::size_t length = well_formed_length(last, i);
    if (length == 0) {
      ++i;
      continue;
    }
    const char32_t c = code_point_at(last, i, length);
    i += length;
    if (!is_disguising(c)) continue;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return NameRefusal::Control;
    if (c == 0x2028 || c == 0x2029) return NameRefusal::LineBreak;
    return NameRefusal::Disguising;
  }
  return std::nullopt;
}

Result<PendingFile> PendingFile::create_in(const fs::path& dir) {
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) {
    return std::unexpected(io_error(errno));
  }
  return create_at(dir_fd.get());
}

Result<PendingFile> PendingFile::create_at(int folder) {
  UniqueFd dir_fd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!dir_fd.valid()) {
    return std::unexpected(io_error(errno));
  }
  const mode_t final_mode = 0666 & ~platform::file_creation_mask();
  const int unnamed = platform::open_unnamed_file(dir_fd.get(), 0600);
  if (unnamed >= 0) {
    return PendingFile(dir_fd.release(), unnamed, {}, final_mode);
  }
  if (errno != ENOSYS) {
    return std::unexpected(io_error(errno));
  }
  for (int attempt = 0; attempt < hidden_name_attempts; ++attempt) {
    std::string name = hidden_name();
    const int fd = ::openat(dir_fd.get(), name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return PendingFile(dir_fd.release(), fd, std::move(name), final_mode);
    }
    if (errno != EEXIST) {
      return std::unexpected(io_error(errno));
    }
  }
  return std::unexpected(io_error(EEXIST));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      hidden_name_(std::move(other.hidden_name_)),
      final_mode_(other.final_mode_),
      size_(other.size_),
      flushed_(other.flushed_),
      published_(std::exchange(other.published_, true)) {}

PendingFile::~PendingFile() {
  discard();
}

void PendingFile::discard() noexcept {
  if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
  }
  if (dir_fd_ >= 0) {
    if (!published_ && !hidden_name_.empty()) {
      ::unlinkat(dir_fd_, hidden_name_.c_str(), 0);
    }
    ::close(std::exchange(dir_fd_, -1));
  }
}

Result<void> PendingFile::write(ByteView bytes) {
  TAVRIN_TRY(detail::write_all(fd_, bytes));
  note_written(bytes.size());
  return {};
}

void PendingFile::note_written(std::uint64_t bytes) {
  size_ += bytes;
  if (size_ - flushed_ < writeback_step_bytes) {
    return;
  }
  platform::start_writeback(fd_, static_cast<off_t>(flushed_),
                            static_cast<off_t>(size_ - flushed_));
  const std::uint64_t dropped_until =
      flushed_ > writeback_window_bytes ? flushed_ - writeback_window_bytes : 0;
  flushed_ = size_;
  if (flushed_ > writeback_window_bytes) {
    platform::drop_written_pages(
        fd_, static_cast<off_t>(dropped_until),
        static_cast<off_t>(flushed_ - writeback_window_bytes - dropped_until));
  }
}

std::optional<FileIdentity> PendingFile::identity() const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return std::nullopt;
  return identity_of(info);
}

Result<void> PendingFile::finish() {
  if (::fsync(fd_) != 0) {
    return std::unexpected(io_error(errno));
  }
  return {};
}

// Gives the file the name `name` without replacing anything; `taken` tells a
// name that exists apart from other failures.
Result<void> PendingFile::link_to(std::string_view name_view, bool& taken) {
  const std::string name(name_view);
  taken = false;
  int error = 0;
  if (hidden_name_.empty()) {
    error = platform::link_unnamed_file(fd_, dir_fd_, name.c_str());
  } else {
    error = platform::rename_no_replace(dir_fd_, hidden_name_.c_str(), dir_fd_, name.c_str());
    if (error == ENOSYS) {
      // No atomic no-replace rename here: a hard link fails on a taken name.
      error = ::linkat(dir_fd_, hidden_name_.c_str(), dir_fd_, name.c_str(), 0) == 0 ? 0 : errno;
      if (error == 0) {
        ::unlinkat(dir_fd_, hidden_name_.c_str(), 0);
      } else if (error == EPERM || error == ENOTSUP || error == EMLINK) {
        // No hard links either: claim the name exclusively, then move onto our own claim.
        const int claim =
            ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (claim < 0) {
          error = errno;
        } else {
          ::close(claim);
          error = ::renameat(dir_fd_, hidden_name_.c_str(), dir_fd_, name.c_str()) == 0 ? 0 : errno;
          if (error != 0) {
            ::unlinkat(dir_fd_, name.c_str(), 0);
          }
        }
      }
    }
    if (error == 0) {
      hidden_name_.clear();  // the file now lives under its final name
    }
  }
  if (error == EEXIST) {
    taken = true;
    return {};
  }
  if (error != 0) {
    return std::unexpected(io_error(error));
  }
  published_ = true;
  return {};
}

// The name is given and stays; the folder is flushed so that it survives a
// power loss, and the file takes its final mode. Io (the folder's flush);
// without replacing, the name is then taken back.
Result<void> PendingFile::complete_publication(const std::string& name, bool replaced) {
  published_ = true;
  (void)::fchmod(fd_, final_mode_);  // a failure leaves the file private, never more open
  if (::fsync(dir_fd_) == 0) {
    return {};
  }
  const int error = errno;
  if (!replaced && names_this_file(name)) {
    // Nothing was replaced: taking the name back leaves the folder as it was.
    ::unlinkat(dir_fd_, name.c_str(), 0);
    published_ = false;
  }
  return std::unexpected(io_error(error));
}

bool PendingFile::names_this_file(const std::string& name) const {
  struct stat named {};
  struct stat mine {};
  return ::fstatat(dir_fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd_, &mine) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
}

Result<bool> PendingFile::publish_without_replacing(std::string_view name_view,
                                                    const std::atomic<bool>* stop) {
  const std::string name(name_view);
  if (stopped(stop)) {
    return std::unexpected(cancelled());
  }
  bool taken = false;
  TAVRIN_TRY(link_to(name, taken));
  if (taken) {
    return false;
  }
  TAVRIN_TRY(complete_publication(name, false));
  return true;
}

// Gives an unnamed file a hidden name of its own.
Result<void> PendingFile::take_hidden_name() {
  for (int attempt = 0; attempt < hidden_name_attempts && hidden_name_.empty(); ++attempt) {
    std::string hidden = hidden_name();
    const int error = platform::link_unnamed_file(fd_, dir_fd_, hidden.c_str());
    if (error == 0) {
      hidden_name_ = std::move(hidden);
    } else if (error != EEXIST) {
      return std::unexpected(io_error(error));
    }
  }
  if (hidden_name_.empty()) {
    return std::unexpected(io_error(EEXIST));
  }
  return {};
}

Result<void> PendingFile::publish_replacing(std::string_view name_view,
                                            const std::atomic<bool>* stop) {
  const std::string name(name_view);
  struct stat existing {};
  if (::fstatat(dir_fd_, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode)) {
      return std::unexpected(TavrinError::io("is a symbolic link"));
    }
    if (!S_ISREG(existing.st_mode)) {
      return std::unexpected(TavrinError::io("not a regular file"));
    }
    // The plaintext takes the place of the old file with its owner and group
    // where this process may set them (the mode is still 0600 here), and its
    // permission bits, never the special ones.
    // Where neither is allowed, it keeps this process's own.
    [[maybe_unused]] const bool kept = ::fchown(fd_, existing.st_uid, existing.st_gid) == 0 ||
                                       ::fchown(fd_, static_cast<uid_t>(-1), existing.st_gid) == 0;
    final_mode_ = existing.st_mode & 0777;
  } else if (errno != ENOENT) {
    return std::unexpected(io_error(errno));
  }
  if (stopped(stop)) {
    return std::unexpected(cancelled());
  }
  if (hidden_name_.empty()) {
    // No system call links a file over another: an unnamed file needs a name
    // of its own, given right before the rename.
    TAVRIN_TRY(take_hidden_name());
  }
  if (::renameat(dir_fd_, hidden_name_.c_str(), dir_fd_, name.c_str()) != 0) {
    return std::unexpected(io_error(errno));
  }
  hidden_name_.clear();
  return complete_publication(name, true);
}

}  // namespace tavrin_core::utils
