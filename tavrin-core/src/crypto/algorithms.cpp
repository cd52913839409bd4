/*
 * Turns algorithm names into enum values and enum values into short labels. A name that matches no
 * known constant comes back as an empty optional, so the caller decides what that means, while
 * label() ends the process on a value outside its enum.
 */
#include "tavrin_core/crypto/algorithms.hpp"

#include <cstdlib>

namespace tavrin_core::crypto {

std::optional<Kdf> kdf_from_name(std::string_view name) {
  if (name == pbkdf2_name) return Kdf::Pbkdf2;
  if (name == argon2id_name) return Kdf::Argon2id;
  return std::nullopt;
}

std::optional<Cipher> cipher_from_name(std::string_view name) {
  if (name == aes_gcm_name) return Cipher::Aes256Gcm;
  if (name == chacha20_name) return Cipher::ChaCha20Poly1305;
  return std::nullopt;
}

// The returned view points at a string literal, so it stays valid for the whole run.
std::string_view label(Kdf kdf) {
  switch (kdf) {
    case Kdf::Pbkdf2:
      return "PBKDF2";
    case Kdf::Argon2id:
      return "Argon2id";
  }
  std::abort();  // every value is handled above
}

std::string_view label(Cipher cipher) {
  switch (cipher) {
    case Cipher::Aes256Gcm:
      return "AES-GCM";
    case Cipher::ChaCha20Poly1305:
      return "ChaCha20";
  }
  std::abort();  // every value is handled above
}

}  // namespace tavrin_core::crypto
