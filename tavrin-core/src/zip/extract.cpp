#include "tavrin_core/zip/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "zip/archive.hpp"
#include "zip/async_writer.hpp"
#include "zip/output_tree.hpp"
#include "zip/source.hpp"
#include "zip/uuid.hpp"

namespace tavrin_core::zip {

namespace fs = std::filesystem;
using detail::UniqueFd;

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

void remove_work_directory(const fs::path& work_dir) {
  std::error_code ignored;
  fs::remove_all(work_dir, ignored);
}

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
Result<void> copy_entry(detail::EntryReader& reader, std::uint64_t declared_size, UniqueFd& out) {
  if (declared_size < async_copy_threshold_bytes) {
    std::vector<std::uint8_t> buffer(copy_buffer_bytes);
    while (true) {
      const std::size_t count = TAVRIN_TRY(reader.read(buffer));
      if (count == 0) {
        break;
      }
      TAVRIN_TRY(detail::write_all(out.get(), std::span(buffer).first(count)));
    }
    return out.close();
  }
  detail::AsyncFileWriter writer(out.get(), copy_buffer_bytes, 3);
  reader.defer_crc32();
  while (true) {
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
  }
  TAVRIN_TRY(writer.finish());
  if (writer.crc32() != reader.declared_crc32()) {
    return std::unexpected(TavrinError::io("Invalid checksum"));
  }
  return out.close();
}

}  // namespace

Result<bool> is_valid_zip_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(TavrinError::from_errno(errno));
  }
  UniqueFd file(fd);
  std::array<std::uint8_t, 4> signature{};
  TAVRIN_TRY(detail::read_exact_at(file.get(), 0, signature));
  return signature == std::array<std::uint8_t, 4>{0x50, 0x4B, 0x03, 0x04};
}

Result<fs::path> extract_cry_from_zip(const fs::path& archive, const fs::path& base_dir) {
  return extract_cry_from_zip(archive, base_dir, ExtractLimits{});
}

namespace {

// `created` learns the work directory as soon as it exists, whatever happens next.
Result<fs::path> extract(const fs::path& archive, const fs::path& base_dir,
                         const ExtractLimits& limits, fs::path* created) {
  const fs::path work_dir = base_dir / TAVRIN_TRY(detail::make_uuid_v4());

  // The work directory itself must be new: an existing one (planted by
  // someone else in a shared temporary directory) is refused.
  if (!base_dir.empty()) {
    std::error_code ec;
    fs::create_directories(base_dir, ec);
    if (ec) {
      return std::unexpected(from_error_code(ec));
    }
  }
  if (::mkdir(work_dir.c_str(), 0777) != 0) {
    return std::unexpected(TavrinError::from_errno(errno));
  }
  if (created != nullptr) {
    *created = work_dir;
  }
  const UniqueFd work_fd = TAVRIN_TRY(detail::open_directory(work_dir.string()));

  const int archive_fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (archive_fd < 0) {
    return std::unexpected(TavrinError::from_errno(errno));
  }
  const UniqueFd archive_file(archive_fd);
  auto zip = detail::ZipArchive::read(archive_file.get());
  if (!zip) {
    return std::unexpected(bad_archive());
  }
  const auto& entries = zip->entries();
  if (entries.empty()) {
    remove_work_directory(work_dir);
    return std::unexpected(bad_archive());
  }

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
    if (found) {
      remove_work_directory(work_dir);
      return std::unexpected(bad_archive());
    }
    if (entry.uncompressed_size >
        limits.max_cry_bytes - std::min(total_bytes, limits.max_cry_bytes)) {
      remove_work_directory(work_dir);
      return std::unexpected(TavrinError(ErrorKind::FileSizeTooBig));
    }
    total_bytes += entry.uncompressed_size;

    const auto components = contained_components(entry.name);
    if (!components) {
      remove_work_directory(work_dir);
      return std::unexpected(bad_archive());
    }
    fs::path target = work_dir;
    for (const auto& part : *components) {
      target /= part;
    }

    std::error_code ec;
    const fs::path canonical_work_dir = fs::canonical(work_dir, ec);
    if (ec) {
      return std::unexpected(from_error_code(ec));
    }
    const std::span<const std::string> directories(components->data(), components->size() - 1);
    UniqueFd parent = TAVRIN_TRY(detail::open_parent_beneath(work_fd.get(), directories));
    const fs::path canonical_parent = fs::canonical(target.parent_path(), ec);
    if (!ec && !starts_with_components(canonical_parent, canonical_work_dir)) {
      remove_work_directory(work_dir);
      return std::unexpected(bad_archive());
    }
    UniqueFd out = TAVRIN_TRY(detail::create_file_beneath(parent.get(), components->back()));
    TAVRIN_TRY(copy_entry(**reader, entry.uncompressed_size, out));
    found = std::move(target);
  }

  if (!found) {
    remove_work_directory(work_dir);
    return std::unexpected(bad_archive());
  }
  return *found;
}

}  // namespace

Result<fs::path> extract_cry_from_zip(const fs::path& archive, const fs::path& base_dir,
                                      const ExtractLimits& limits) {
  return extract(archive, base_dir, limits, nullptr);
}

Result<fs::path> extract_cry_owned(const fs::path& archive, const fs::path& base_dir,
                                   WorkDirectory& owner, const ExtractLimits& limits) {
  fs::path created;
  auto extracted = extract(archive, base_dir, limits, &created);
  if (!created.empty()) {
    owner = WorkDirectory(base_dir, created);
  }
  return extracted;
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
      remove_work_directory(path_);
    }
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

WorkDirectory::~WorkDirectory() {
  if (!path_.empty()) {
    remove_work_directory(path_);
  }
}

fs::path system_temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

}  // namespace tavrin_core::zip
