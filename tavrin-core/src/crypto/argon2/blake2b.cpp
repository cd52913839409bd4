/*
 * Computes BLAKE2b digests and chains them into outputs of other lengths. Input collects in a
 * 128-byte buffer that update() compresses into the eight chaining words, and final() pads and
 * compresses what is left before copying the digest out. An object takes its digest length at
 * construction, then update() calls, then one final(), which leaves the state changed and unfit
 * for more input. blake2b_long() uses a fresh object for each digest in its chain.
 */
#include "crypto/argon2/blake2b.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

// Argon2 hashes only a few kilobytes through BLAKE2b per derivation, but keep
// debug builds close to release speed like the rest of the key derivation.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__OPTIMIZE__)
#pragma GCC optimize("O2")
#endif

namespace tavrin_core::crypto::detail::argon2 {

namespace {

constexpr std::array<std::uint64_t, 8> iv = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Row r is the order in which round r takes the sixteen message words. BLAKE2b has twelve rounds
// but ten distinct orders, so the last two rows repeat the first two.
constexpr std::uint8_t sigma[12][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                        {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                        {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                        {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                        {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                        {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                        {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                        {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                        {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                        {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
                                        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                        {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// The hash's input block, not the 1024-byte memory block of the same name in block.hpp; including
// that header here would make the name ambiguous.
constexpr std::size_t block_bytes = 128;

// Copying with memcpy puts no alignment demand on p.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    v = std::byteswap(v);
  }
  return v;
}

void store_le64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) {
    v = std::byteswap(v);
  }
  std::memcpy(p, &v, sizeof v);
}

inline void mix(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d,
                std::uint64_t x, std::uint64_t y) {
  a = a + b + x;
  d = std::rotr(d ^ a, 32);
  c = c + d;
  b = std::rotr(b ^ c, 24);
  a = a + b + y;
  d = std::rotr(d ^ a, 16);
  c = c + d;
  b = std::rotr(b ^ c, 63);
}

}  // namespace

Blake2b::Blake2b(std::size_t out_bytes) : h_(iv), out_bytes_(out_bytes) {
  assert(out_bytes >= 1 && out_bytes <= blake2b_max_out_bytes);
  // Parameter block: digest length, no key, fanout 1, depth 1.
  h_[0] ^= 0x01010000ULL ^ out_bytes;
}

Blake2b::~Blake2b() {
  utils::secure_wipe(h_.data(), sizeof h_);
  utils::secure_wipe(buffer_.data(), buffer_.size());
}

// The byte counter must already include this block, so both callers advance it first.
void Blake2b::compress(const std::uint8_t* block, bool last) {
  std::uint64_t m[16];
  for (std::size_t i = 0; i < 16; ++i) {
    m[i] = load_le64(block + 8 * i);
  }
  std::uint64_t v[16];
  for (std::size_t i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = iv[i];
  }
  v[12] ^= counter_lo_;
  v[13] ^= counter_hi_;
  // Inverting this word sets the final block apart from one that has more input behind it.
  if (last) {
    v[14] = ~v[14];
  }
  for (const auto& s : sigma) {
    // Four mixes work on the columns of the 4x4 state, the next four on its diagonals, so every
    // word affects the others within a few rounds.
    mix(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    mix(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    mix(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    mix(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    mix(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    mix(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    mix(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    mix(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
  }
  for (std::size_t i = 0; i < 8; ++i) {
    h_[i] ^= v[i] ^ v[i + 8];
  }
  utils::secure_wipe(m, sizeof m);
  utils::secure_wipe(v, sizeof v);
}

void Blake2b::update(utils::ByteView data) {
  // The last block must go through compress() with the final flag, so a full
  // buffer is only compressed once more input arrives.
  while (!data.empty()) {
    // A 300-byte message in one call compresses two blocks and leaves 44 bytes buffered; exactly
    // 128 bytes compress nothing until final().
    if (buffered_ == block_bytes) {
      counter_lo_ += block_bytes;
      // An unsigned sum smaller than what was just added has wrapped, which means a carry into the
      // high word.
      if (counter_lo_ < block_bytes) {
        ++counter_hi_;
      }
      compress(buffer_.data(), false);
      buffered_ = 0;
    }
    const std::size_t take = std::min(block_bytes - buffered_, data.size());
    std::memcpy(buffer_.data() + buffered_, data.data(), take);
    buffered_ += take;
    data = data.subspan(take);
  }
}

void Blake2b::final(std::span<std::uint8_t> out) {
  assert(out.size() == out_bytes_);
  // Only real message bytes are counted, not the padding. With no input the counter stays 0 and
  // one block of zeros is compressed.
  counter_lo_ += buffered_;
  if (counter_lo_ < buffered_) {
    ++counter_hi_;
  }
  // Bytes of an earlier block may still lie past buffered_ and would otherwise enter the hash.
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.end(), 0);
  compress(buffer_.data(), true);
  std::array<std::uint8_t, blake2b_max_out_bytes> digest{};
  for (std::size_t i = 0; i < 8; ++i) {
    store_le64(digest.data() + 8 * i, h_[i]);
  }
  // Shorter digests are cut from the full 64 bytes, yet are not prefixes of longer ones, because
  // the length was mixed into h_[0] at the start.
  std::memcpy(out.data(), digest.data(), out_bytes_);
  utils::secure_wipe(digest.data(), digest.size());
}

void blake2b_long(std::span<std::uint8_t> out, std::span<const utils::ByteView> parts) {
  assert(!out.empty() && out.size() <= 0xffffffffU);
  std::array<std::uint8_t, 4> length{};
  const auto out_len = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < 4; ++i) {
    length[i] = static_cast<std::uint8_t>(out_len >> (8 * i));
  }
  if (out.size() <= blake2b_max_out_bytes) {
    Blake2b h(out.size());
    h.update(length);
    for (const auto part : parts) {
      h.update(part);
    }
    h.final(out);
    return;
  }
  // Longer outputs chain 64-byte digests and keep the first half of each; the
  // last digest is sized to fill what remains.
  std::array<std::uint8_t, blake2b_max_out_bytes> v{};
  {
    // The length prefix and the parts enter only this first hash; later ones take just the
    // previous digest.
    Blake2b h(blake2b_max_out_bytes);
    h.update(length);
    for (const auto part : parts) {
      h.update(part);
    }
    h.final(v);
  }
  constexpr std::size_t half = blake2b_max_out_bytes / 2;
  std::size_t written = 0;
  for (;;) {
    std::memcpy(out.data() + written, v.data(), half);
    written += half;
    // For 1024 bytes the loop stops after 30 halves, 960 bytes, leaving 64. For 65 it stops after
    // one, leaving 33. The remainder is thus 33 to 64 bytes, a valid digest size.
    if (out.size() - written <= blake2b_max_out_bytes) {
      break;
    }
    Blake2b h(blake2b_max_out_bytes);
    // v can be both input and output, since update() copies it into the hash's buffer before
    // final() overwrites it.
    h.update(v);
    h.final(v);
  }
  Blake2b last(out.size() - written);
  last.update(v);
  last.final(out.subspan(written));
  utils::secure_wipe(v.data(), v.size());
}

}  // namespace tavrin_core::crypto::detail::argon2
