#include "zip/archive.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zlib.h>
// ZSTD_getFrameHeader, to learn a frame's window before decoding it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include "tavrin_core/utils/utf8.hpp"
#include "zip/deflate64.hpp"
#include "zip/names.hpp"

namespace tavrin_core::zip::detail {

namespace {

constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t end_record_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_record_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t digital_signature_signature = 0x05054b50;

constexpr std::size_t local_header_bytes = 30;
constexpr std::size_t central_header_bytes = 46;
constexpr std::size_t end_record_bytes = 22;
constexpr std::size_t zip64_locator_bytes = 20;
constexpr std::size_t zip64_end_record_bytes = 56;
constexpr std::size_t max_comment_bytes = 0xFFFF;

constexpr std::uint16_t zip64_extra_id = 0x0001;
constexpr std::uint16_t unicode_path_extra_id = 0x7075;

constexpr std::uint16_t flag_encrypted = 0x0001;
constexpr std::uint16_t flag_lzma_end_marker = 0x0002;
constexpr std::uint16_t flag_data_descriptor = 0x0008;
constexpr std::uint16_t flag_strong_encryption = 0x0040;
constexpr std::uint16_t flag_utf8 = 0x0800;

constexpr unsigned host_unix = 3;
constexpr unsigned host_osx = 19;

// A central record is at most its fixed part and three 16-bit lengths of
// name, extra field and comment; a signature record may close the directory.
constexpr std::uint64_t max_central_record_bytes = central_header_bytes + 3 * 0xFFFF;
constexpr std::uint64_t max_signature_record_bytes = 6 + 0xFFFF;
// Room for about 100,000 entries with ordinary names; an archive that carries
// one document needs a small fraction of it.
constexpr std::uint64_t max_directory_bytes = 16ull * 1024 * 1024;

// The dictionary (LZMA, XZ) and window (Zstandard) sizes come from the archive
// and each claims that much memory. Every xz preset (-9: 64 MiB), 7-Zip's
// default level (32 MiB) and zstd up to -19 (8 MiB) stay within 64 MiB; the
// rest leaves room for the decoder's own tables. 7-Zip's ultra level on
// documents above 64 MiB and zstd's --ultra levels ask for more and are refused.
// BZIP2 (under 4 MB), Deflate and Deflate64 are small by their format.
constexpr std::uint64_t decoder_memory_limit_bytes = 72ull * 1024 * 1024;
constexpr int zstd_window_log_max = 26;  // 64 MiB
static_assert((1ull << zstd_window_log_max) <= decoder_memory_limit_bytes);
constexpr std::size_t decoder_input_bytes = 64 * 1024;

TavrinError bad_archive() {
  return TavrinError(ErrorKind::InvalidEncryptedFileFormat);
}

bool is_supported(std::uint16_t method) {
  switch (static_cast<Method>(method)) {
    case Method::Stored:
    case Method::Deflate:
    case Method::Deflate64:
    case Method::Bzip2:
    case Method::Lzma:
    case Method::Zstandard:
    case Method::Xz:
      return true;
  }
  return false;
}

// Little-endian field reader over a byte range; reading past its end marks it failed.
class Fields {
 public:
  explicit Fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t get(std::size_t width) {
    if (failed_ || bytes_.size() - pos_ < width) {
      failed_ = true;
      pos_ = bytes_.size();
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value |= static_cast<std::uint64_t>(bytes_[pos_ + i]) << (8 * i);
    }
    pos_ += width;
    return value;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t u64() { return get(8); }
  std::span<const std::uint8_t> take(std::size_t count) {
    if (failed_ || bytes_.size() - pos_ < count) {
      failed_ = true;
      pos_ = bytes_.size();
      return {};
    }
    const auto out = bytes_.subspan(pos_, count);
    pos_ += count;
    return out;
  }
  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] std::size_t left() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Applies the ZIP64 and Unicode Path extra fields of a central record.
Result<void> apply_extra_fields(ZipEntry& entry, std::span<const std::uint8_t> extra,
                                std::uint32_t disk_start) {
  bool need_uncompressed = entry.uncompressed_size == 0xFFFFFFFF;
  bool need_compressed = entry.compressed_size == 0xFFFFFFFF;
  bool need_offset = entry.local_header_offset == 0xFFFFFFFF;
  bool need_disk = disk_start == 0xFFFF;
  bool have_unicode_name = false;
  Fields fields(extra);
  while (fields.left() >= 4) {
    const std::uint16_t id = fields.u16();
    const std::uint16_t size = fields.u16();
    const auto body = fields.take(size);
    if (fields.failed()) {
      break;  // a cut-off trailing field is ignored, as other readers do
    }
    Fields data(body);
    if (id == zip64_extra_id) {
      if (need_uncompressed) {
        entry.uncompressed_size = data.u64();
        need_uncompressed = data.failed();
      }
      if (need_compressed) {
        entry.compressed_size = data.u64();
        need_compressed = data.failed();
      }
      if (need_offset) {
        entry.local_header_offset = data.u64();
        need_offset = data.failed();
      }
      if (need_disk) {
        need_disk = data.u32() != 0 || data.failed();
      }
    } else if (id == unicode_path_extra_id && !have_unicode_name) {
      // Valid only for version 1 with the CRC-32 of the name it replaces.
      const std::uint8_t version = static_cast<std::uint8_t>(data.get(1));
      const std::uint32_t name_crc = data.u32();
      const auto name = as_text(data.take(data.left()));
      const auto raw_crc =
          crc32_z(0, reinterpret_cast<const Bytef*>(entry.raw_name.data()), entry.raw_name.size());
      if (!data.failed() && version == 1 && name_crc == raw_crc && utils::is_valid_utf8(name)) {
        entry.name = std::string(name);
        have_unicode_name = true;
      }
    }
  }
  if (need_uncompressed || need_compressed || need_offset || need_disk) {
    return std::unexpected(bad_archive());
  }
  return {};
}

// The sizes of a local header whose 32-bit fields hold the ZIP64 placeholder:
// its ZIP64 extra field carries them, uncompressed first, each present when
// its field is the placeholder. False when the record is missing or short.
bool apply_local_zip64(std::span<const std::uint8_t> extra, std::uint64_t& uncompressed,
                       std::uint64_t& compressed) {
  Fields fields(extra);
  while (fields.left() >= 4) {
    const std::uint16_t id = fields.u16();
    const auto body = fields.take(fields.u16());
    if (fields.failed()) {
      return false;
    }
    if (id != zip64_extra_id) {
      continue;
    }
    Fields data(body);
    if (uncompressed == 0xFFFFFFFF) {
      uncompressed = data.u64();
    }
    if (compressed == 0xFFFFFFFF) {
      compressed = data.u64();
    }
    return !data.failed();
  }
  return false;
}

// --- decoders -------------------------------------------------------------

// The memory liblzma's decoder needs for the chain `filters`, whose options
// are freed; nothing when the chain is not one it can decode.
std::optional<std::uint64_t> decoder_memory(lzma_filter* filters) {
  const std::uint64_t memory = lzma_raw_decoder_memusage(filters);
  lzma_filters_free(filters, nullptr);
  if (memory == std::numeric_limits<std::uint64_t>::max()) {
    return std::nullopt;
  }
  return memory;
}

// The memory for the first block of the XZ stream that starts with `head`;
// nothing when its headers are not whole in `head` or not valid (the decoder
// then reports the damage). Later blocks are held to the same limit as they come.
std::optional<std::uint64_t> xz_first_block_memory(std::span<const std::uint8_t> head) {
  lzma_stream_flags flags{};
  if (head.size() <= LZMA_STREAM_HEADER_SIZE ||
      lzma_stream_header_decode(&flags, head.data()) != LZMA_OK) {
    return std::nullopt;
  }
  const auto block_head = head.subspan(LZMA_STREAM_HEADER_SIZE);
  if (block_head[0] == 0) {
    return 0;  // the index follows at once: no block at all
  }
  std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters{};
  lzma_block block{};
  block.version = 1;
  block.check = flags.check;
  block.header_size = lzma_block_header_size_decode(block_head[0]);
  block.filters = filters.data();
  if (block_head.size() < block.header_size ||
      lzma_block_header_decode(&block, nullptr, block_head.data()) != LZMA_OK) {
    return std::nullopt;
  }
  return decoder_memory(filters.data());
}

// The memory for the LZMA data behind the 5 property bytes `properties`.
std::optional<std::uint64_t> lzma_memory(std::span<const std::uint8_t> properties) {
  std::array<lzma_filter, 2> filters{{{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}}};
  if (lzma_properties_decode(&filters[0], nullptr, properties.data(), properties.size()) !=
      LZMA_OK) {
    return std::nullopt;
  }
  return decoder_memory(filters.data());
}

bool above_memory_limit(std::optional<std::uint64_t> memory) {
  return memory && *memory > decoder_memory_limit_bytes;
}

class StoredDecoder final : public EntryReader::Decoder {
 public:
  explicit StoredDecoder(RangeSource& source) : source_(source) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t produced = 0;
    while (produced < out.size()) {
      const std::size_t count = TAVRIN_TRY(source_.read_into(out.subspan(produced)));
      if (count == 0) {
        break;
      }
      produced += count;
    }
    return produced;
  }

