// The key-derivation function and the cipher a header names, turned into
// enumerations once, where the header is read; everything below switches on
// these. Names are compared byte for byte and case-sensitively.
#pragma once

#include <optional>
#include <string_view>

#include "tavrin_core/models/tavrin_doc.hpp"

namespace tavrin_core::models {

enum class Kdf { Pbkdf2, Argon2id };
enum class Cipher { Aes256Gcm, ChaCha20Poly1305 };

inline constexpr std::string_view pbkdf2_name = "PBKDF2";
inline constexpr std::string_view argon2id_name = "ARGON2id";
inline constexpr std::string_view aes_gcm_name = "AES-GCM_AAD_256";
inline constexpr std::string_view chacha20_name = "CHACHA20-POLY1305";

// nullopt for any other text.
std::optional<Kdf> kdf_from_name(std::string_view name);
std::optional<Cipher> cipher_from_name(std::string_view name);

// The header's `pbkdf.algorithm` (nothing without a pbkdf section) and `cipherAlgo`.
std::optional<Kdf> kdf_of(const TavrinDoc& doc);
std::optional<Cipher> cipher_of(const TavrinDoc& doc);

}  // namespace tavrin_core::models
