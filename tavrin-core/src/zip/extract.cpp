#include "tavrin_core/zip/extract.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "utils/fd.hpp"
#include "zip/archive.hpp"
#include "zip/async_writer.hpp"
#include "zip/entry_source.hpp"
#include "zip/output_tree.hpp"
#include "zip/source.hpp"
#include "zip/uuid.hpp"

namespace tavrin_core::zip {

namespace fs = std::filesystem;
using utils::UniqueFd;

namespace {

constexpr std::size_t copy_buffer_bytes = 256 * 1024;
// From this declared size on, writing overlaps decompression.
constexpr std::uint64_t async_copy_threshold_bytes = 4 * 1024 * 1024;

TavrinError from_error_code(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return TavrinError::from_errno(ec.value());
  }
  return TavrinError::io(ec.message());
}

TavrinError bad_archive() {
  return TavrinError(ErrorKind::InvalidEncryptedFileFormat);
}

// Deeper entry names are refused; real documents sit a few folders down.
constexpr std::size_t max_path_components = 64;

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_directory_at(int dir_fd, const char* name) {
  struct stat info {};
  return ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// Unlinks everything in the open directory `dir_fd` that is not a directory,
// and returns the name of one subdirectory, or nothing once none is left. Io.
Result<std::optional<std::string>> clear_files(int dir_fd) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return std::unexpected(TavrinError::from_errno(errno));
  }
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    return std::unexpected(TavrinError::from_errno(error));
  }
  ::rewinddir(dir);  // the copy shares its position with earlier listings
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (true) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) {
        return std::unexpected(TavrinError::from_errno(errno));
      }
      return std::nullopt;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    if (item->d_type == DT_DIR) {
      return std::string(name);
    }
    if (::unlinkat(dir_fd, item->d_name, 0) != 0 && errno != ENOENT) {
      // Linux says EISDIR, POSIX allows EPERM, when the type was not known.
      if ((errno == EISDIR || errno == EPERM) && is_directory_at(dir_fd, item->d_name)) {
        return std::string(name);
      }
      return std::unexpected(TavrinError::from_errno(errno));
    }
  }
}

struct FileId {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FileId&, const FileId&) = default;
};

Result<FileId> file_id(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::unexpected(TavrinError::from_errno(errno));
  }
  return FileId{info.st_dev, info.st_ino};
}

// Removes the directory `name` in `parent_fd` with everything below it,
// following no symbolic link. It walks down into one subdirectory at a time
// and back up through "..", checked against the directory it came from, so
// it holds a few descriptors however deep the tree is. Io.
Result<void> remove_tree_at(int parent_fd, const std::string& name) {
  struct Level {
    std::string name;  // this directory's name in its parent
    FileId parent;
  };
  std::vector<Level> below;  // the directories entered below `name`, outermost first
  int top = ::openat(parent_fd, name.c_str(), directory_flags);
  if (top < 0) {
    return errno == ENOENT ? Result<void>{} : std::unexpected(TavrinError::from_errno(errno));
  }
  UniqueFd current(top);
  while (true) {
    const auto subdirectory = TAVRIN_TRY(clear_files(current.get()));
    if (subdirectory) {
      const FileId here = TAVRIN_TRY(file_id(current.get()));
      const int next = ::openat(current.get(), subdirectory->c_str(), directory_flags);
      if (next < 0) {
        return std::unexpected(TavrinError::from_errno(errno));
      }
      current = UniqueFd(next);
      below.push_back({*subdirectory, here});
      continue;
    }
    if (below.empty()) {
      current = UniqueFd();
      if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return std::unexpected(TavrinError::from_errno(errno));
      }
      return {};
    }
    const int up = ::openat(current.get(), "..", directory_flags);
    if (up < 0) {
      return std::unexpected(TavrinError::from_errno(errno));
    }
    current = UniqueFd(up);
    // A directory moved elsewhere meanwhile: its ".." is no longer ours.
    if (TAVRIN_TRY(file_id(current.get())) != below.back().parent) {
      return std::unexpected(TavrinError::io("directory moved while it was being removed"));
    }
    if (::unlinkat(current.get(), below.back().name.c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOENT) {
      return std::unexpected(TavrinError::from_errno(errno));
    }
    below.pop_back();
  }
}

