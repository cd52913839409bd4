/*
 * Computes PBKDF2 with HMAC-SHA256 on its own SHA-256, which has a portable engine and, on x86,
 * one built on the SHA instructions. The password is first reduced to two chaining states, one per
 * HMAC pad, so an iteration costs two compressions instead of four. Each 32-byte output block gets
 * its first HMAC through a byte-wise stream class; the remaining iterations run on whole words in
 * a tight loop of the chosen engine. A separate entry point chains bare compressions from a given
 * state. Both entry points resolve the engine before they hash anything.
 */
#include "crypto/pbkdf2.hpp"

#include <array>
#include <bit>
#include <cassert>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TAVRIN_HAVE_SHA_NI 1
#else
#define TAVRIN_HAVE_SHA_NI 0
#endif

// Every derived key costs two million compressions; keep this file optimised
// in unoptimised (debug) builds too, so that tests and debug runs that derive
// real keys stay quick.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__OPTIMIZE__)
#pragma GCC optimize("O2")
#endif

namespace tavrin_core::crypto::detail {

namespace {

using State = std::array<std::uint32_t, 8>;
using utils::secure_wipe;

// The alignment is required: ni_compress reads this table with _mm_load_si128, which faults on an
// address that is not a multiple of 16.
alignas(16) constexpr std::array<std::uint32_t, 64> round_constants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr State initial_state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::size_t block_bytes = 64;
constexpr std::size_t digest_bytes = 32;
// Padding words of a block that carries a 32-byte digest after one 64-byte
// HMAC pad block: 0x80 marker, zeros, then the bit length 8 * (64 + 32).
constexpr std::uint32_t digest_block_marker = 0x80000000U;
// This comes to 768, which fits the low word of the 64-bit length, so message word 14 stays zero.
constexpr std::uint32_t digest_block_bits = 8 * (block_bytes + digest_bytes);

std::uint32_t load_be32(const std::uint8_t* p) {
  // Each byte is widened first so that the shift by 24 happens in unsigned arithmetic. Bytes 01 02
  // 03 04 give 0x01020304 on any host.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// ---- Portable engine -------------------------------------------------------

void compress_portable(State& state, const std::uint32_t* message) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = message[i];
  }
  // Each new word needs those 2, 7, 15 and 16 places back, so the schedule has to be filled in
  // ascending order.
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t big_s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    const std::uint32_t ch = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + big_s1 + ch + round_constants[i] + w[i];
    const std::uint32_t big_s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    // Shifted from h upwards, so that each variable receives its neighbour's value from before
    // this round.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + big_s0 + maj;
  }
  // Adding the incoming state back is what stops the rounds from being run in reverse, and it
  // leaves the result in place for the next block.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void compress_block_portable(State& state, const std::uint8_t* block) {
  std::uint32_t message[16];
  for (std::size_t i = 0; i < 16; ++i) {
    message[i] = load_be32(block + 4 * i);
  }
  compress_portable(state, message);
}

// Iterations 2..c: u holds U(j-1) on entry and U(c) on return; t accumulates the XOR.
void iterate_portable(const State& inner, const State& outer, State& u, State& t,
                      std::uint64_t count) {
  std::uint32_t message[16] = {};
  // A digest fills only words 0 to 7, so the padding is set once and serves both the inner and the
  // outer compression of every iteration.
  message[8] = digest_block_marker;
  message[15] = digest_block_bits;
  for (std::uint64_t j = 0; j < count; ++j) {
    std::copy(u.begin(), u.end(), message);
    // Restarting from a copy of the state after the pad block saves hashing that pad again.
    State s = inner;
    compress_portable(s, message);
    // The inner digest replaces U in the message and becomes the input of the outer hash. Both
    // stay native words, so the loop needs no byte swapping.
    std::copy(s.begin(), s.end(), message);
    s = outer;
    compress_portable(s, message);
    for (std::size_t k = 0; k < 8; ++k) {
      t[k] ^= s[k];
    }
    u = s;
  }
  // The buffer still holds the last inner digest here.
  secure_wipe(message, sizeof message);
}

