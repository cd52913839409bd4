// PBKDF2-HMAC-SHA-256 with the HMAC pad states computed once, so that every
// iteration costs exactly two SHA-256 compressions and touches no heap.
#pragma once

#include <cstdint>
#include <span>

#include "tavrin_core/utils/bytes.hpp"

namespace tavrin_core::crypto::detail {

enum class Sha256Engine {
  Best,      // the CPU's SHA extensions when present, else Portable
  Portable,  // plain C++ compression function
  ShaNi,     // x86 SHA extensions; only valid when has_sha_extensions()
};

// True when the CPU offers the x86 SHA extensions (and the SSE4.1 they need).
bool has_sha_extensions();

// Fills `out` (any length; one 32-byte block per HMAC block index) with
// PBKDF2-HMAC-SHA-256(password, salt, iterations). iterations must be >= 1.
void pbkdf2_hmac_sha256(utils::ByteView password, utils::ByteView salt, std::uint32_t iterations,
                        std::span<std::uint8_t> out, Sha256Engine engine = Sha256Engine::Best);

// Runs `count` chained SHA-256 compressions of one block (each output feeds the
// next block): the bare cost floor of the iteration loop, for benchmarks.
void sha256_compress_chain(std::uint64_t count, std::span<std::uint8_t, 32> state_io,
                           Sha256Engine engine = Sha256Engine::Best);

}  // namespace tavrin_core::crypto::detail