bool out_of_descriptors(const TavrinError& error) {
  return error == TavrinError::from_errno(EMFILE) || error == TavrinError::from_errno(ENFILE);
}

// The same removal for a process that has one descriptor left: each folder
// is read with it and closed again before anything is removed, by path. It
// follows no symbolic link either (a link is removed, not entered). Io.
Result<void> remove_tree_by_path(const fs::path& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return errno == ENOENT ? Result<void>{} : std::unexpected(TavrinError::from_errno(errno));
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const fs::path below = path / name;
    struct stat info {};
    if (::lstat(below.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      TAVRIN_TRY(remove_tree_by_path(below));
    } else if (::unlink(below.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(TavrinError::from_errno(errno));
    }
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(TavrinError::from_errno(errno));
  }
  return {};
}

// Removes the directory `path` with everything in it; nothing to do when it
// is gone already. Io.
Result<void> remove_tree(const fs::path& path) {
  try {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) {
      if (errno == EMFILE || errno == ENFILE) return remove_tree_by_path(path);
      return errno == ENOENT ? Result<void>{} : std::unexpected(TavrinError::from_errno(errno));
    }
    UniqueFd parent_dir(parent_fd);
    auto removed = remove_tree_at(parent_dir.get(), path.filename().string());
    if (!removed && out_of_descriptors(removed.error())) {
      parent_dir = UniqueFd();
      return remove_tree_by_path(path);
    }
    return removed;
  } catch (const std::bad_alloc&) {
    return std::unexpected(TavrinError::from_errno(ENOMEM));
  }
}

// The work directory of one extraction from the moment it exists. It is
// handed to `owner` (when there is one) at once, so that no later failure,
// an exception included, can leave it unowned. On the way out of an
// extraction refused for what the archive holds it is removed; every other
// outcome leaves it in place.
class WorkDirectoryGuard {
 public:
  WorkDirectoryGuard(const fs::path& base_dir, fs::path path, WorkDirectory* owner)
      : path_(std::move(path)), owner_(owner) {
    if (owner_ != nullptr) {
      *owner_ = WorkDirectory(base_dir, path_);
    }
  }
  WorkDirectoryGuard(const WorkDirectoryGuard&) = delete;
  WorkDirectoryGuard& operator=(const WorkDirectoryGuard&) = delete;
  ~WorkDirectoryGuard() {
    if (!refused_) {
      return;
    }
    // The owner keeps a directory it failed to remove and reports that from
    // its own remove(); without an owner the failure is ignored.
    if (owner_ != nullptr) {
      (void)owner_->remove();
    } else {
      (void)remove_tree(path_);
    }
  }

  [[nodiscard]] const fs::path& path() const { return path_; }

  // Returns `error`, and the work directory goes when the extraction returns.
  TavrinError refuse(TavrinError error) {
    refused_ = true;
    return error;
  }

 private:
  fs::path path_;
  WorkDirectory* owner_;
  bool refused_ = false;
};

// A file entry (not a directory, not a symbolic link) whose name ends in ".cry"
// in any letter case. Only ASCII letters can lower-case to "c", "r" or "y".
bool is_cry_entry(const detail::ZipEntry& entry) {
  if (entry.is_directory() || entry.is_symlink()) {
    return false;
  }
  constexpr std::string_view suffix = ".cry";
  if (entry.name.size() < suffix.size()) {
    return false;
  }
  const std::string_view tail =
      std::string_view(entry.name).substr(entry.name.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// The entry name's path components after resolving "." and ".." from the work
// directory, or nothing when the name is absolute, climbs above the work
// directory, or cannot be a file name (an embedded NUL would cut it short).
std::optional<std::vector<std::string>> contained_components(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (components.empty()) {
        return std::nullopt;
      }
      components.pop_back();
    } else if (!part.empty() && part != ".") {
      components.emplace_back(part);
    }
    start = end + 1;
  }
  if (components.empty()) {
    return std::nullopt;
  }
  return components;
}

// True when `path` starts, component by component, with `prefix`.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto it = path.begin();
  for (const auto& part : prefix) {
    if (it == path.end() || *it != part) {
      return false;
    }
    ++it;
  }
  return true;
}

