// Opens content sealed with AES-256-GCM or ChaCha20-Poly1305 (12-byte nonce,
// 16-byte tag, empty associated data): whole, or in chunks held in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin_core/crypto/algorithms.hpp"
#include "tavrin_core/utils/bytes.hpp"
#include "tavrin_core/utils/errors.hpp"

namespace tavrin_core::crypto::decryption {

// Whole content. nonce and tag are Base64 texts (12 and 16 bytes decoded).
// Errors, first failing check wins: KeyDerivation (key not 32 bytes),
// Base64Decoding (nonce, then tag), InvalidPassword (authentication).
Result<utils::SecretBytes> decrypt_aes_gcm(utils::ByteView ciphertext, utils::ByteView key,
                                           std::string_view nonce_b64, std::string_view tag_b64);
Result<utils::SecretBytes> decrypt_chacha20poly1305(utils::ByteView ciphertext, utils::ByteView key,
                                                    std::string_view nonce_b64,
                                                    std::string_view tag_b64);

// Chunked body in memory: chunks of chunk_size bytes, one common nonce, tag i
// per chunk. chunk_size is the header's signed value; zero or negative is
// refused with InvalidEncryptedFileFormat. Errors: KeyDerivation,
// Base64Decoding, InvalidEncryptedFileFormat (tag count), InvalidPassword.
Result<utils::SecretBytes> decrypt_streaming_aes_gcm(utils::ByteView body, utils::ByteView key,
                                                     std::string_view nonce_b64,
                                                     const std::vector<std::string>& chunk_tags_b64,
                                                     std::int64_t chunk_size);
Result<utils::SecretBytes> decrypt_streaming_chacha20poly1305(
    utils::ByteView body, utils::ByteView key, std::string_view nonce_b64,
    const std::vector<std::string>& chunk_tags_b64, std::int64_t chunk_size);

// The same for the cipher the header names.
Result<utils::SecretBytes> decrypt_whole(Cipher cipher, utils::ByteView ciphertext,
                                         utils::ByteView key, std::string_view nonce_b64,
                                         std::string_view tag_b64);
Result<utils::SecretBytes> decrypt_chunked(Cipher cipher, utils::ByteView body, utils::ByteView key,
                                           std::string_view nonce_b64,
                                           const std::vector<std::string>& chunk_tags_b64,
                                           std::int64_t chunk_size);

}  // namespace tavrin_core::crypto::decryption