// Uses the current state both as the chaining value and as the message, count times over. Unlike
// iterate_portable it never goes back to a fixed state; a count of zero changes nothing.
void chain_portable(State& state, std::uint64_t count) {
  std::uint32_t message[16] = {};
  message[8] = digest_block_marker;
  message[15] = digest_block_bits;
  for (std::uint64_t j = 0; j < count; ++j) {
    std::copy(state.begin(), state.end(), message);
    compress_portable(state, message);
  }
}

// ---- SHA extensions engine --------------------------------------------------
// The state lives in the two registers the instructions use (ABEF and CDGH);
// message words live four to a register, lane 0 first.

#if TAVRIN_HAVE_SHA_NI
#define TAVRIN_SHA_NI_TARGET __attribute__((target("sha,sse4.1")))

// From lane 0 upwards the registers hold F, E, B, A and H, G, D, C, the order the round
// instruction expects.
struct NiState {
  __m128i abef;
  __m128i cdgh;
};

// With w0 = A, B, C, D and w1 = E, F, G, H from lane 0 up, the shuffles give B, A, D, C and H, G,
// F, E. The align joins F, E with B, A; the blend joins H, G with D, C.
TAVRIN_SHA_NI_TARGET inline NiState ni_from_words(__m128i w0, __m128i w1) {
  const __m128i cdab = _mm_shuffle_epi32(w0, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(w1, 0x1B);
  return {_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xF0)};
}

// Inverse of ni_from_words: the shuffles give A, B, E, F and G, H, C, D, from which the blend
// takes A to D and the align E to H.
TAVRIN_SHA_NI_TARGET inline void ni_to_words(NiState s, __m128i& w0, __m128i& w1) {
  const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
  w0 = _mm_blend_epi16(feba, dchg, 0xF0);
  w1 = _mm_alignr_epi8(dchg, feba, 8);
}

TAVRIN_SHA_NI_TARGET inline NiState ni_compress(NiState start, __m128i m0, __m128i m1, __m128i m2,
                                                __m128i m3) {
  __m128i s0 = start.abef;
  __m128i s1 = start.cdgh;
  __m128i m[4] = {m0, m1, m2, m3};
  const auto* k = reinterpret_cast<const __m128i*>(round_constants.data());
#pragma GCC unroll 16
  // Each pass does four rounds. m is a ring of the last sixteen schedule words, so from group 4 on
  // the oldest four are overwritten by the new ones.
  for (int g = 0; g < 16; ++g) {
    if (g >= 4) {
      // W[4g..4g+3] from the four previous groups.
      __m128i& x = m[g & 3];
      // The order matters: msg1 adds the sigma0 terms to the words 16 back, the align supplies the
      // words 7 back, and msg2 finishes with sigma1, which for the upper two lanes depends on the
      // lower two just made. For group 4 the align yields W9 to W12, as W16 to W19 need.
      x = _mm_sha256msg1_epu32(x, m[(g + 1) & 3]);
      x = _mm_add_epi32(x, _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
      x = _mm_sha256msg2_epu32(x, m[(g + 3) & 3]);
    }
    __m128i wk = _mm_add_epi32(m[g & 3], _mm_load_si128(k + g));
    // The instruction does two rounds with the low two lanes of wk and returns the new ABEF; the
    // old ABEF serves unchanged as the new CDGH. So s0 and s1 swap roles here and swap back in the
    // second call, after the shuffle has brought the upper two lanes down.
    s1 = _mm_sha256rnds2_epu32(s1, s0, wk);
    wk = _mm_shuffle_epi32(wk, 0x0E);
    s0 = _mm_sha256rnds2_epu32(s0, s1, wk);
  }
  return {_mm_add_epi32(s0, start.abef), _mm_add_epi32(s1, start.cdgh)};
}

TAVRIN_SHA_NI_TARGET inline __m128i ni_load_words(const std::uint32_t* p) {
  // Unaligned access, because a State is only guaranteed the alignment of its 32-bit words.
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

TAVRIN_SHA_NI_TARGET inline void ni_store_words(std::uint32_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

TAVRIN_SHA_NI_TARGET void compress_block_ni(State& state, const std::uint8_t* block) {
  // Reverses the bytes within each 32-bit lane: lane 0 takes bytes 3, 2, 1, 0, which does the work
  // of load_be32 for four words at once.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  const auto* in = reinterpret_cast<const __m128i*>(block);
  const __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(in), byte_swap);
  const __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap);
  const __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap);
  const __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap);
  const NiState s = ni_compress(
      ni_from_words(ni_load_words(state.data()), ni_load_words(state.data() + 4)), m0, m1, m2, m3);
  __m128i w0;
  __m128i w1;
  ni_to_words(s, w0, w1);
  ni_store_words(state.data(), w0);
  ni_store_words(state.data() + 4, w1);
}