 private:
  RangeSource& source_;
};

class DeflateDecoder final : public EntryReader::Decoder {
 public:
  explicit DeflateDecoder(RangeSource& source) : source_(source) {}
  ~DeflateDecoder() override {
    if (initialised_) {
      inflateEnd(&stream_);
    }
  }
  Result<void> init() {
    if (inflateInit2(&stream_, -15) != Z_OK) {
      return std::unexpected(TavrinError::out_of_memory());
    }
    initialised_ = true;
    return {};
  }
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t produced = 0;
    while (produced < out.size() && !ended_) {
      const auto input = TAVRIN_TRY(source_.peek());
      if (input.empty()) {
        return std::unexpected(TavrinError::unexpected_eof());
      }
      stream_.next_in = const_cast<Bytef*>(input.data());
      stream_.avail_in =
          static_cast<uInt>(std::min<std::size_t>(input.size(), decoder_input_bytes));
      stream_.next_out = out.data() + produced;
      const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
      stream_.avail_out = static_cast<uInt>(room);
      const uInt before_in = stream_.avail_in;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      source_.consume(before_in - stream_.avail_in);
      produced += room - stream_.avail_out;
      if (status == Z_STREAM_END) {
        ended_ = true;
      } else if (status == Z_DATA_ERROR || status == Z_NEED_DICT) {
        return std::unexpected(TavrinError::io("corrupt deflate stream"));
      } else if (status == Z_MEM_ERROR) {
        return std::unexpected(TavrinError::out_of_memory());
      }
    }
    return produced;
  }

