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

// Four independent mixes side by side, so that their long dependency chains
// (multiply, add, xor, rotate) overlap.
inline void mix4(__m512i* a, __m512i* b, __m512i* c, __m512i* d) {
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    a[j] = blamka(a[j], b[j]);
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    d[j] = _mm512_ror_epi64(_mm512_xor_si512(d[j], a[j]), 32);
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    c[j] = blamka(c[j], d[j]);
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    b[j] = _mm512_ror_epi64(_mm512_xor_si512(b[j], c[j]), 24);
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    a[j] = blamka(a[j], b[j]);
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    d[j] = _mm512_ror_epi64(_mm512_xor_si512(d[j], a[j]), 16);
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    c[j] = blamka(c[j], d[j]);
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    b[j] = _mm512_ror_epi64(_mm512_xor_si512(b[j], c[j]), 63);
  }
}

// Eight independent 4x4 word matrices, one per 256-bit half of each of the
// four groups: columns, then diagonals (rotating b, c and d by one, two and
// three words within each half).
inline void round4(__m512i* a, __m512i* b, __m512i* c, __m512i* d) {
  mix4(a, b, c, d);
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    b[j] = _mm512_permutex_epi64(b[j], _MM_SHUFFLE(0, 3, 2, 1));
    c[j] = _mm512_permutex_epi64(c[j], _MM_SHUFFLE(1, 0, 3, 2));
    d[j] = _mm512_permutex_epi64(d[j], _MM_SHUFFLE(2, 1, 0, 3));
  }
  mix4(a, b, c, d);
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    b[j] = _mm512_permutex_epi64(b[j], _MM_SHUFFLE(2, 1, 0, 3));
    c[j] = _mm512_permutex_epi64(c[j], _MM_SHUFFLE(1, 0, 3, 2));
    d[j] = _mm512_permutex_epi64(d[j], _MM_SHUFFLE(0, 3, 2, 1));
  }
}

}  // namespace

void compress_avx512(const Block& prev, const Block& ref, Block& next, bool xor_into_next) {
  // The whole block stays in registers: z[j] holds words 8j..8j+7, so row i
  // (words 16i..16i+15) is z[2i] and z[2i+1].
  const auto* p = reinterpret_cast<const __m512i*>(prev.v);
  const auto* q = reinterpret_cast<const __m512i*>(ref.v);
  auto* n = reinterpret_cast<__m512i*>(next.v);
  __m512i z[16];
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) {
    z[j] = _mm512_xor_si512(_mm512_load_si512(p + j), _mm512_load_si512(q + j));
  }
  __m512i a[4];
  __m512i b[4];
  __m512i c[4];
  __m512i d[4];
  // Rows 2k and 2k+1 side by side: a = words 0-3 of both rows, b = 4-7, and so on.
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    a[k] = _mm512_shuffle_i64x2(z[4 * k], z[4 * k + 2], _MM_SHUFFLE(1, 0, 1, 0));
    b[k] = _mm512_shuffle_i64x2(z[4 * k], z[4 * k + 2], _MM_SHUFFLE(3, 2, 3, 2));
    c[k] = _mm512_shuffle_i64x2(z[4 * k + 1], z[4 * k + 3], _MM_SHUFFLE(1, 0, 1, 0));
    d[k] = _mm512_shuffle_i64x2(z[4 * k + 1], z[4 * k + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  round4(a, b, c, d);
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    z[4 * k] = _mm512_shuffle_i64x2(a[k], b[k], _MM_SHUFFLE(1, 0, 1, 0));
    z[4 * k + 2] = _mm512_shuffle_i64x2(a[k], b[k], _MM_SHUFFLE(3, 2, 3, 2));
    z[4 * k + 1] = _mm512_shuffle_i64x2(c[k], d[k], _MM_SHUFFLE(1, 0, 1, 0));
    z[4 * k + 3] = _mm512_shuffle_i64x2(c[k], d[k], _MM_SHUFFLE(3, 2, 3, 2));
  }
  // Columns 2k and 2k+1 side by side. Column j is word pair j of every row; a
  // takes pairs 2k, 2k+1 of rows 0 and 1 as (row 0 | row 1 of column 2k, then
  // of column 2k+1), b the same from rows 2 and 3, and so on. Group k reads
  // quad k % 2 of register z[2i + k / 2] for row i.
  const __m512i low_pairs = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
  const __m512i high_pairs = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m512i pick = (k % 2 == 0) ? low_pairs : high_pairs;
    const int half = k / 2;
    a[k] = _mm512_permutex2var_epi64(z[0 + half], pick, z[2 + half]);
    b[k] = _mm512_permutex2var_epi64(z[4 + half], pick, z[6 + half]);
    c[k] = _mm512_permutex2var_epi64(z[8 + half], pick, z[10 + half]);
    d[k] = _mm512_permutex2var_epi64(z[12 + half], pick, z[14 + half]);
  }
  round4(a, b, c, d);
  // Back to rows: of groups 2h and 2h+1, the first row's pairs are words
  // 0-1 and 4-5 of each group, the second row's words 2-3 and 6-7.
  const __m512i first_row = _mm512_setr_epi64(0, 1, 4, 5, 8, 9, 12, 13);
  const __m512i second_row = _mm512_setr_epi64(2, 3, 6, 7, 10, 11, 14, 15);
  __m512i* groups[4] = {a, b, c, d};
#pragma GCC unroll 4
  for (int g = 0; g < 4; ++g) {
#pragma GCC unroll 2
    for (int half = 0; half < 2; ++half) {
      const __m512i lo = groups[g][2 * half];
      const __m512i hi = groups[g][2 * half + 1];
      z[4 * g + half] = _mm512_permutex2var_epi64(lo, first_row, hi);
      z[4 * g + 2 + half] = _mm512_permutex2var_epi64(lo, second_row, hi);
    }
  }
  // next = (prev ^ ref) ^ P(prev ^ ref), or that xored into next.
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) {
    __m512i out = _mm512_xor_si512(
        z[j], _mm512_xor_si512(_mm512_load_si512(p + j), _mm512_load_si512(q + j)));
    if (xor_into_next) {
      out = _mm512_xor_si512(out, _mm512_load_si512(n + j));
    }
    _mm512_store_si512(n + j, out);
  }
}

}  // namespace tavrin_core::crypto::detail::argon2

#endif  // TAVRIN_ARGON2_X86
