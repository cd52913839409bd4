/*
 * Decrypts and authenticates ciphertext with AES-256-GCM or ChaCha20-Poly1305, either as one piece
 * with a single tag or as consecutive chunks with a tag each. The public functions pick the cipher
 * and forward to one of two shared routines, which check the key length, decode the Base64 nonce
 * and tags, build an opener and write into a SecretBytes buffer as long as the ciphertext.
 * Plaintext is returned only once the opener has accepted it in full; otherwise the caller gets an
 * error kind and no bytes.
 */
#include "tavrin_core/crypto/decryption.hpp"

#include "crypto/aead.hpp"
#include "tavrin_core/utils/base64.hpp"

namespace tavrin_core::crypto::decryption {

namespace {

using detail::AeadCipher;
using detail::AeadOpener;

TavrinError error(ErrorKind kind) {
  return TavrinError(kind);
}

// Decodes a Base64 field that must hold exactly `size` bytes.
Result<utils::Bytes> decode_exact(std::string_view text, std::size_t size) {
  auto bytes = utils::base64::decode(text);
  // Undecodable text and a wrong decoded length give the same error, so callers cannot tell the
  // two apart.
  if (!bytes || bytes->size() != size) {
    return std::unexpected(error(ErrorKind::Base64Decoding));
  }
  // *bytes is an lvalue, so without the move the return would copy the buffer.
  return std::move(*bytes);
}

// Reports a failed opener as KeyDerivation, the same kind the callers use for a key of the wrong
// length.
Result<AeadOpener> set_up(AeadCipher cipher, utils::ByteView key) {
  auto opener = AeadOpener::create(cipher, key);
  if (!opener) {
    return std::unexpected(error(ErrorKind::KeyDerivation));
  }
  return std::move(*opener);
}

Result<utils::SecretBytes> decrypt_whole_impl(AeadCipher cipher, utils::ByteView ciphertext,
                                              utils::ByteView key, std::string_view nonce_b64,
                                              std::string_view tag_b64) {
  // The key is checked before any decoding, so a bad key is reported even when the nonce or tag is
  // malformed too.
  if (key.size() != detail::aead_key_bytes) {
    return std::unexpected(error(ErrorKind::KeyDerivation));
  }
  const auto nonce = TAVRIN_TRY(decode_exact(nonce_b64, detail::aead_nonce_bytes));
  const auto tag = TAVRIN_TRY(decode_exact(tag_b64, detail::aead_tag_bytes));
  auto opener = TAVRIN_TRY(set_up(cipher, key));

  utils::SecretBytes plaintext(ciphertext.size());
  if (!opener.open(nonce, {}, ciphertext, {}, tag, plaintext.data())) {
    // A failed tag check cannot tell a wrong key from altered ciphertext, so both come back as
    // InvalidPassword.
    return std::unexpected(error(ErrorKind::InvalidPassword));  // unverified bytes wiped on release
  }
  return plaintext;
}

// Opens the body in steps of chunk_size, each piece with its own tag, and writes it at the same
// offset in the output. Only the last chunk may be shorter: 10 bytes with a chunk_size of 4 need
// three tags and are opened as 4, 4 and 2 bytes.
Result<utils::SecretBytes> decrypt_chunked_impl(AeadCipher cipher, utils::ByteView body,
                                                utils::ByteView key, std::string_view nonce_b64,
                                                const std::vector<std::string>& chunk_tags_b64,
                                                std::int64_t chunk_size) {
  if (key.size() != detail::aead_key_bytes) {
    return std::unexpected(error(ErrorKind::KeyDerivation));
  }
  const auto nonce = TAVRIN_TRY(decode_exact(nonce_b64, detail::aead_nonce_bytes));
  auto opener = TAVRIN_TRY(set_up(cipher, key));

  // Must come before the cast and the division: a negative size would turn into a huge unsigned
  // one, and zero would divide by zero.
  if (chunk_size <= 0) {
    return std::unexpected(error(ErrorKind::InvalidEncryptedFileFormat));
  }
  const auto size = static_cast<std::uint64_t>(chunk_size);
  const std::uint64_t length = body.size();
  // ceil(length / size) without overflow
  const std::uint64_t chunks = length / size + (length % size != 0 ? 1 : 0);
  // The exact count makes the loop cover the whole body: with fewer tags the tail would stay
  // undecrypted, with more the extra rounds would open empty chunks.
  if (chunk_tags_b64.size() != chunks) {
    return std::unexpected(error(ErrorKind::InvalidEncryptedFileFormat));
  }

  utils::SecretBytes plaintext(body.size());
  std::uint64_t offset = 0;
  for (const auto& tag_b64 : chunk_tags_b64) {
    const auto len = static_cast<std::size_t>(std::min(size, length - offset));
    // Tags are decoded as the loop reaches them, so a malformed one is reported only after the
    // chunks before it have opened.
    const auto tag = TAVRIN_TRY(decode_exact(tag_b64, detail::aead_tag_bytes));
    const auto chunk = body.subspan(static_cast<std::size_t>(offset), len);
    if (!opener.open(nonce, {}, chunk, {}, tag,
                     plaintext.data() + static_cast<std::size_t>(offset))) {
      // One bad chunk discards the whole result, including chunks that have already verified.
      return std::unexpected(error(ErrorKind::InvalidPassword));
    }
    offset += len;
  }
  return plaintext;
}

}  // namespace

Result<utils::SecretBytes> decrypt_aes_gcm(utils::ByteView ciphertext, utils::ByteView key,
                                           std::string_view nonce_b64, std::string_view tag_b64) {
  return decrypt_whole_impl(AeadCipher::Aes256Gcm, ciphertext, key, nonce_b64, tag_b64);
}

Result<utils::SecretBytes> decrypt_chacha20poly1305(utils::ByteView ciphertext, utils::ByteView key,
                                                    std::string_view nonce_b64,
                                                    std::string_view tag_b64) {
  return decrypt_whole_impl(AeadCipher::ChaCha20Poly1305, ciphertext, key, nonce_b64, tag_b64);
}

// chunk_tags_b64 must list the tags in body order, one per chunk.
Result<utils::SecretBytes> decrypt_streaming_aes_gcm(utils::ByteView body, utils::ByteView key,
                                                     std::string_view nonce_b64,
                                                     const std::vector<std::string>& chunk_tags_b64,
                                                     std::int64_t chunk_size) {
  return decrypt_chunked_impl(AeadCipher::Aes256Gcm, body, key, nonce_b64, chunk_tags_b64,
                              chunk_size);
}

Result<utils::SecretBytes> decrypt_streaming_chacha20poly1305(
    utils::ByteView body, utils::ByteView key, std::string_view nonce_b64,
    const std::vector<std::string>& chunk_tags_b64, std::int64_t chunk_size) {
  return decrypt_chunked_impl(AeadCipher::ChaCha20Poly1305, body, key, nonce_b64, chunk_tags_b64,
                              chunk_size);
}

// For callers that choose the cipher at run time; it takes the same path as the fixed-cipher
// functions above.
Result<utils::SecretBytes> decrypt_whole(Cipher cipher, utils::ByteView ciphertext,
                                         utils::ByteView key, std::string_view nonce_b64,
                                         std::string_view tag_b64) {
  return decrypt_whole_impl(cipher, ciphertext, key, nonce_b64, tag_b64);
}

Result<utils::SecretBytes> decrypt_chunked(Cipher cipher, utils::ByteView body, utils::ByteView key,
                                           std::string_view nonce_b64,
                                           const std::vector<std::string>& chunk_tags_b64,
                                           std::int64_t chunk_size) {
  return decrypt_chunked_impl(cipher, body, key, nonce_b64, chunk_tags_b64, chunk_size);
}

}  // namespace tavrin_core::crypto::decryption
