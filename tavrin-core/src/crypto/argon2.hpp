// Argon2id (version 0x13) with every parameter open: the fixed-cost key
// derivation uses it, and tests drive it with other parameter sets and with
// each compression engine forced in turn.
#pragma once

#include <cstdint>
#include <span>

#include "tavrin_core/utils/bytes.hpp"

namespace tavrin_core::crypto::detail {

struct Argon2idParams {
  std::uint32_t memory_kib;
  std::uint32_t passes;
  std::uint32_t lanes;
  std::uint32_t threads;  // lanes are spread over at most this many threads
};

enum class Argon2Engine {
  Best,      // the widest engine the CPU supports
  Portable,  // plain C++
  Avx2,      // only valid when argon2_engine_available(Avx2)
  Avx512,    // AVX-512F; only valid when argon2_engine_available(Avx512)
};

// True when this build and this CPU can run `engine`.
bool argon2_engine_available(Argon2Engine engine);

// Writes the tag (out.size() bytes) of Argon2id v0x13. Returns false, leaving
// `out` unspecified, for parameters Argon2 does not define (tag shorter than
// 4 bytes, salt shorter than 8, fewer than 8 KiB per lane, no pass, no lane or
// more than 2^24 - 1, no thread, inputs longer than 2^32 - 1 bytes), for an
// engine the CPU lacks. Throws std::bad_alloc when the working memory cannot
// be allocated: the faces name that cause ("Out of memory"), not the key
// derivation. The working memory is wiped before it is released.
bool argon2id(utils::ByteView password, utils::ByteView salt, utils::ByteView secret,
              utils::ByteView associated_data, const Argon2idParams& params,
              std::span<std::uint8_t> out, Argon2Engine engine = Argon2Engine::Best);

}  // namespace tavrin_core::crypto::detail