 private:
  RangeSource& source_;
  z_stream stream_{};
  bool initialised_ = false;
  bool ended_ = false;
};

class Deflate64Adapter final : public EntryReader::Decoder {
 public:
  explicit Deflate64Adapter(RangeSource& source) : decoder_(source) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override { return decoder_.read(out); }

 private:
  Deflate64Decoder decoder_;
};

class Bzip2Decoder final : public EntryReader::Decoder {
 public:
  explicit Bzip2Decoder(RangeSource& source) : source_(source) {}
  ~Bzip2Decoder() override {
    if (initialised_) {
      BZ2_bzDecompressEnd(&stream_);
    }
  }
  Result<void> init() {
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) {
      return std::unexpected(TavrinError::out_of_memory());
    }
    initialised_ = true;
    return {};
  }
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t produced = 0;
    while (produced < out.size() && !ended_) {
      const auto input = TAVRIN_TRY(source_.peek());
      if (input.empty()) {
        return std::unexpected(TavrinError::unexpected_eof());
      }
      const auto in_count =
          static_cast<unsigned>(std::min<std::size_t>(input.size(), decoder_input_bytes));
      const auto room =
          static_cast<unsigned>(std::min<std::size_t>(out.size() - produced, 1u << 30));
      stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(input.data()));
      stream_.avail_in = in_count;
      stream_.next_out = reinterpret_cast<char*>(out.data() + produced);
      stream_.avail_out = room;
      const int status = BZ2_bzDecompress(&stream_);
      source_.consume(in_count - stream_.avail_in);
      produced += room - stream_.avail_out;
      if (status == BZ_STREAM_END) {
        ended_ = true;
      } else if (status == BZ_MEM_ERROR) {
        return std::unexpected(TavrinError::out_of_memory());
      } else if (status != BZ_OK) {
        return std::unexpected(TavrinError::io("corrupt bzip2 stream"));
      }
    }
    return produced;
  }

 private:
  RangeSource& source_;
  bz_stream stream_{};
  bool initialised_ = false;
  bool ended_ = false;
};

// LZMA (method 14, behind a 4-byte version/size prefix and 5 property bytes)
// and XZ (method 95) through liblzma.
class LzmaDecoder final : public EntryReader::Decoder {
 public:
  explicit LzmaDecoder(RangeSource& source) : source_(source) {}
  ~LzmaDecoder() override { lzma_end(&stream_); }

