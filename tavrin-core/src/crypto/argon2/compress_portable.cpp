// Plain C++ BlaMka compression: the reference the vector engines must match.
#include <bit>

#include "crypto/argon2/block.hpp"

#if defined(__GNUC__) && !defined(__clang__) && !defined(__OPTIMIZE__)
#pragma GCC optimize("O2")
#endif

namespace tavrin_core::crypto::detail::argon2 {

namespace {

// a + b + 2 * lo32(a) * lo32(b): the multiplication that makes each step cost
// the same on every processor.
inline std::uint64_t blamka(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t product = (a & 0xffffffffULL) * (b & 0xffffffffULL);
  return a + b + 2 * product;
}

inline void mix(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d) {
  a = blamka(a, b);
  d = std::rotr(d ^ a, 32);
  c = blamka(c, d);
  b = std::rotr(b ^ c, 24);
  a = blamka(a, b);
  d = std::rotr(d ^ a, 16);
  c = blamka(c, d);
  b = std::rotr(b ^ c, 63);
}

// One BLAKE2b-style round over sixteen words taken as eight pairs: pair k of
// the round's input is v[k * stride] and v[k * stride + 1].
inline void permute(std::uint64_t* v, std::size_t stride) {
  auto w = [&](std::size_t k) -> std::uint64_t& { return v[(k / 2) * stride + (k % 2)]; };
  mix(w(0), w(4), w(8), w(12));
  mix(w(1), w(5), w(9), w(13));
  mix(w(2), w(6), w(10), w(14));
  mix(w(3), w(7), w(11), w(15));
  mix(w(0), w(5), w(10), w(15));
  mix(w(1), w(6), w(11), w(12));
  mix(w(2), w(7), w(8), w(13));
  mix(w(3), w(4), w(9), w(14));
}

}  // namespace

void compress_portable(const Block& prev, const Block& ref, Block& next, bool xor_into_next) {
  Block r;
  Block t;
  for (std::size_t i = 0; i < block_words; ++i) {
    r.v[i] = prev.v[i] ^ ref.v[i];
    t.v[i] = xor_into_next ? r.v[i] ^ next.v[i] : r.v[i];
  }
  // Rows: eight runs of sixteen consecutive words.
  for (std::size_t row = 0; row < 8; ++row) {
    permute(&r.v[16 * row], 2);
  }
  // Columns: word pairs (2c, 2c + 1) of every row.
  for (std::size_t col = 0; col < 8; ++col) {
    permute(&r.v[2 * col], 16);
  }
  for (std::size_t i = 0; i < block_words; ++i) {
    next.v[i] = t.v[i] ^ r.v[i];
  }
}

}  // namespace tavrin_core::crypto::detail::argon2
