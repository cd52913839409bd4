#include "crypto/aead.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <new>

namespace tavrin_core::crypto::detail {

namespace {

// EVP takes int lengths; larger messages go through in steps.
constexpr std::size_t max_update_bytes = std::size_t{1} << 30;

bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
  while (size != 0) {
    const std::size_t step = std::min(size, max_update_bytes);
    int written = 0;
    if (EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(step)) != 1 ||
        static_cast<std::size_t>(written) != step) {
      return false;
    }
    in += step;
    out += step;
    size -= step;
  }
  return true;
}

}  // namespace

void AeadOpener::CtxFree::operator()(evp_cipher_ctx_st* ctx) const {
  EVP_CIPHER_CTX_free(ctx);
}

std::optional<AeadOpener> AeadOpener::create(AeadCipher cipher, utils::ByteView key) {
  if (key.size() != aead_key_bytes) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    throw std::bad_alloc();  // the one way it fails: said as memory, not as the key
  }
  AeadOpener opener(ctx);
  const EVP_CIPHER* kind = nullptr;
  switch (cipher) {
    case AeadCipher::Aes256Gcm:
      kind = EVP_aes_256_gcm();
      break;
    case AeadCipher::ChaCha20Poly1305:
      kind = EVP_chacha20_poly1305();
      break;
  }
  // Both ciphers take any 32-byte key, so setting one up fails only for
  // memory: the cipher's own state, or OpenSSL's state for a new thread
  // (which may then leave no error to look at). Said as memory, never as the key.
  if (EVP_DecryptInit_ex(ctx, kind, nullptr, key.data(), nullptr) != 1) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  return opener;
}

bool AeadOpener::open(utils::ByteView nonce, utils::ByteView aad, utils::ByteView first,
                      utils::ByteView second, utils::ByteView tag, std::uint8_t* out) {
  if (nonce.size() != aead_nonce_bytes || tag.size() != aead_tag_bytes) {
    return false;
  }
  EVP_CIPHER_CTX* ctx = ctx_.get();
  // Both ciphers default to a 12-byte nonce; re-initialising with the nonce only
  // keeps the key schedule and resets the message state.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return false;
  }
  if (!aad.empty()) {
    std::size_t left = aad.size();
    const std::uint8_t* p = aad.data();
    while (left != 0) {
      const std::size_t step = std::min(left, max_update_bytes);
      int ignored = 0;
      if (EVP_DecryptUpdate(ctx, nullptr, &ignored, p, static_cast<int>(step)) != 1) {
        return false;
      }
      p += step;
      left -= step;
    }
  }
  if (!update(ctx, out, first.data(), first.size()) ||
      !update(ctx, out + first.size(), second.data(), second.size())) {
    return false;
  }
  // The tag buffer is only read, whatever the prototype says.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(aead_tag_bytes),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return false;
  }
  int final_len = 0;
  std::uint8_t final_block[16];
  return EVP_DecryptFinal_ex(ctx, final_block, &final_len) == 1 && final_len == 0;
}

}  // namespace tavrin_core::crypto::detail
