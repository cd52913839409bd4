// The key-derivation functions and ciphers a document may name. The header
// reader turns the names into these enumerations once; everything after it
// switches on them (every switch lists each value, and the build treats a
// missing case as an error). Names are compared byte for byte and
// case-sensitively.
#pragma once

#include <optional>
#include <string_view>

namespace tavrin_core::crypto {

enum class Kdf { Pbkdf2, Argon2id };
enum class Cipher { Aes256Gcm, ChaCha20Poly1305 };

inline constexpr std::string_view pbkdf2_name = "PBKDF2";
inline constexpr std::string_view argon2id_name = "ARGON2id";
inline constexpr std::string_view aes_gcm_name = "AES-GCM_AAD_256";
inline constexpr std::string_view chacha20_name = "CHACHA20-POLY1305";

// The short names messages use ("AES-GCM", "Argon2id").
std::string_view label(Kdf kdf);
std::string_view label(Cipher cipher);

// nullopt for any other text.
std::optional<Kdf> kdf_from_name(std::string_view name);
std::optional<Cipher> cipher_from_name(std::string_view name);

}  // namespace tavrin_core::crypto
