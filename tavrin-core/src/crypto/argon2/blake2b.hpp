// BLAKE2b (unkeyed, 1 to 64 output bytes) and the variable-length hash H'
// that Argon2 builds its first blocks and its tag with.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tavrin_core/utils/bytes.hpp"

namespace tavrin_core::crypto::detail::argon2 {

inline constexpr std::size_t blake2b_max_out_bytes = 64;

// Incremental BLAKE2b. The state is wiped when the object goes away: it holds
// password-derived data.
class Blake2b {
 public:
  // out_bytes must be 1..64.
  explicit Blake2b(std::size_t out_bytes);
  ~Blake2b();
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;

  void update(utils::ByteView data);
  // Writes out_bytes bytes; call once.
  void final(std::span<std::uint8_t> out);

 private:
  void compress(const std::uint8_t* block, bool last);

  std::array<std::uint64_t, 8> h_{};
  std::array<std::uint8_t, 128> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t counter_lo_ = 0;
  std::uint64_t counter_hi_ = 0;
  std::size_t out_bytes_;
};

// H'(parts...) with out.size() bytes (any length >= 1): the parts are hashed
// as one message, prefixed with the little-endian 32-bit output length.
void blake2b_long(std::span<std::uint8_t> out, std::span<const utils::ByteView> parts);

}  // namespace tavrin_core::crypto::detail::argon2