  // InvalidEncryptedFileFormat when the first block needs more than the memory limit.
  Result<void> init_xz() {
    if (above_memory_limit(xz_first_block_memory(TAVRIN_TRY(source_.peek())))) {
      return std::unexpected(bad_archive());
    }
    if (lzma_stream_decoder(&stream_, decoder_memory_limit_bytes, 0) != LZMA_OK) {
      return std::unexpected(TavrinError::out_of_memory());
    }
    return {};
  }

  // The .lzma ("alone") header is the 5 property bytes and the 64-bit
  // uncompressed size, all ones when an end marker closes the data instead.
  // It is fed to the decoder ahead of the entry's data. InvalidEncryptedFileFormat
  // when the properties ask for more than the memory limit.
  Result<void> init_lzma(std::uint64_t size, bool end_marker) {
    std::array<std::uint8_t, 9> prefix{};
    TAVRIN_TRY(read_prefix(prefix));
    if (prefix[2] != 5 || prefix[3] != 0) {
      return std::unexpected(TavrinError::io("unsupported LZMA properties"));
    }
    if (above_memory_limit(lzma_memory(std::span(prefix).subspan(4, 5)))) {
      return std::unexpected(bad_archive());
    }
    if (lzma_alone_decoder(&stream_, decoder_memory_limit_bytes) != LZMA_OK) {
      return std::unexpected(TavrinError::out_of_memory());
    }
    std::memcpy(header_.data(), prefix.data() + 4, 5);
    const std::uint64_t field = end_marker ? std::numeric_limits<std::uint64_t>::max() : size;
    for (std::size_t i = 0; i < 8; ++i) {
      header_[5 + i] = static_cast<std::uint8_t>(field >> (8 * i));
    }
    header_left_ = header_.size();
    return {};
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t produced = 0;
    while (produced < out.size() && !ended_) {
      auto input = TAVRIN_TRY(source_.peek());
      const bool from_header = header_left_ > 0;
      if (from_header) {
        input = std::span<const std::uint8_t>(header_).last(header_left_);
      }
      stream_.next_in = input.data();
      stream_.avail_in = std::min<std::size_t>(input.size(), decoder_input_bytes);
      stream_.next_out = out.data() + produced;
      const std::size_t room = out.size() - produced;
      stream_.avail_out = room;
      const std::size_t before_in = stream_.avail_in;
      // Without more input the decoder is told to finish: it either ends
      // cleanly or reports the data as cut short.
      const lzma_ret status = lzma_code(&stream_, input.empty() ? LZMA_FINISH : LZMA_RUN);
      if (from_header) {
        header_left_ -= before_in - stream_.avail_in;
      } else {
        source_.consume(before_in - stream_.avail_in);
      }
      produced += room - stream_.avail_out;
      if (status == LZMA_STREAM_END) {
        ended_ = true;
      } else if (status == LZMA_MEMLIMIT_ERROR) {
        return std::unexpected(bad_archive());  // a later block's dictionary
      } else if (status == LZMA_MEM_ERROR) {
        return std::unexpected(TavrinError::out_of_memory());
      } else if (input.empty() && (status == LZMA_BUF_ERROR || room == stream_.avail_out)) {
        return std::unexpected(TavrinError::unexpected_eof());
      } else if (status != LZMA_OK) {
        return std::unexpected(TavrinError::io("corrupt LZMA stream"));
      }
    }
    return produced;
  }

 private:
  Result<void> read_prefix(std::span<std::uint8_t> prefix) {
    std::size_t filled = 0;
    while (filled < prefix.size()) {
      const auto input = TAVRIN_TRY(source_.peek());
      if (input.empty()) {
        return std::unexpected(TavrinError::unexpected_eof());
      }
      const std::size_t count = std::min(input.size(), prefix.size() - filled);
      std::memcpy(prefix.data() + filled, input.data(), count);
      source_.consume(count);
      filled += count;
    }
    return {};
  }

  RangeSource& source_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::array<std::uint8_t, 13> header_{};
  std::size_t header_left_ = 0;
  bool ended_ = false;
};