// Same contract as iterate_portable, but u and t stay in registers for the whole loop and are
// stored once after it. With a count of zero they are written back unchanged.
TAVRIN_SHA_NI_TARGET void iterate_ni(const State& inner_words, const State& outer_words, State& u,
                                     State& t, std::uint64_t count) {
  const NiState inner =
      ni_from_words(ni_load_words(inner_words.data()), ni_load_words(inner_words.data() + 4));
  const NiState outer =
      ni_from_words(ni_load_words(outer_words.data()), ni_load_words(outer_words.data() + 4));
  const __m128i pad0 = _mm_setr_epi32(static_cast<int>(digest_block_marker), 0, 0, 0);
  const __m128i pad1 = _mm_setr_epi32(0, 0, 0, static_cast<int>(digest_block_bits));
  __m128i u0 = ni_load_words(u.data());
  __m128i u1 = ni_load_words(u.data() + 4);
  __m128i t0 = ni_load_words(t.data());
  __m128i t1 = ni_load_words(t.data() + 4);
  for (std::uint64_t j = 0; j < count; ++j) {
    // ni_compress returns by value before ni_to_words writes, so u0 and u1 can be input and output
    // of the same statement.
    ni_to_words(ni_compress(inner, u0, u1, pad0, pad1), u0, u1);
    ni_to_words(ni_compress(outer, u0, u1, pad0, pad1), u0, u1);
    t0 = _mm_xor_si128(t0, u0);
    t1 = _mm_xor_si128(t1, u1);
  }
  ni_store_words(u.data(), u0);
  ni_store_words(u.data() + 4, u1);
  ni_store_words(t.data(), t0);
  ni_store_words(t.data() + 4, t1);
}

TAVRIN_SHA_NI_TARGET void chain_ni(State& state, std::uint64_t count) {
  const __m128i pad0 = _mm_setr_epi32(static_cast<int>(digest_block_marker), 0, 0, 0);
  const __m128i pad1 = _mm_setr_epi32(0, 0, 0, static_cast<int>(digest_block_bits));
  __m128i w0 = ni_load_words(state.data());
  __m128i w1 = ni_load_words(state.data() + 4);
  NiState s = ni_from_words(w0, w1);
  for (std::uint64_t j = 0; j < count; ++j) {
    // The state is also the message, so each pass needs it in plain word order as well as in
    // register order.
    ni_to_words(s, w0, w1);
    s = ni_compress(s, w0, w1, pad0, pad1);
  }
  ni_to_words(s, w0, w1);
  ni_store_words(state.data(), w0);
  ni_store_words(state.data() + 4, w1);
}
#endif

// Turns Best into a concrete engine. An explicit ShaNi is accepted only on a CPU that has the
// instructions; the assert disappears under NDEBUG, so checking has_sha_extensions is the caller's
// duty.
Sha256Engine resolve(Sha256Engine engine) {
  if (engine == Sha256Engine::Best) {
    return has_sha_extensions() ? Sha256Engine::ShaNi : Sha256Engine::Portable;
  }
  assert(engine != Sha256Engine::ShaNi || has_sha_extensions());
  return engine;
}