bool looks_like_uuid(const std::string& name) {
  if (name.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Copies the entry into `out` through fixed buffers, then closes `out`. Large
// entries are written on a second thread while the next piece is decompressed. Io.
// Watches a copy: reports its progress and tells when it must stop.
class CopyWatch {
 public:
  CopyWatch(const ExtractLimits& limits, std::uint64_t total) : limits_(limits), total_(total) {}
  // Counts `bytes` more; false once the caller asked to stop.
  [[nodiscard]] bool advance(std::size_t bytes) {
    done_ += bytes;
    if (limits_.progress) limits_.progress(done_, total_);
    return limits_.cancel == nullptr || !limits_.cancel->load(std::memory_order_relaxed);
  }

 private:
  const ExtractLimits& limits_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
};

Result<void> copy_entry(detail::EntryReader& reader, std::uint64_t declared_size, UniqueFd& out,
                        const ExtractLimits& limits) {
  CopyWatch watch(limits, declared_size);
  if (!watch.advance(0)) {
    return std::unexpected(TavrinError::io("cancelled"));
  }
  if (declared_size < async_copy_threshold_bytes) {
    std::vector<std::uint8_t> buffer(copy_buffer_bytes);
    while (true) {
      const std::size_t count = TAVRIN_TRY(reader.read(buffer));
      if (count == 0) {
        break;
      }
      TAVRIN_TRY(detail::write_all(out.get(), std::span(buffer).first(count)));
      if (!watch.advance(count)) {
        return std::unexpected(TavrinError::io("cancelled"));
      }
    }
    return out.close();
  }
  detail::AsyncFileWriter writer(out.get(), copy_buffer_bytes, 3);
  reader.defer_crc32();
  while (true) {
    if (!watch.advance(0)) {
      return std::unexpected(TavrinError::io("cancelled"));
    }
    const std::size_t index = writer.acquire();
    const auto count = reader.read(writer.buffer(index));
    if (!count) {
      writer.release(index);
      return std::unexpected(count.error());
    }
    if (*count == 0) {
      writer.release(index);
      break;
    }
    TAVRIN_TRY(writer.submit(index, *count));
    (void)watch.advance(*count);
  }
  TAVRIN_TRY(writer.finish());
  if (writer.crc32() != reader.declared_crc32()) {
    return std::unexpected(TavrinError::io("Invalid checksum"));
  }
  return out.close();
}

}  // namespace

Result<bool> is_valid_zip_file(const fs::path& path) {
  const UniqueFd file = TAVRIN_TRY(utils::open_regular_file(path));
  std::array<std::uint8_t, 4> signature{};
  TAVRIN_TRY(detail::read_exact_at(file.get(), 0, signature));
  return signature == std::array<std::uint8_t, 4>{0x50, 0x4B, 0x03, 0x04};
}

Result<fs::path> extract_cry_from_zip(const fs::path& archive, const fs::path& base_dir) {
  return extract_cry_from_zip(archive, base_dir, ExtractLimits{});
}

namespace {

// base_dir/<new uuid>, created (with base_dir where missing). The work
// directory itself must be new: one planted by someone else in a shared
// temporary directory is refused. Io.
Result<fs::path> make_work_directory(const fs::path& base_dir) {
  const fs::path work_dir = base_dir / TAVRIN_TRY(detail::make_uuid_v4());
  if (!base_dir.empty()) {
    std::error_code ec;
    fs::create_directories(base_dir, ec);
    if (ec) {
      return std::unexpected(from_error_code(ec));
    }
  }
  // Like mkdtemp: a new folder with an unguessable name that only this user
  // may enter, so the copy in it is private while it exists.
  if (::mkdir(work_dir.c_str(), 0700) != 0) {
    return std::unexpected(TavrinError::from_errno(errno));
  }
  return work_dir;
}

// An entry may grow to 100 times its compressed size plus 1 MiB, no more.
constexpr std::uint64_t max_compression_ratio = 100;
constexpr std::uint64_t compression_allowance_bytes = 1024 * 1024;

bool inflates_too_much(const detail::ZipEntry& entry) {
  if (entry.uncompressed_size <= compression_allowance_bytes) {
    return false;
  }
  // size - allowance > ratio * compressed, without overflowing.
  const std::uint64_t excess = entry.uncompressed_size - compression_allowance_bytes;
  return (excess + max_compression_ratio - 1) / max_compression_ratio > entry.compressed_size;
}

// The rules a .cry entry must pass before anything of it is written: it is the
// only one, the declared sizes stay within the limit, and its name stays
// inside the work directory and within the depth cap. Returns the name's
// components. InvalidEncryptedFileFormat, FileSizeTooBig.
Result<std::vector<std::string>> check_cry_entry(const detail::ZipEntry& entry, bool already_found,
                                                 std::uint64_t& total_bytes,
                                                 const ExtractLimits& limits) {
  if (already_found) {
    return std::unexpected(bad_archive());
  }
  if (entry.uncompressed_size >
      limits.max_cry_bytes - std::min(total_bytes, limits.max_cry_bytes)) {
    return std::unexpected(TavrinError(ErrorKind::FileSizeTooBig));
  }
  // Documents are ciphertext and do not compress: a far higher ratio is a
  // decompression bomb. The reader never returns more than the declared size.
  if (inflates_too_much(entry)) {
    return std::unexpected(bad_archive());
  }
  total_bytes += entry.uncompressed_size;
  auto components = contained_components(entry.name);
  if (!components || components->size() > max_path_components) {
    return std::unexpected(bad_archive());
  }
  return std::move(*components);
}

// Creates the entry's folders and file beneath the work directory and copies
// the entry into it. Returns the file's path.
Result<fs::path> write_entry(WorkDirectoryGuard& work, int work_fd,
                             const std::vector<std::string>& components,
                             detail::EntryReader& reader, std::uint64_t declared_size,
                             const ExtractLimits& limits) {
  fs::path target = work.path();
  for (const auto& part : components) {
    target /= part;
  }
  std::error_code ec;
  const fs::path canonical_work_dir = fs::canonical(work.path(), ec);
  if (ec) {
    return std::unexpected(from_error_code(ec));
  }
  const std::span<const std::string> directories(components.data(), components.size() - 1);
  UniqueFd parent = TAVRIN_TRY(detail::open_parent_beneath(work_fd, directories));
  const fs::path canonical_parent = fs::canonical(target.parent_path(), ec);
  if (!ec && !starts_with_components(canonical_parent, canonical_work_dir)) {
    return std::unexpected(work.refuse(bad_archive()));
  }
  UniqueFd out = TAVRIN_TRY(detail::create_file_beneath(parent.get(), components.back()));
  TAVRIN_TRY(copy_entry(reader, declared_size, out, limits));
  return target;
}

// Extracts into a new work directory under base_dir, handed to `owner` (when
// there is one) as soon as it exists.
Result<fs::path> extract(const fs::path& archive, const fs::path& base_dir,
                         const ExtractLimits& limits, WorkDirectory* owner) {
  WorkDirectoryGuard work(base_dir, TAVRIN_TRY(make_work_directory(base_dir)), owner);
  const UniqueFd work_fd = TAVRIN_TRY(detail::open_directory(work.path().string()));

  const UniqueFd archive_file = TAVRIN_TRY(utils::open_regular_file(archive));
  auto zip = detail::ZipArchive::read(archive_file.get());
  if (!zip) {
    return std::unexpected(bad_archive());
  }
  const auto& entries = zip->entries();
  if (entries.empty()) {
    return std::unexpected(work.refuse(bad_archive()));
  }

  // Every entry is opened, so that an unreadable one anywhere fails the
  // whole extraction, also after the .cry entry has been written.
  std::optional<fs::path> found;
  std::uint64_t total_bytes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto reader = zip->open(i);
    if (!reader) {
      return std::unexpected(bad_archive());
    }
    const detail::ZipEntry& entry = entries[i];
    if (!is_cry_entry(entry)) {
      continue;
    }
    auto components = check_cry_entry(entry, found.has_value(), total_bytes, limits);
    if (!components) {
      return std::unexpected(work.refuse(components.error()));
    }
    found = TAVRIN_TRY(
        write_entry(work, work_fd.get(), *components, **reader, entry.uncompressed_size, limits));
  }
  if (!found) {
    return std::unexpected(work.refuse(bad_archive()));
  }
  return *found;
}

// A compressed entry's declared size is a claim until its data has been
// decompressed to the end: readers of the entry rely on it (a body cut short
// is refused from its size before a password is asked), so the entry is
// decompressed once, on a reader of its own, before anything else reads it.
// Its CRC-32 is left to the reader that delivers its bytes. The reader's
// errors; Io "cancelled" once `cancel` is set.
Result<void> check_decompressed_size(const detail::ZipArchive& zip, std::size_t index,
                                     const std::atomic<bool>* cancel) {
  auto reader = TAVRIN_TRY(zip.open(index));
  reader->defer_crc32();
  std::vector<std::uint8_t> buffer(copy_buffer_bytes);
  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      return std::unexpected(TavrinError::io("cancelled"));
    }
    if (TAVRIN_TRY(reader->read(buffer)) == 0) return {};
  }
}