class ZstdDecoder final : public EntryReader::Decoder {
 public:
  explicit ZstdDecoder(RangeSource& source) : source_(source), stream_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
  // InvalidEncryptedFileFormat when the first frame's window is above the limit.
  Result<void> init() {
    if (stream_ == nullptr) {
      return std::unexpected(TavrinError::out_of_memory());
    }
    if (ZSTD_isError(ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, zstd_window_log_max)) !=
        0U) {
      return std::unexpected(TavrinError::out_of_memory());
    }
    const auto head = TAVRIN_TRY(source_.peek());
    ZSTD_frameHeader frame{};
    if (ZSTD_getFrameHeader(&frame, head.data(), head.size()) == 0 &&
        frame.frameType == ZSTD_frame && frame.windowSize > (1ull << zstd_window_log_max)) {
      return std::unexpected(bad_archive());
    }
    return {};
  }
  // Frames follow one another until the entry's compressed data ends.
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    while (output.pos < output.size) {
      const auto input = TAVRIN_TRY(source_.peek());
      if (input.empty()) {
        if (!frame_complete_) {
          return std::unexpected(TavrinError::unexpected_eof());
        }
        // The decoder may still hold output of a finished frame.
        ZSTD_inBuffer none{nullptr, 0, 0};
        const std::size_t status = ZSTD_decompressStream(stream_, &output, &none);
        if (ZSTD_isError(status) != 0U) {
          return std::unexpected(TavrinError::io("corrupt zstd stream"));
        }
        break;
      }
      ZSTD_inBuffer in{input.data(), std::min<std::size_t>(input.size(), decoder_input_bytes), 0};
      const std::size_t before = output.pos;
      const std::size_t status = ZSTD_decompressStream(stream_, &output, &in);
      source_.consume(in.pos);
      if (ZSTD_getErrorCode(status) == ZSTD_error_frameParameter_windowTooLarge) {
        return std::unexpected(bad_archive());  // a later frame's window
      }
      if (ZSTD_isError(status) != 0U) {
        return std::unexpected(TavrinError::io("corrupt zstd stream"));
      }
      frame_complete_ = status == 0;
      if (in.pos == 0 && output.pos == before) {
        break;  // output full inside the decoder; the caller asks again
      }
    }
    return output.pos;
  }

 private:
  RangeSource& source_;
  ZSTD_DStream* stream_;
  bool frame_complete_ = false;
};

}  // namespace

// --- entries ----------------------------------------------------------------

bool ZipEntry::is_directory() const {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

bool ZipEntry::is_symlink() const {
  const unsigned host = version_made_by >> 8;
  if (host != host_unix && host != host_osx) {
    return false;
  }
  const std::uint32_t mode = external_attributes >> 16;
  return (mode & S_IFMT) == S_IFLNK;
}

bool ZipEntry::is_encrypted() const {
  return (flags & (flag_encrypted | flag_strong_encryption)) != 0;
}

EntryReader::EntryReader(std::unique_ptr<RangeSource> source, std::unique_ptr<Decoder> decoder,
                         std::uint64_t declared_size, std::uint32_t declared_crc32)
    : source_(std::move(source)),
      decoder_(std::move(decoder)),
      declared_size_(declared_size),
      declared_crc32_(declared_crc32) {}

Result<std::size_t> EntryReader::read(std::span<std::uint8_t> out) {
  if (finished_ || out.empty()) {
    return 0;
  }
  const std::size_t count = TAVRIN_TRY(decoder_->read(out));
  if (count == 0) {
    // Data that ends early is cut, whatever its checksum says: the size the
    // directory declares is what the reader of this entry was promised.
    if (produced_ != declared_size_) {
      return std::unexpected(TavrinError::io(std::string(entry_shorter_text)));
    }
    if (!crc_deferred_ && crc32_ != declared_crc32_) {
      checksum_failed_ = true;
      return std::unexpected(TavrinError::io("Invalid checksum"));
    }
    finished_ = true;
    return 0;
  }
  if (count > declared_size_ - produced_) {
    return std::unexpected(TavrinError::io("entry is larger than its declared size"));
  }
  produced_ += count;
  if (!crc_deferred_) {
    crc32_ = static_cast<std::uint32_t>(crc32_z(crc32_, out.data(), count));
    // The last declared bytes are checked before they are given out.
    if (produced_ == declared_size_ && crc32_ != declared_crc32_) {
      checksum_failed_ = true;
      return std::unexpected(TavrinError::io("Invalid checksum"));
    }
  }
  return count;
}

// --- archive ----------------------------------------------------------------

Result<ZipArchive> ZipArchive::read(int fd) {
  try {
    return read_directory(fd);
  } catch (const std::bad_alloc&) {
    // The directory's size is checked before it is held, so this is the
    // machine's limit, not the archive's fault.
    return std::unexpected(TavrinError::out_of_memory());
  }
}

Result<ZipArchive> ZipArchive::read_directory(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(bad_archive());
  }
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  DirectoryLocation location = TAVRIN_TRY(find_end_record(fd, file_size));
  TAVRIN_TRY(apply_zip64_end_record(fd, location));
  TAVRIN_TRY(check_directory_size(location));

  std::vector<std::uint8_t> directory(static_cast<std::size_t>(location.size));
  if (!read_exact_at(fd, location.offset, directory)) {
    return std::unexpected(bad_archive());
  }
  ZipArchive archive(fd, location.offset);
  TAVRIN_TRY(archive.parse_records(directory, location.entry_count));
  archive.index_offsets();
  return archive;
}

