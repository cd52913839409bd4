// Our reader of ZIP archives: the central directory (ZIP64 included), local
// headers, and one decompressing stream per entry with its CRC-32 and size
// checked. Only what extraction needs; nothing is written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin_core/utils/errors.hpp"
#include "zip/source.hpp"

namespace tavrin_core::zip::detail {

// The Io text of an entry whose data ends before its declared size.
inline constexpr std::string_view entry_shorter_text = "entry is shorter than its declared size";

enum class Method : std::uint16_t {
  Stored = 0,
  Deflate = 8,
  Deflate64 = 9,
  Bzip2 = 12,
  Lzma = 14,
  Zstandard = 93,
  Xz = 95,
};

// One central directory record.
struct ZipEntry {
  std::string name;      // decoded, UTF-8
  std::string raw_name;  // as stored in the central directory
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;

  // Name ends with "/" or "\".
  [[nodiscard]] bool is_directory() const;
  // The archive records a Unix file mode, and it is a symbolic link.
  [[nodiscard]] bool is_symlink() const;
  // Traditional, strong or AES encryption.
  [[nodiscard]] bool is_encrypted() const;
};

// The decompressed data of one entry. Counts the bytes and checks them
// against the declared size as they appear, and the CRC-32 at the end.
class EntryReader {
 public:
  class Decoder {
   public:
    virtual ~Decoder() = default;
    // Fills as much of `out` as it can; 0 at the end of the data. Io.
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  };

  EntryReader(std::unique_ptr<RangeSource> source, std::unique_ptr<Decoder> decoder,
              std::uint64_t declared_size, std::uint32_t declared_crc32);

  // Fills `out` with the next bytes; 0 once the entry has ended. The CRC-32
  // is checked by the read that reaches the declared size, whose bytes are
  // then withheld on a mismatch. Io: damaged data, "Invalid checksum", more
  // data than the declared uncompressed size (refused before the excess is
  // returned), or less (entry_shorter_text, where the data ends), and memory
  // running out (TavrinError::out_of_memory).
  // InvalidEncryptedFileFormat: a later XZ block or Zstandard frame needs
  // more memory than a decoder may use (the first is checked by open()).
  Result<std::size_t> read(std::span<std::uint8_t> out);

  // Leaves the CRC-32 to the caller, who computes it elsewhere (on the writer
  // thread) over exactly the bytes returned and compares it with declared_crc32().
  void defer_crc32() { crc_deferred_ = true; }
  [[nodiscard]] std::uint32_t declared_crc32() const { return declared_crc32_; }
  [[nodiscard]] std::uint64_t declared_size() const { return declared_size_; }
  // A read failed because the bytes did not match the declared CRC-32.
  [[nodiscard]] bool checksum_failed() const { return checksum_failed_; }

 private:
  std::unique_ptr<RangeSource> source_;
  std::unique_ptr<Decoder> decoder_;
  std::uint64_t declared_size_;
  std::uint32_t declared_crc32_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc32_ = 0;
  bool finished_ = false;
  bool crc_deferred_ = false;
  bool checksum_failed_ = false;
};

class ZipArchive {
 public:
  // Reads the central directory of the open archive `fd` (kept open by the
  // caller while the archive is used). InvalidEncryptedFileFormat for
  // anything that is not a readable single-disk archive, and for a directory
  // larger than its entries can fill or than the fixed cap; Io
  // (TavrinError::out_of_memory) when memory for it runs out.
  static Result<ZipArchive> read(int fd);

  [[nodiscard]] const std::vector<ZipEntry>& entries() const { return entries_; }

  // Opens entry `index` for reading. Io (entry_shorter_text) for a stored
  // entry with fewer bytes than its declared size. InvalidEncryptedFileFormat
  // when the entry is encrypted, uses another method, is stored with more
  // bytes than its declared size,
  // has a damaged local header or one whose name, method, CRC-32 or sizes
  // differ from its central record's, data that overlaps another entry or
  // the central directory (how overlap "zip bombs" are built), or a
  // dictionary or window that needs more memory than a decoder may use. Io
  // (TavrinError::out_of_memory) when the decoder cannot have its memory.
  Result<std::unique_ptr<EntryReader>> open(std::size_t index) const;

 private:
  // Where the end records place the central directory.
  struct DirectoryLocation {
    std::uint64_t entry_count = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;  // the directory ends at or before this offset
  };

  ZipArchive(int fd, std::uint64_t directory_offset)
      : fd_(fd), directory_offset_(directory_offset) {}

  static Result<ZipArchive> read_directory(int fd);
  static Result<DirectoryLocation> find_end_record(int fd, std::uint64_t file_size);
  static Result<void> apply_zip64_end_record(int fd, DirectoryLocation& location);
  static Result<void> check_directory_size(const DirectoryLocation& location);
  Result<void> parse_records(std::span<const std::uint8_t> directory, std::uint64_t entry_count);
  void index_offsets();

  Result<std::uint64_t> data_limit(std::uint64_t offset) const;
  Result<std::uint64_t> check_local_header(const ZipEntry& entry, std::uint64_t limit) const;
  static Result<std::unique_ptr<EntryReader::Decoder>> make_decoder(const ZipEntry& entry,
                                                                    RangeSource& source);

  int fd_;
  std::uint64_t directory_offset_;
  std::vector<ZipEntry> entries_;
  std::vector<std::uint64_t> sorted_offsets_;  // local header offsets, ascending
};

}  // namespace tavrin_core::zip::detail
