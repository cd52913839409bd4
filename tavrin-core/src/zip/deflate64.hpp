// Decoder for Deflate64 ("enhanced deflate", ZIP method 9): Deflate with a
// 64 KiB window, length code 285 carrying 16 extra bits (lengths 3..65538) and
// distance codes 30 and 31. No system library decodes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tavrin_core/utils/errors.hpp"
#include "zip/source.hpp"

namespace tavrin_core::zip::detail {

class Deflate64Decoder {
 public:
  explicit Deflate64Decoder(RangeSource& source);

  // Fills `out` with decompressed bytes; returns how many, 0 once the final
  // block has been delivered. Io for damaged or truncated data.
  Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  // A canonical Huffman code as a direct lookup on the next 15 input bits
  // (bit-reversed); each entry is symbol << 4 | code length, 0 for no code.
  struct Table {
    std::array<std::uint16_t, 1u << 15> entries{};
  };

  enum class State { BlockHeader, Stored, Codes, Done };

  Result<void> decode_some();
  Result<void> read_block_header();
  Result<void> read_dynamic_tables();
  Result<void> decode_codes();
  Result<void> copy_stored();

  void refill();
  Result<std::uint32_t> take_bits(unsigned count);
  Result<unsigned> decode_symbol(const Table& table);
  static Result<void> build(Table& table, std::span<const std::uint8_t> lengths);

  void put(std::uint8_t byte) {
    window_[write_pos_ & window_mask_] = byte;
    ++write_pos_;
  }

  RangeSource& source_;
  std::uint64_t bit_buffer_ = 0;
  unsigned bit_count_ = 0;

  std::vector<std::uint8_t> window_;
  std::uint64_t window_mask_;
  std::uint64_t write_pos_ = 0;  // bytes decoded so far
  std::uint64_t read_pos_ = 0;   // bytes handed to the caller so far

  State state_ = State::BlockHeader;
  bool final_block_ = false;
  std::uint32_t stored_left_ = 0;
  Table literals_;
  Table distances_;
};

}  // namespace tavrin_core::zip::detail
