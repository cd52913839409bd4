// BlaMka compression with AVX-512F: one 512-bit register holds four words of
// two rows (or two columns) at once, and the rotations are single
// instructions. This file alone is compiled with -mavx512f; it is called only
// when the CPU reports AVX-512F.
#include "crypto/argon2/block.hpp"

#if TAVRIN_ARGON2_X86
// GCC 12's AVX-512 intrinsics build their "don't care" operands from a
// self-initialised variable, which -Wuninitialized reports wherever they are
// inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#if defined(__GNUC__) && !defined(__clang__) && !defined(__OPTIMIZE__)
#pragma GCC optimize("O2")
#endif

namespace tavrin_core::crypto::detail::argon2 {

namespace {

inline __m512i blamka(__m512i a, __m512i b) {
  const __m512i product = _mm512_mul_epu32(a, b);
  return _mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(product, product));
}

inline void mix(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  a = blamka(a, b);
  d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 32);
  c = blamka(c, d);
  b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 24);
  a = blamka(a, b);
  d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 16);
  c = blamka(c, d);
  b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 63);
}

// Two independent 4x4 word matrices, one per 256-bit half: columns, then
// diagonals (rotating b, c and d by one, two and three words within each half).
inline void round(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  mix(a, b, c, d);
  b = _mm512_permutex_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm512_permutex_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  mix(a, b, c, d);
  b = _mm512_permutex_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm512_permutex_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm512_permutex_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

inline __m512i load_halves(const __m256i* low, const __m256i* high) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_load_si256(low)), _mm256_load_si256(high),
                            1);
}

inline void store_halves(__m256i* low, __m256i* high, __m512i x) {
  _mm256_store_si256(low, _mm512_castsi512_si256(x));
  _mm256_store_si256(high, _mm512_extracti64x4_epi64(x, 1));
}

// (x0, x1, x2, x3) -> (x0, x2, x1, x3) in 128-bit units; its own inverse.
inline __m512i swap_middle(__m512i x) {
  return _mm512_shuffle_i64x2(x, x, _MM_SHUFFLE(3, 1, 2, 0));
}

}  // namespace

void compress_avx512(const Block& prev, const Block& ref, Block& next, bool xor_into_next) {
  constexpr int regs = static_cast<int>(block_bytes / sizeof(__m512i));
  alignas(64) __m512i r[regs];
  alignas(64) __m512i t[regs];
  const auto* p = reinterpret_cast<const __m512i*>(prev.v);
  const auto* q = reinterpret_cast<const __m512i*>(ref.v);
  auto* n = reinterpret_cast<__m512i*>(next.v);
  for (int i = 0; i < regs; ++i) {
    r[i] = _mm512_xor_si512(_mm512_load_si512(p + i), _mm512_load_si512(q + i));
    t[i] = xor_into_next ? _mm512_xor_si512(r[i], _mm512_load_si512(n + i)) : r[i];
  }
  auto* quads = reinterpret_cast<__m256i*>(r);
  // Rows 2k and 2k+1 side by side: row 2k is quads 8k..8k+3, row 2k+1 the next four.
  for (int k = 0; k < 4; ++k) {
    __m256i* s = quads + 8 * k;
    __m512i a = load_halves(s, s + 4);
    __m512i b = load_halves(s + 1, s + 5);
    __m512i c = load_halves(s + 2, s + 6);
    __m512i d = load_halves(s + 3, s + 7);
    round(a, b, c, d);
    store_halves(s, s + 4, a);
    store_halves(s + 1, s + 5, b);
    store_halves(s + 2, s + 6, c);
    store_halves(s + 3, s + 7, d);
  }
  // Columns 2k and 2k+1 side by side. Column j is the 128-bit pair j of every
  // row; one quad load brings pairs 2k and 2k+1 of a row, and swap_middle
  // turns (row i: 2k, 2k+1 | row i+1: 2k, 2k+1) into (column 2k | column 2k+1).
  for (int k = 0; k < 4; ++k) {
    __m256i* s = quads + k;  // pairs 2k, 2k+1 of row 0; rows are four quads apart
    __m512i a = swap_middle(load_halves(s, s + 4));
    __m512i b = swap_middle(load_halves(s + 8, s + 12));
    __m512i c = swap_middle(load_halves(s + 16, s + 20));
    __m512i d = swap_middle(load_halves(s + 24, s + 28));
    round(a, b, c, d);
    store_halves(s, s + 4, swap_middle(a));
    store_halves(s + 8, s + 12, swap_middle(b));
    store_halves(s + 16, s + 20, swap_middle(c));
    store_halves(s + 24, s + 28, swap_middle(d));
  }
  for (int i = 0; i < regs; ++i) {
    _mm512_store_si512(n + i, _mm512_xor_si512(t[i], r[i]));
  }
}

}  // namespace tavrin_core::crypto::detail::argon2

#endif  // TAVRIN_ARGON2_X86
