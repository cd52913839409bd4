/*
 * Turns a password and a salt into a key of key_size_bytes, by PBKDF2-HMAC-SHA256 or by Argon2id,
 * with cost settings taken from constants rather than from the caller. Both refuse a salt of the
 * wrong length before any costly work starts.
 */
#include "tavrin_core/crypto/keys.hpp"

#include "crypto/argon2.hpp"
#include "crypto/pbkdf2.hpp"

namespace tavrin_core::crypto {

namespace keys {

Result<utils::SecretBytes> derive_key_pbkdf2(utils::ByteView password, utils::ByteView salt) {
  if (salt.size() != salt_size_bytes) {
    return std::unexpected(TavrinError(ErrorKind::KeyDerivation));
  }
  utils::SecretBytes key(key_size_bytes, 0);
  // The derivation fills the whole buffer, so the size of key sets how many bytes are produced.
  detail::pbkdf2_hmac_sha256(password, salt, pbkdf2_iterations, key);
  return key;
}

Result<utils::SecretBytes> derive_key_argon2id(utils::ByteView password, utils::ByteView salt) {
  if (salt.size() != salt_size_bytes) {
    return std::unexpected(TavrinError(ErrorKind::KeyDerivation));
  }
  utils::SecretBytes key(key_size_bytes, 0);
  // Two lanes computed on two threads: the lanes are independent within each slice.
  const detail::Argon2idParams params{argon2_memory_kib, argon2_passes, argon2_lanes, argon2_lanes};
  if (!detail::argon2id(password, salt, {}, {}, params, key)) {
    return std::unexpected(TavrinError(ErrorKind::KeyDerivation));
  }
  return key;
}

}  // namespace keys

}  // namespace tavrin_core::crypto