// The one .cry entry of the open archive, checked as extract() checks it,
// as a source read in place.
Result<CryEntry> open_in_place(UniqueFd archive, const ExtractLimits& limits) {
  auto zip = TAVRIN_TRY(detail::ZipArchive::read(archive.get()));
  const auto& entries = zip.entries();
  std::optional<std::size_t> found;
  std::uint64_t total_bytes = 0;
  // Every entry is opened, so that an unreadable one anywhere fails the archive.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    TAVRIN_TRY(zip.open(i));
    if (!is_cry_entry(entries[i])) {
      continue;
    }
    TAVRIN_TRY(check_cry_entry(entries[i], found.has_value(), total_bytes, limits));
    found = i;
  }
  if (!found) {
    return std::unexpected(bad_archive());
  }
  const bool compressed =
      entries[*found].method != static_cast<std::uint16_t>(detail::Method::Stored);
  if (compressed) TAVRIN_TRY(check_decompressed_size(zip, *found, limits.cancel));
  auto reader = TAVRIN_TRY(zip.open(*found));
  CryEntry entry;
  entry.name = entries[*found].name;
  entry.source = std::make_unique<detail::EntrySource>(std::move(archive), std::move(zip),
                                                       std::move(reader), compressed);
  return entry;
}

// Memory runs short as an error, not an exception through the caller.
Result<fs::path> extract_or_out_of_memory(const fs::path& archive, const fs::path& base_dir,
                                          const ExtractLimits& limits, WorkDirectory* owner) {
  try {
    return extract(archive, base_dir, limits, owner);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TavrinError::from_errno(ENOMEM));
  }
}

}  // namespace

