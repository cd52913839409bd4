#include "tavrin_core/crypto/keys.hpp"

#include <argon2.h>

#include <limits>

#include "crypto/argon2.hpp"
#include "crypto/pbkdf2.hpp"

namespace tavrin_core::crypto {

namespace detail {

bool argon2id(utils::ByteView password, utils::ByteView salt, utils::ByteView secret,
              utils::ByteView associated_data, const Argon2idParams& params,
              std::span<std::uint8_t> out) {
  constexpr auto max_len = std::numeric_limits<std::uint32_t>::max();
  if (password.size() > max_len || salt.size() > max_len || secret.size() > max_len ||
      associated_data.size() > max_len || out.size() > max_len) {
    return false;
  }
  // libargon2 takes non-const pointers but writes the inputs only when asked
  // to clear them (flags stay at their default, so it never does).
  auto input = [](utils::ByteView view) {
    return view.empty() ? nullptr : const_cast<std::uint8_t*>(view.data());
  };
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = input(password);
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = input(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = input(secret);
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = input(associated_data);
  ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  ctx.threads = params.threads;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&ctx, Argon2_id) == ARGON2_OK;
}

}  // namespace detail

namespace keys {

Result<utils::SecretBytes> derive_key_pbkdf2(utils::ByteView password, utils::ByteView salt) {
  if (salt.size() != salt_size_bytes) {
    return std::unexpected(TavrinError(ErrorKind::KeyDerivation));
  }
  utils::SecretBytes key(key_size_bytes, 0);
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
