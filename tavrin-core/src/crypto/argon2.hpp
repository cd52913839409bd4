// Argon2id (version 0x13) over libargon2, with every parameter open, for the
// fixed-cost key derivation and for tests against published vectors.
#pragma once

#include <cstdint>
#include <span>

#include "tavrin_core/utils/bytes.hpp"

namespace tavrin_core::crypto::detail {

struct Argon2idParams {
  std::uint32_t memory_kib;
  std::uint32_t passes;
  std::uint32_t lanes;
  std::uint32_t threads;
};

// Writes the tag (out.size() bytes) of Argon2id v0x13; false when the hasher refuses.
bool argon2id(utils::ByteView password, utils::ByteView salt, utils::ByteView secret,
              utils::ByteView associated_data, const Argon2idParams& params,
              std::span<std::uint8_t> out);

}  // namespace tavrin_core::crypto::detail
