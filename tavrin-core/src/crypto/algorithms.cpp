#include "tavrin_core/crypto/algorithms.hpp"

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

}  // namespace tavrin_core::crypto
