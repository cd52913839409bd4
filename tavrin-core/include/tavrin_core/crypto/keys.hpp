// Turns the user's password and the document's 16-byte salt into the 32-byte
// content key. All cost parameters are fixed here; header values are ignored.
#pragma once

#include "tavrin_core/utils/bytes.hpp"
#include "tavrin_core/utils/errors.hpp"

namespace tavrin_core::crypto::keys {

inline constexpr std::size_t salt_size_bytes = 16;
inline constexpr std::size_t key_size_bytes = 32;
inline constexpr std::uint32_t pbkdf2_iterations = 1'000'000;
inline constexpr std::uint32_t argon2_memory_kib = 4096;
inline constexpr std::uint32_t argon2_passes = 32;
inline constexpr std::uint32_t argon2_lanes = 2;

// PBKDF2-HMAC-SHA-256, 1,000,000 iterations, 32-byte key. Errors: KeyDerivation (salt not 16
// bytes).
Result<utils::SecretBytes> derive_key_pbkdf2(utils::ByteView password, utils::ByteView salt);

// Argon2id v0x13, m = 4096 KiB, t = 32, p = 2, 32-byte tag. Errors: KeyDerivation.
Result<utils::SecretBytes> derive_key_argon2id(utils::ByteView password, utils::ByteView salt);

}  // namespace tavrin_core::crypto::keys