// The end record sits in the last 22 + 65535 bytes; the last one whose
// comment fits in the file wins.
Result<ZipArchive::DirectoryLocation> ZipArchive::find_end_record(int fd, std::uint64_t file_size) {
  if (file_size < end_record_bytes) {
    return std::unexpected(bad_archive());
  }
  const std::uint64_t tail_size =
      std::min<std::uint64_t>(file_size, end_record_bytes + max_comment_bytes);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_size));
  if (!read_exact_at(fd, file_size - tail_size, tail)) {
    return std::unexpected(bad_archive());
  }
  std::optional<std::size_t> end_pos;
  for (std::size_t pos = tail.size() - end_record_bytes + 1; pos-- > 0;) {
    Fields probe{std::span(tail).subspan(pos)};
    if (probe.u32() != end_record_signature) {
      continue;
    }
    probe.take(16);
    const std::uint16_t comment_length = probe.u16();
    if (pos + end_record_bytes + comment_length <= tail.size()) {
      end_pos = pos;
      break;
    }
  }
  if (!end_pos) {
    return std::unexpected(bad_archive());
  }
  Fields end{std::span(tail).subspan(*end_pos, end_record_bytes)};
  end.u32();
  const std::uint16_t disk = end.u16();
  const std::uint16_t directory_disk = end.u16();
  const std::uint16_t disk_entries = end.u16();
  DirectoryLocation location;
  location.entry_count = end.u16();
  location.size = end.u32();
  location.offset = end.u32();
  location.limit = file_size - tail_size + *end_pos;  // the end record's own offset
  if (disk != 0 || directory_disk != 0 || disk_entries != location.entry_count) {
    return std::unexpected(bad_archive());
  }
  return location;
}

// A ZIP64 locator just before the end record points to the ZIP64 end record,
// whose counts and offsets replace the 16- and 32-bit ones.
Result<void> ZipArchive::apply_zip64_end_record(int fd, DirectoryLocation& location) {
  const std::uint64_t end_offset = location.limit;
  if (end_offset < zip64_locator_bytes) {
    return {};
  }
  std::array<std::uint8_t, zip64_locator_bytes> locator_bytes{};
  if (!read_exact_at(fd, end_offset - zip64_locator_bytes, locator_bytes)) {
    return std::unexpected(bad_archive());
  }
  Fields locator(locator_bytes);
  if (locator.u32() != zip64_locator_signature) {
    return {};
  }
  const std::uint32_t record_disk = locator.u32();
  const std::uint64_t record_offset = locator.u64();
  const std::uint32_t disk_total = locator.u32();
  if (record_disk != 0 || disk_total > 1 ||
      record_offset > end_offset - zip64_locator_bytes - zip64_end_record_bytes) {
    return std::unexpected(bad_archive());
  }
  std::array<std::uint8_t, zip64_end_record_bytes> record_bytes{};
  if (!read_exact_at(fd, record_offset, record_bytes)) {
    return std::unexpected(bad_archive());
  }
  Fields record(record_bytes);
  if (record.u32() != zip64_end_record_signature) {
    return std::unexpected(bad_archive());
  }
  record.take(12);  // record size, versions
  const std::uint32_t disk = record.u32();
  const std::uint32_t directory_disk = record.u32();
  const std::uint64_t disk_entries = record.u64();
  location.entry_count = record.u64();
  location.size = record.u64();
  location.offset = record.u64();
  location.limit = record_offset;
  if (disk != 0 || directory_disk != 0 || disk_entries != location.entry_count) {
    return std::unexpected(bad_archive());
  }
  return {};
}

// The claimed size is checked before anything is allocated for it: it must
// fit in the file before the end records, below the fixed cap, and within
// what its entries (and a closing signature record) can fill.
Result<void> ZipArchive::check_directory_size(const DirectoryLocation& location) {
  if (location.offset > location.limit || location.size > location.limit - location.offset ||
      location.size > max_directory_bytes ||
      location.entry_count > location.size / central_header_bytes ||
      location.size >
          location.entry_count * max_central_record_bytes + max_signature_record_bytes) {
    return std::unexpected(bad_archive());
  }
  return {};
}

