// The per-chunk nonce rule of streaming documents.
#pragma once

#include <cstdint>

#include "tavrin_core/utils/bytes.hpp"

namespace tavrin_core::models::tavrin_crypto_config {

// A copy of `base` whose last four bytes are replaced by `index`, big-endian.
// A base shorter than four bytes keeps its length and receives the most
// significant bytes of the index, as many as fit.
utils::Bytes calculate_chunk_nonce_bytes(utils::ByteView base, std::uint32_t index);

}  // namespace tavrin_core::models::tavrin_crypto_config
