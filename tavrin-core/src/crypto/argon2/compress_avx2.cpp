// BlaMka compression with AVX2: one 256-bit register holds four words, so a
// row or column round runs as four-wide mixes. This file alone is compiled
// with -mavx2; it is called only when the CPU reports AVX2.
#include "crypto/argon2/block.hpp"

#if TAVRIN_ARGON2_X86
#include <immintrin.h>

#if defined(__GNUC__) && !defined(__clang__) && !defined(__OPTIMIZE__)
#pragma GCC optimize("O2")
#endif

namespace tavrin_core::crypto::detail::argon2 {

namespace {

inline __m256i blamka(__m256i a, __m256i b) {
  const __m256i product = _mm256_mul_epu32(a, b);
  return _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(product, product));
}

inline __m256i rotr32(__m256i x) {
  return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
}

inline __m256i rotr24(__m256i x) {
  const __m256i bytes = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4,
                                         5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, bytes);
}

inline __m256i rotr16(__m256i x) {
  const __m256i bytes = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3,
                                         4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, bytes);
}

inline __m256i rotr63(__m256i x) {
  return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

inline void mix(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = blamka(a, b);
  d = rotr32(_mm256_xor_si256(d, a));
  c = blamka(c, d);
  b = rotr24(_mm256_xor_si256(b, c));
  a = blamka(a, b);
  d = rotr16(_mm256_xor_si256(d, a));
  c = blamka(c, d);
  b = rotr63(_mm256_xor_si256(b, c));
}

// Columns of the 4x4 word matrix (a, b, c, d), then its diagonals: the
// diagonals become columns by rotating b, c and d by one, two and three words.
inline void round(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  mix(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  mix(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

inline __m256i load_halves(const __m128i* low, const __m128i* high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_load_si128(low)), _mm_load_si128(high),
                                 1);
}

inline void store_halves(__m128i* low, __m128i* high, __m256i x) {
  _mm_store_si128(low, _mm256_castsi256_si128(x));
  _mm_store_si128(high, _mm256_extracti128_si256(x, 1));
}

}  // namespace

void compress_avx2(const Block& prev, const Block& ref, Block& next, bool xor_into_next) {
  constexpr int regs = static_cast<int>(block_bytes / sizeof(__m256i));
  alignas(64) __m256i r[regs];
  alignas(64) __m256i t[regs];
  const auto* p = reinterpret_cast<const __m256i*>(prev.v);
  const auto* q = reinterpret_cast<const __m256i*>(ref.v);
  auto* n = reinterpret_cast<__m256i*>(next.v);
  for (int i = 0; i < regs; ++i) {
    r[i] = _mm256_xor_si256(_mm256_load_si256(p + i), _mm256_load_si256(q + i));
    t[i] = xor_into_next ? _mm256_xor_si256(r[i], _mm256_load_si256(n + i)) : r[i];
  }
  // Row k is words 16k..16k+15: four whole registers.
  for (int row = 0; row < 8; ++row) {
    round(r[4 * row], r[4 * row + 1], r[4 * row + 2], r[4 * row + 3]);
  }
  // Column k is the 128-bit pair k of every row: pairs k, k+8, ..., k+56.
  auto* pairs = reinterpret_cast<__m128i*>(r);
  for (int col = 0; col < 8; ++col) {
    __m128i* s = pairs + col;
    __m256i a = load_halves(s, s + 8);
    __m256i b = load_halves(s + 16, s + 24);
    __m256i c = load_halves(s + 32, s + 40);
    __m256i d = load_halves(s + 48, s + 56);
    round(a, b, c, d);
    store_halves(s, s + 8, a);
    store_halves(s + 16, s + 24, b);
    store_halves(s + 32, s + 40, c);
    store_halves(s + 48, s + 56, d);
  }
  for (int i = 0; i < regs; ++i) {
    _mm256_store_si256(n + i, _mm256_xor_si256(t[i], r[i]));
  }
}

}  // namespace tavrin_core::crypto::detail::argon2

#endif  // TAVRIN_ARGON2_X86
