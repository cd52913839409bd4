// The steps of a decryption, composed by decrypt() and checked on their own
// by the tests: the key from the header and a password, the content held in
// the header, and the body after it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "tavrin_core/document.hpp"
#include "tavrin_core/models/streaming.hpp"
#include "tavrin_core/utils/bytes.hpp"
#include "tavrin_core/utils/errors.hpp"

namespace tavrin_core::document {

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

// Decrypts `content` (Base64-decoded) as the whole message or as chunks.
// Errors: those of the whole-content and in-memory chunked decryptions, and
// InvalidEncryptedFileFormat when chunks lack their tags or size.
Result<utils::SecretBytes> decrypt_content(Cipher cipher, Layout layout, utils::ByteView content,
                                           utils::ByteView key, const TavrinDoc& doc);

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