// Expects an engine that has been through resolve: Best would simply run the portable code.
void compress_block(Sha256Engine engine, State& state, const std::uint8_t* block) {
#if TAVRIN_HAVE_SHA_NI
  if (engine == Sha256Engine::ShaNi) {
    compress_block_ni(state, block);
    return;
  }
#endif
  compress_block_portable(state, block);
}

// SHA-256 over a message that continues from `state`, which has already
// absorbed `prefix_bytes` (a multiple of 64). Used outside the iteration loop only.
class Sha256Stream {
 public:
  Sha256Stream(Sha256Engine engine, const State& state, std::uint64_t prefix_bytes)
      : engine_(engine), state_(state), total_(prefix_bytes) {}
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  ~Sha256Stream() {
    secure_wipe(buffer_.data(), buffer_.size());
    secure_wipe(state_.data(), sizeof state_);
  }

  // A block is compressed as soon as it fills, so used_ is below 64 between calls and take is at
  // least 1 in the loop. With size zero, data is not touched.
  void update(const std::uint8_t* data, std::size_t size) {
    total_ += size;
    while (size != 0) {
      const std::size_t take = std::min(size, block_bytes - used_);
      std::memcpy(buffer_.data() + used_, data, take);
      used_ += take;
      data += take;
      size -= take;
      if (used_ == block_bytes) {
        compress_block(engine_, state_, buffer_.data());
        used_ = 0;
      }
    }
  }

  // Ends the stream and may be called once, since the padding goes through update and changes the
  // state. The digest is a copy that the destructor does not reach, so the caller has to wipe it.
  State finish() {
    // Must be read before padding, because update counts the padding bytes into total_ too. It
    // includes prefix_bytes, so the pad block is part of the length.
    const std::uint64_t bits = total_ * 8;
    const std::uint8_t marker = 0x80;
    update(&marker, 1);
    const std::uint8_t zero = 0;
    // Stops at 56 used bytes, passing through an extra block if the marker lands beyond that. With
    // 20 bytes buffered, the marker and 35 zeros are enough; with 60, the marker and 3 zeros
    // complete one block and 56 zeros start the next.
    while (used_ != block_bytes - 8) {
      update(&zero, 1);
    }
    std::uint8_t length[8];
    for (std::size_t i = 0; i < 8; ++i) {
      length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    }
    // These eight bytes fill the block exactly, so this call runs the last compression.
    update(length, sizeof length);
    return state_;
  }

 private:
  Sha256Engine engine_;
  State state_;
  std::uint64_t total_;
  std::array<std::uint8_t, block_bytes> buffer_{};
  std::size_t used_ = 0;
};

}  // namespace

bool has_sha_extensions() {
#if TAVRIN_HAVE_SHA_NI
  // CPUID is queried on the first call only; initialisation of a static local is thread-safe.
  static const bool present = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
      return false;
    }
    // Both bits have to be taken from ecx now, because the next query overwrites it. The byte
    // shuffle and align need SSSE3, the blend SSE4.1.
    const bool ssse3 = (ecx & (1U << 9)) != 0;
    const bool sse41 = (ecx & (1U << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
      return false;
    }
    const bool sha = (ebx & (1U << 29)) != 0;
    return ssse3 && sse41 && sha;
  }();
  return present;
#else
  return false;
#endif
}

