// The 1 KiB memory block of Argon2 and its compression function G, built on
// the BlaMka permutation. Each engine lives in its own file so that only that
// file is compiled for its instruction set; the caller picks one at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin_core::crypto::detail::argon2 {

inline constexpr std::size_t block_bytes = 1024;
inline constexpr std::size_t block_words = block_bytes / 8;

// Words are held in the machine's byte order; they are converted to and from
// little-endian bytes only at the edges (first blocks and tag).
struct alignas(64) Block {
  std::uint64_t v[block_words];
};

// next = G(prev, ref), or next ^= G(prev, ref) when xor_into_next is set (the
// later passes). `next` may alias `ref` (address generation) but not `prev`.
using CompressFn = void (*)(const Block& prev, const Block& ref, Block& next, bool xor_into_next);

void compress_portable(const Block& prev, const Block& ref, Block& next, bool xor_into_next);

#if defined(__x86_64__) || defined(__i386__)
#define TAVRIN_ARGON2_X86 1
// Only callable when the CPU reports AVX2 / AVX-512F.
void compress_avx2(const Block& prev, const Block& ref, Block& next, bool xor_into_next);
void compress_avx512(const Block& prev, const Block& ref, Block& next, bool xor_into_next);
#else
#define TAVRIN_ARGON2_X86 0
#endif

}  // namespace tavrin_core::crypto::detail::argon2