Result<void> ZipArchive::parse_records(std::span<const std::uint8_t> directory,
                                       std::uint64_t entry_count) {
  entries_.reserve(static_cast<std::size_t>(entry_count));
  Fields records(directory);
  for (std::uint64_t i = 0; i < entry_count; ++i) {
    if (records.u32() != central_header_signature) {
      return std::unexpected(bad_archive());
    }
    ZipEntry entry;
    entry.version_made_by = records.u16();
    records.u16();  // version needed
    entry.flags = records.u16();
    entry.method = records.u16();
    records.u32();  // modification time and date
    entry.crc32 = records.u32();
    entry.compressed_size = records.u32();
    entry.uncompressed_size = records.u32();
    const std::uint16_t name_length = records.u16();
    const std::uint16_t extra_length = records.u16();
    const std::uint16_t comment_length = records.u16();
    const std::uint16_t disk_start = records.u16();
    records.u16();  // internal attributes
    entry.external_attributes = records.u32();
    entry.local_header_offset = records.u32();
    entry.raw_name = std::string(as_text(records.take(name_length)));
    const auto extra = records.take(extra_length);
    records.take(comment_length);
    if (records.failed()) {
      return std::unexpected(bad_archive());
    }
    entry.name = (entry.flags & flag_utf8) != 0 ? utils::to_utf8_lossy(entry.raw_name)
                                                : cp437_to_utf8(entry.raw_name);
    if (!apply_extra_fields(entry, extra, disk_start)) {
      return std::unexpected(bad_archive());
    }
    entries_.push_back(std::move(entry));
  }
  // Whatever follows the records may only be the directory's signature record.
  if (records.left() != 0) {
    Fields rest(directory);
    rest.take(records.position());
    if (rest.u32() != digital_signature_signature) {
      return std::unexpected(bad_archive());
    }
  }
  return {};
}

void ZipArchive::index_offsets() {
  sorted_offsets_.reserve(entries_.size());
  for (const auto& entry : entries_) {
    sorted_offsets_.push_back(entry.local_header_offset);
  }
  std::sort(sorted_offsets_.begin(), sorted_offsets_.end());
}

Result<std::unique_ptr<EntryReader>> ZipArchive::open(std::size_t index) const {
  const ZipEntry& entry = entries_.at(index);
  if (entry.is_encrypted() || !is_supported(entry.method)) {
    return std::unexpected(bad_archive());
  }
  // Stored bytes are the entry itself: two sizes that differ are a lie about
  // one of them, and fewer bytes than declared are an entry cut short.
  if (entry.method == static_cast<std::uint16_t>(Method::Stored) &&
      entry.compressed_size != entry.uncompressed_size) {
    return std::unexpected(entry.compressed_size < entry.uncompressed_size
                               ? TavrinError::io(std::string(entry_shorter_text))
                               : bad_archive());
  }
  const std::uint64_t limit = TAVRIN_TRY(data_limit(entry.local_header_offset));
  const std::uint64_t data_offset = TAVRIN_TRY(check_local_header(entry, limit));
  auto source = std::make_unique<RangeSource>(fd_, data_offset, entry.compressed_size);
  auto decoder = TAVRIN_TRY(make_decoder(entry, *source));
  return std::make_unique<EntryReader>(std::move(source), std::move(decoder),
                                       entry.uncompressed_size, entry.crc32);
}

// Where the entry at `offset` must end: at the next entry's local header, or
// the central directory. Two entries never share bytes.
Result<std::uint64_t> ZipArchive::data_limit(std::uint64_t offset) const {
  const auto next = std::upper_bound(sorted_offsets_.begin(), sorted_offsets_.end(), offset);
  const bool shared_offset = next - std::lower_bound(sorted_offsets_.begin(), next, offset) > 1;
  const std::uint64_t limit = next == sorted_offsets_.end() ? directory_offset_ : *next;
  if (shared_offset || offset > limit || limit - offset < local_header_bytes) {
    return std::unexpected(bad_archive());
  }
  return limit;
}