void pbkdf2_hmac_sha256(utils::ByteView password, utils::ByteView salt, std::uint32_t iterations,
                        std::span<std::uint8_t> out, Sha256Engine engine) {
  // Zero would make iterations - 1 wrap to 4294967295 in the loops below.
  assert(iterations >= 1);
  engine = resolve(engine);

  // HMAC key block: the password, or its digest when longer than a block, zero-padded.
  std::array<std::uint8_t, block_bytes> pad{};
  // A password of exactly 64 bytes is used as it is; only longer ones are hashed.
  if (password.size() > block_bytes) {
    Sha256Stream hasher(engine, initial_state, 0);
    hasher.update(password.data(), password.size());
    State digest = hasher.finish();
    for (std::size_t i = 0; i < 8; ++i) {
      store_be32(pad.data() + 4 * i, digest[i]);
    }
    secure_wipe(digest.data(), sizeof digest);
  } else if (!password.empty()) {
    // Skipped for an empty password, whose view may hold a null pointer that memcpy must not be
    // given.
    std::memcpy(pad.data(), password.data(), password.size());
  }
  for (auto& b : pad) {
    b ^= 0x36;
  }
  State inner = initial_state;
  compress_block(engine, inner, pad.data());
  for (auto& b : pad) {
    // Cancels the inner pad and applies the outer one in a single step, without a second copy of
    // the key: 0x61 became 0x57 and now turns into 0x3d, which is 0x61 ^ 0x5c.
    b ^= 0x36 ^ 0x5c;
  }
  State outer = initial_state;
  compress_block(engine, outer, pad.data());
  secure_wipe(pad.data(), pad.size());

  // PBKDF2 counts blocks from 1. For 40 output bytes, block 1 gives bytes 0 to 31 and block 2 the
  // last 8.
  std::uint32_t block_index = 1;
  for (std::size_t offset = 0; offset < out.size(); offset += digest_bytes, ++block_index) {
    // U1 = HMAC(password, salt || INT(block_index))
    std::array<std::uint8_t, block_bytes> digest_block{};
    {
      // The prefix of 64 bytes accounts for the pad block already absorbed in inner. The enclosing
      // scope ends the stream, and so wipes it, before the long loop starts.
      Sha256Stream inner_hash(engine, inner, block_bytes);
      inner_hash.update(salt.data(), salt.size());
      std::uint8_t index_be[4];
      store_be32(index_be, block_index);
      inner_hash.update(index_be, sizeof index_be);
      State inner_digest = inner_hash.finish();
      for (std::size_t i = 0; i < 8; ++i) {
        store_be32(digest_block.data() + 4 * i, inner_digest[i]);
      }
      secure_wipe(inner_digest.data(), sizeof inner_digest);
    }
    State u;
    {
      Sha256Stream outer_hash(engine, outer, block_bytes);
      outer_hash.update(digest_block.data(), digest_bytes);
      u = outer_hash.finish();
    }
    secure_wipe(digest_block.data(), digest_block.size());
    // The XOR sum starts as U1, so with one iteration the loop below runs zero times and U1 is the
    // result.
    State t = u;

#if TAVRIN_HAVE_SHA_NI
    if (engine == Sha256Engine::ShaNi) {
      iterate_ni(inner, outer, u, t, iterations - 1);
    } else {
      iterate_portable(inner, outer, u, t, iterations - 1);
    }
#else
    iterate_portable(inner, outer, u, t, iterations - 1);
#endif

    std::array<std::uint8_t, digest_bytes> t_bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
      store_be32(t_bytes.data() + 4 * i, t[i]);
    }
    // The last block is cut to what out still needs.
    const std::size_t take = std::min(digest_bytes, out.size() - offset);
    std::memcpy(out.data() + offset, t_bytes.data(), take);
    secure_wipe(t_bytes.data(), t_bytes.size());
    secure_wipe(u.data(), sizeof u);
    secure_wipe(t.data(), sizeof t);
  }
  secure_wipe(inner.data(), sizeof inner);
  secure_wipe(outer.data(), sizeof outer);
}

// Reads and writes state_io as eight big-endian words, so the result is the same on either engine
// and any host.
void sha256_compress_chain(std::uint64_t count, std::span<std::uint8_t, 32> state_io,
                           Sha256Engine engine) {
  engine = resolve(engine);
  State state;
  for (std::size_t i = 0; i < 8; ++i) {
    state[i] = load_be32(state_io.data() + 4 * i);
  }
#if TAVRIN_HAVE_SHA_NI
  if (engine == Sha256Engine::ShaNi) {
    chain_ni(state, count);
  } else {
    chain_portable(state, count);
  }
#else
  chain_portable(state, count);
#endif
  for (std::size_t i = 0; i < 8; ++i) {
    store_be32(state_io.data() + 4 * i, state[i]);
  }
}

}  // namespace tavrin_core::crypto::detail
