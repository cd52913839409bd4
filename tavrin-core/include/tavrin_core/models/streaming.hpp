// Decrypts a streaming document's body (1 MiB chunks after the header, one
// nonce per chunk) straight from the input file into the output file.
#pragma once

#include <cstdint>
#include <filesystem>

#include "tavrin_core/models/tavrin_doc.hpp"
#include "tavrin_core/utils/bytes.hpp"
#include "tavrin_core/utils/errors.hpp"

namespace tavrin_core::models::streaming {

inline constexpr std::size_t chunk_size_bytes = 1'048'576;

// Reads the body from `body_offset` of `input` and writes the plaintext to
// `output` (created or truncated). On failure the output holds the chunks
// opened before the failing one. Errors: InvalidEncryptedFileFormat (no
// chunkTags), Base64Decoding, Io, UnsupportedCipherAlgorithm, KeyDerivation,
// InvalidNonce, DecryptContent.
Result<void> decrypt_streaming_file(const std::filesystem::path& input, const TavrinDoc& doc,
                                    utils::ByteView key, const std::filesystem::path& output,
                                    std::uint64_t body_offset);

// One chunk. Errors: KeyDerivation, InvalidNonce, DecryptContent.
Result<utils::SecretBytes> decrypt_chunk_aes_gcm(utils::ByteView chunk, utils::ByteView key,
                                                 utils::ByteView nonce, utils::ByteView tag);
Result<utils::SecretBytes> decrypt_chunk_chacha20(utils::ByteView chunk, utils::ByteView key,
                                                  utils::ByteView nonce, utils::ByteView tag);

}  // namespace tavrin_core::models::streaming
