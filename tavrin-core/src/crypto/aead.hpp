// The one place that opens AEAD messages: AES-256-GCM and ChaCha20-Poly1305
// through OpenSSL's EVP interface, 32-byte key, 12-byte nonce, 16-byte tag.
// The product always passes empty associated data; the parameter exists for
// tests against published vectors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tavrin_core/crypto/algorithms.hpp"
#include "tavrin_core/utils/bytes.hpp"

struct evp_cipher_ctx_st;

namespace tavrin_core::crypto::detail {

using AeadCipher = Cipher;

inline constexpr std::size_t aead_key_bytes = 32;
inline constexpr std::size_t aead_nonce_bytes = 12;
inline constexpr std::size_t aead_tag_bytes = 16;

class AeadOpener {
 public:
  // A cipher instance holding `key`; nothing when the key is not 32 bytes.
  // Throws std::bad_alloc when the context or the key's set-up cannot be had
  // (memory running out). The key copy inside is wiped when the instance goes.
  static std::optional<AeadOpener> create(AeadCipher cipher, utils::ByteView key);

  // Decrypts the ciphertext `first` ‖ `second` (either may be empty) into `out`
  // (room for both; `out` may be `first.data()` for in-place work) and checks
  // `tag` (16 bytes) over it and `aad` with `nonce` (12 bytes). False when
  // authentication fails; `out` then holds unverified bytes that the caller
  // must discard.
  [[nodiscard]] bool open(utils::ByteView nonce, utils::ByteView aad, utils::ByteView first,
                          utils::ByteView second, utils::ByteView tag, std::uint8_t* out);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  explicit AeadOpener(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

}  // namespace tavrin_core::crypto::detail
