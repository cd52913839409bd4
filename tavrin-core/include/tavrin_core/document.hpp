// Opening a document, composed once for both faces: the input path resolved
// to a .cry file (taken out of a .zip when needed), its description, the key
// derived from the header and a password, the ciphertext's layout, and its
// decryption into a pending output file. The faces keep only their wording,
// where the output goes, and their documented differences.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "tavrin_core/crypto/algorithms.hpp"
#include "tavrin_core/models/streaming.hpp"
#include "tavrin_core/models/tavrin_doc.hpp"
#include "tavrin_core/utils/bytes.hpp"
#include "tavrin_core/utils/errors.hpp"
#include "tavrin_core/utils/files.hpp"
#include "tavrin_core/zip/extract.hpp"

namespace tavrin_core::document {

using crypto::Cipher;
using crypto::Kdf;
using models::TavrinDoc;

// Decoded content above this size is decrypted in chunks held in memory.
inline constexpr std::size_t chunking_threshold_bytes = 3 * 1024 * 1024;

// The .cry file to read: the input itself, or the entry extracted from a .zip
// input into a fresh work directory that lives as long as `work`.
struct Input {
  std::filesystem::path cry_path;
  zip::WorkDirectory work;
};

// A path whose extension is "zip" (any case) gives up its one .cry entry,
// extracted under the system's temporary directory; any other path is the
// document itself. `observer` sees the extraction's progress (bytes of the
// entry) and may cancel it. Errors: those of the extraction (the work
// directory is removed on every failure).
Result<Input> open_input(const std::filesystem::path& path,
                         const models::streaming::Observer& observer = {});

// Why no key came out of the header and the password.
enum class KeyFailure {
  MissingSalt,     // no `salt`
  InvalidSalt,     // `salt` is not Base64
  MissingKdf,      // no `pbkdf` section
  UnsupportedKdf,  // `pbkdf.algorithm` names no known function
  Derivation,      // the function failed (a salt of other than 16 bytes)
};
struct KeyError {
  KeyFailure failure;
  TavrinError error;  // KeyDerivation, or Base64Decoding for InvalidSalt
};

// Whether the header has what deriving a key needs: the checks of KeyFailure
// up to UnsupportedKdf, in that order; the first failing one is reported.
std::optional<KeyError> check_key_config(const TavrinDoc& doc);

// The content key from the header's salt and key-derivation function. The
// checks run in the order of KeyFailure; the first failing one is reported.
std::expected<utils::SecretBytes, KeyError> derive_key(const TavrinDoc& doc,
                                                       utils::ByteView password);

// Where the ciphertext is and how it is sealed.
enum class Layout {
  Whole,           // `content`, one message
  ChunkedContent,  // `content`, chunks of `chunkSize` under one nonce
  Body,            // the bytes after the header, 1 MiB chunks with a nonce each
};

// The window's rule: the body when the header says `streamingMode` and lists
// `chunkTags`, otherwise the whole content.
bool declares_body(const TavrinDoc& doc);
// The command line's rule, given the decoded content's size: the body when the
// header declares one and `content` is empty, chunks above the threshold,
// otherwise the whole content.
Layout layout_by_content(const TavrinDoc& doc, std::size_t content_bytes);

// Decrypts `content` (Base64-decoded) as the whole message or as chunks.
// Errors: those of the whole-content and in-memory chunked decryptions, and
// InvalidEncryptedFileFormat when chunks lack their tags or size.
Result<utils::SecretBytes> decrypt_content(Cipher cipher, Layout layout, utils::ByteView content,
                                           utils::ByteView key, const TavrinDoc& doc);

// Every fact about a document that either face shows, computed once from its
// header (and, for a body after the header, the file's size).
struct Description {
  TavrinDoc doc;
  Layout layout = Layout::Whole;  // by content, as decryption will take it
  // The ciphertext's exact size: `content` decoded, or the body after the
  // header. Absent when `content` is not Base64.
  std::optional<std::uint64_t> size_bytes;
  std::size_t chunk_count = 0;  // tags listed
  std::int64_t chunk_size = 0;  // the header's `chunkSize`, 0 when absent
  // The size estimated from the header alone: the listed chunks at 1 MiB
  // each when the header says `streamingMode`, else three quarters of the
  // Base64 text of `content`.
  std::uint64_t estimated_size = 0;
  bool password_mode = false;  // `encryptionMode` is exactly "PASSWORD"
  // `encryptionMode` is "CERTIFICATE" and there is a `kewc` section: with the
  // letter case ignored (the command line shows the recipient then), and
  // exactly as written (the window's description).
  bool certificate_any_case = false;
  bool certificate_exact = false;
};

// Describes the .cry document at `cry_path`, or the one open as `fd` (read
// from its start; the descriptor is not kept).
struct DescribeError {
  enum class Stage { Header, Body } stage;  // which read failed
  TavrinError error;
};
std::expected<Description, DescribeError> describe(const std::filesystem::path& cry_path);
std::expected<Description, DescribeError> describe(int fd);

// The document opened for its body.
class Body {
 public:
  enum class Failure { Open, Read, NoHeaderEnd };
  struct Error {
    Failure failure;
    TavrinError error;  // Io; InvalidEncryptedFileFormat for NoHeaderEnd
  };

  // Opens `cry_path` and finds where the header ends.
  static std::expected<Body, Error> open(const std::filesystem::path& cry_path);
  // The same for a document the caller has open (a duplicate of `file` is kept).
  static std::expected<Body, Error> open(int file);

  Body(Body&& other) noexcept;
  Body& operator=(Body&&) = delete;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body();

  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  // The bytes after the header when it was opened.
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // Why decrypt_into stopped.
  struct DecryptError {
    enum class Stage { Decrypt, Output, Cancelled } stage;
    TavrinError error;  // the streaming decryption's, or Io for the output
  };

  // Decrypts the body chunk by chunk into `sink`, the one-thread loop's output
  // and errors (see models::streaming); a sink failure is the Output stage.
  // Stops before the next chunk once the observer's cancel flag is set.
  std::expected<void, DecryptError> decrypt_into(
      const models::streaming::Sink& sink, const TavrinDoc& doc, utils::ByteView key,
      const models::streaming::Observer& observer = {}) const;

 private:
  static std::expected<Body, Error> scan(int fd);
  Body(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), size_(size) {}
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace tavrin_core::document