// Checks the entry's local header against its central record and returns
// where its data starts; header and data must end by `limit`. A reader that
// walks the local headers (a streaming extractor) must find the same entry
// as this one: the same name, method, CRC-32 and sizes. Where the local
// header flags a data descriptor, its CRC-32 and sizes may be left as zeros.
Result<std::uint64_t> ZipArchive::check_local_header(const ZipEntry& entry,
                                                     std::uint64_t limit) const {
  const std::uint64_t offset = entry.local_header_offset;
  std::array<std::uint8_t, local_header_bytes> header_bytes{};
  if (!read_exact_at(fd_, offset, header_bytes)) {
    return std::unexpected(bad_archive());
  }
  Fields header(header_bytes);
  if (header.u32() != local_header_signature) {
    return std::unexpected(bad_archive());
  }
  header.take(2);  // version needed
  const std::uint16_t local_flags = header.u16();
  const std::uint16_t local_method = header.u16();
  header.take(4);  // time and date
  const std::uint32_t local_crc32 = header.u32();
  std::uint64_t local_compressed = header.u32();
  std::uint64_t local_uncompressed = header.u32();
  const std::uint16_t name_length = header.u16();
  const std::uint16_t extra_length = header.u16();
  if ((local_flags & (flag_encrypted | flag_strong_encryption)) != 0 ||
      local_method != entry.method) {
    return std::unexpected(bad_archive());
  }
  const std::uint64_t data_offset = offset + local_header_bytes + name_length + extra_length;
  if (data_offset > limit || entry.compressed_size > limit - data_offset) {
    return std::unexpected(bad_archive());
  }
  if (name_length != entry.raw_name.size()) {
    return std::unexpected(bad_archive());
  }
  // The name, and the extra field after it when the sizes are in its ZIP64 record.
  const bool zip64_sizes = local_compressed == 0xFFFFFFFF || local_uncompressed == 0xFFFFFFFF;
  std::vector<std::uint8_t> tail(std::size_t{name_length} + (zip64_sizes ? extra_length : 0U));
  if (!read_exact_at(fd_, offset + local_header_bytes, tail)) {
    return std::unexpected(bad_archive());
  }
  if (as_text(std::span(tail).first(name_length)) != entry.raw_name) {
    return std::unexpected(bad_archive());
  }
  if (zip64_sizes && !apply_local_zip64(std::span(tail).subspan(name_length), local_uncompressed,
                                        local_compressed)) {
    return std::unexpected(bad_archive());
  }
  const bool descriptor = (local_flags & flag_data_descriptor) != 0;
  const auto agrees = [descriptor](std::uint64_t local, std::uint64_t central) {
    return local == central || (descriptor && local == 0);
  };
  if (!agrees(local_crc32, entry.crc32) || !agrees(local_compressed, entry.compressed_size) ||
      !agrees(local_uncompressed, entry.uncompressed_size)) {
    return std::unexpected(bad_archive());
  }
  return data_offset;
}

Result<std::unique_ptr<EntryReader::Decoder>> ZipArchive::make_decoder(const ZipEntry& entry,
                                                                       RangeSource& source) {
  std::unique_ptr<EntryReader::Decoder> decoder;
  Result<void> ready;
  switch (static_cast<Method>(entry.method)) {
    case Method::Stored:
      decoder = std::make_unique<StoredDecoder>(source);
      break;
    case Method::Deflate: {
      auto deflate = std::make_unique<DeflateDecoder>(source);
      ready = deflate->init();
      decoder = std::move(deflate);
      break;
    }
    case Method::Deflate64:
      decoder = std::make_unique<Deflate64Adapter>(source);
      break;
    case Method::Bzip2: {
      auto bzip2 = std::make_unique<Bzip2Decoder>(source);
      ready = bzip2->init();
      decoder = std::move(bzip2);
      break;
    }
    case Method::Lzma: {
      auto lzma = std::make_unique<LzmaDecoder>(source);
      ready = lzma->init_lzma(entry.uncompressed_size, (entry.flags & flag_lzma_end_marker) != 0);
      decoder = std::move(lzma);
      break;
    }
    case Method::Xz: {
      auto xz = std::make_unique<LzmaDecoder>(source);
      ready = xz->init_xz();
      decoder = std::move(xz);
      break;
    }
    case Method::Zstandard: {
      auto zstd = std::make_unique<ZstdDecoder>(source);
      ready = zstd->init();
      decoder = std::move(zstd);
      break;
    }
  }
  if (!ready) {
    // Memory a decoder cannot have is said as such; anything else is damage.
    return std::unexpected(ready.error().is_out_of_memory() ? ready.error() : bad_archive());
  }
  return decoder;
}

}  // namespace tavrin_core::zip::detail
