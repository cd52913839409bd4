// Takes the one .cry document out of a ZIP archive into a fresh work
// directory. Hostile archives are the normal case for this code.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tavrin_core/io/source.hpp"
#include "tavrin_core/utils/errors.hpp"
#include "tavrin_core/utils/files.hpp"

namespace tavrin_core::zip {

// True when the file starts with the ZIP local-header signature "PK\3\4".
// Errors: Io (including "failed to fill whole buffer" for files under 4 bytes,
// and "not a regular file" for a FIFO, socket or device, refused without
// waiting on it).
Result<bool> is_valid_zip_file(const std::filesystem::path& path);

// Extracts the archive's single .cry entry to base_dir/<uuid v4>/<entry name>
// and returns that path. The work directory is left for the caller (see
// WorkDirectory). Errors: Io (also an archive that is not a regular file, and
// memory running out), InvalidEncryptedFileFormat (also an entry name of more
// than 64 components, which removes the work directory, and an entry whose
// dictionary or window would need more than 72 MiB), FileSizeTooBig.
Result<std::filesystem::path> extract_cry_from_zip(const std::filesystem::path& archive,
                                                   const std::filesystem::path& base_dir);

// Limits applied while extracting. The defaults are the product's; tests lower them.
struct ExtractLimits {
  // Total declared uncompressed size of the .cry entries; above it: FileSizeTooBig.
  std::uint64_t max_cry_bytes = 1'073'741'824;
  // Looked at while the .cry entry is copied; once true, extraction stops with
  // Io "cancelled" (the work directory is removed like after any failure).
  const std::atomic<bool>* cancel = nullptr;
  // Called while the .cry entry is copied: bytes written and the declared size.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

// As above, with explicit limits.
Result<std::filesystem::path> extract_cry_from_zip(const std::filesystem::path& archive,
                                                   const std::filesystem::path& base_dir,
                                                   const ExtractLimits& limits);

// Owns the work directory of one extraction and removes it, with everything
// in it, when it goes out of scope (a failure there is ignored; call remove()
// to learn of it). Removal holds a few descriptors however deep the tree.
class WorkDirectory {
 public:
  WorkDirectory() = default;
  // `extracted` is a path returned by extract_cry_from_zip for `base_dir`; owns
  // base_dir/<uuid>. Anything else (not below base_dir, no work directory
  // name) gives an owner of nothing.
  WorkDirectory(const std::filesystem::path& base_dir, const std::filesystem::path& extracted);
  WorkDirectory(WorkDirectory&& other) noexcept;
  WorkDirectory& operator=(WorkDirectory&& other) noexcept;
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  ~WorkDirectory();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Removes the work directory now. Io when some of it could not be removed;
  // the owner then keeps the path (and tries once more when destroyed).
  Result<void> remove();

 private:
  std::filesystem::path path_;
};

// Extracts as extract_cry_from_zip does and hands the work directory to
// `owner` as soon as it exists, before anything else can fail, so that it is
// removed on every outcome, also on the failures after which
// extract_cry_from_zip leaves it in place. When the extraction's own removal
// fails, `owner` still holds the directory and its remove() reports why.
Result<std::filesystem::path> extract_cry_owned(const std::filesystem::path& archive,
                                                const std::filesystem::path& base_dir,
                                                WorkDirectory& owner,
                                                const ExtractLimits& limits = {});

// The archive's one .cry entry, read in place: nothing is written anywhere.
struct CryEntry {
  std::unique_ptr<io::Source> source;  // the entry's bytes, owning the archive
  std::string name;                    // as the archive names it
};
// Opens the .cry entry of the archive open as `archive` under the rules of
// extract_cry_from_zip (the one entry, sizes, ratio, methods, name); its
// CRC-32 is checked when its end is read. The source's remaining() is the
// entry's true size: a compressed entry is decompressed once, to its end,
// before it is handed out (`limits.cancel` stops that with Io "cancelled"),
// and one whose data ends short of its declared size is refused here.
// `limits.progress` is not used: the reader of the source watches the work.
// Errors: those of extract_cry_from_zip, and Io (also memory running out,
// TavrinError::out_of_memory) where an entry's data cannot be read.
Result<CryEntry> open_cry_entry(utils::UniqueFd archive, const ExtractLimits& limits = {});

// The error of an entry whose bytes do not match their CRC-32: the read that
// reaches the entry's end fails with it, its bytes withheld.
bool is_checksum_mismatch(const TavrinError& error);

// The error of an entry whose data ends before the size its archive declares
// (a stored entry with fewer bytes, or compressed data that ends early):
// opening the entry fails with it, before anything else reads the entry.
bool is_cut_short(const TavrinError& error);

// The system's temporary directory (honours TMPDIR).
std::filesystem::path system_temp_dir();

}  // namespace tavrin_core::zip