Result<fs::path> extract_cry_from_zip(const fs::path& archive, const fs::path& base_dir,
                                      const ExtractLimits& limits) {
  return extract_or_out_of_memory(archive, base_dir, limits, nullptr);
}

Result<fs::path> extract_cry_owned(const fs::path& archive, const fs::path& base_dir,
                                   WorkDirectory& owner, const ExtractLimits& limits) {
  return extract_or_out_of_memory(archive, base_dir, limits, &owner);
}

Result<CryEntry> open_cry_entry(UniqueFd archive, const ExtractLimits& limits) {
  try {
    return open_in_place(std::move(archive), limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TavrinError::from_errno(ENOMEM));
  }
}

WorkDirectory::WorkDirectory(const fs::path& base_dir, const fs::path& extracted) {
  // Only ever base_dir/<uuid>: a wrong argument must not remove anything else.
  const fs::path relative =
      extracted.lexically_normal().lexically_relative(base_dir.lexically_normal());
  if (relative.empty()) {
    return;
  }
  const std::string first = relative.begin()->string();
  if (looks_like_uuid(first)) {
    path_ = base_dir / first;
  }
}

WorkDirectory::WorkDirectory(WorkDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

WorkDirectory& WorkDirectory::operator=(WorkDirectory&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      (void)remove_tree(path_);
    }
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

WorkDirectory::~WorkDirectory() {
  if (!path_.empty()) {
    (void)remove_tree(path_);
  }
}

Result<void> WorkDirectory::remove() {
  if (path_.empty()) {
    return {};
  }
  TAVRIN_TRY(remove_tree(path_));
  path_.clear();
  return {};
}

bool is_checksum_mismatch(const TavrinError& error) {
  return error == TavrinError::io("Invalid checksum");
}

bool is_cut_short(const TavrinError& error) {
  return error == TavrinError::io(std::string(detail::entry_shorter_text));
}

fs::path system_temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

}  // namespace tavrin_core::zip
