#include "tavrin_core/models/tavrin_crypto_config.hpp"

#include <algorithm>

namespace tavrin_core::models::tavrin_crypto_config {

utils::Bytes calculate_chunk_nonce_bytes(utils::ByteView base, std::uint32_t index) {
  const std::uint8_t index_be[4] = {
      static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
      static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
  utils::Bytes nonce(base.begin(), base.end());
  // The last four bytes are replaced, not combined; a shorter base takes the
  // index's most significant bytes, as many as fit.
  const std::size_t take = std::min<std::size_t>(nonce.size(), 4);
  std::copy_n(index_be, take, nonce.end() - static_cast<std::ptrdiff_t>(take));
  return nonce;
}

}  // namespace tavrin_core::models::tavrin_crypto_config
