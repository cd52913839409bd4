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

// A document of the regular file open as `fd`, read from its start through
// a descriptor of its own. Io.
Result<Document> document_of(int fd);

}  // namespace tavrin_core::document
