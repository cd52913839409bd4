/*
 * Decodes the stream into a circular window, from which read copies bytes out. read asks
 * decode_some for more only when nothing unread is left, and decode_some steps a state machine: a
 * block header leads to stored bytes or to Huffman codes, and the end of a block leads back to a
 * header. write_pos_ and read_pos_ are running totals that are masked only when the window is
 * indexed. A pause for pending output leaves the state as it is, so the next call resumes inside
 * the same block.
 */
#include "zip/deflate64.hpp"

#include <algorithm>
#include <cstring>

namespace tavrin_core::zip::detail {

namespace {

constexpr unsigned max_code_bits = 15;
constexpr std::uint64_t history_bytes = 64 * 1024;
// Has to be a power of two, because window_mask_ is this value minus one.
constexpr std::uint64_t window_bytes = 256 * 1024;
// Decoding pauses once this much output waits for the caller, so that the
// pending bytes plus the longest match (65538) never reach into the history.
constexpr std::uint64_t pending_limit_bytes = 64 * 1024;

// Indexed by symbol - 257. Symbol 266 gives index 9: base 13 and one extra bit, so length 13 or
// 14.
constexpr std::array<std::uint16_t, 29> length_base = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// The last code reaches furthest: 49153 plus 14 extra bits (at most 16383) is 65536, exactly
// history_bytes.
constexpr std::array<std::uint16_t, 32> distance_base = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> distance_extra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                         4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                         10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic header sends the code length lengths. Symbols it leaves unsent keep
// length 0.
constexpr std::array<std::uint8_t, 19> code_length_order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

TavrinError corrupt(const char* what) {
  return TavrinError::io(std::string("corrupt deflate64 stream: ") + what);
}

}  // namespace

Deflate64Decoder::Deflate64Decoder(RangeSource& source)
    : source_(source), window_(window_bytes), window_mask_(window_bytes - 1) {
  // With the present values this is 65536 + 65538 + 65536 = 196610, within the 262144 bytes of the
  // window.
  static_assert(pending_limit_bytes + 65538 + history_bytes <= window_bytes);
}

// Keeps decoding until `out` is full, so a short count means the final block has ended. An error
// replaces the count, even when some bytes were already copied.
Result<std::size_t> Deflate64Decoder::read(std::span<std::uint8_t> out) {
  std::size_t produced = 0;
  while (produced < out.size()) {
    if (read_pos_ == write_pos_) {
      if (state_ == State::Done) {
        break;
      }
      TAVRIN_TRY(decode_some());
      continue;
    }
    const std::uint64_t start = read_pos_ & window_mask_;
    // A copy stops at the physical end of the window. With start at 262000 and 500 bytes pending,
    // 144 are copied now and the loop takes the other 356 from the front.
    const std::uint64_t contiguous = std::min(write_pos_ - read_pos_, window_bytes - start);
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(contiguous, out.size() - produced));
    std::memcpy(out.data() + produced, window_.data() + start, count);
    produced += count;
    read_pos_ += count;
  }
  return produced;
}

Result<void> Deflate64Decoder::decode_some() {
  while (state_ != State::Done && write_pos_ - read_pos_ < pending_limit_bytes) {
    switch (state_) {
      case State::BlockHeader:
        TAVRIN_TRY(read_block_header());
        break;
      case State::Stored:
        TAVRIN_TRY(copy_stored());
        break;
      case State::Codes:
        TAVRIN_TRY(decode_codes());
        break;
      case State::Done:
        break;
    }
  }
  return {};
}

void Deflate64Decoder::refill() {
  // At 56 bits or fewer there is room for at least one whole byte.
  while (bit_count_ <= 56) {
    auto bytes = source_.peek();
    if (!bytes || bytes->empty()) {
      // An I/O failure surfaces as missing bits when they are needed.
      return;
    }
    // With 13 bits held, (64 - 13) / 8 takes 6 bytes and leaves 61 bits. Only bytes that fit are
    // consumed from the source.
    const std::size_t take = std::min<std::size_t>(bytes->size(), (64 - bit_count_) / 8);
    for (std::size_t i = 0; i < take; ++i) {
      bit_buffer_ |= static_cast<std::uint64_t>((*bytes)[i]) << bit_count_;
      bit_count_ += 8;
    }
    source_.consume(take);
  }
}

Result<std::uint32_t> Deflate64Decoder::take_bits(unsigned count) {
  if (count == 0) {
    return 0u;
  }
  if (bit_count_ < count) {
    refill();
    if (bit_count_ < count) {
      // Peeking again lets a read failure come back as itself; otherwise the input has simply
      // ended.
      TAVRIN_TRY(source_.peek());
      return std::unexpected(TavrinError::unexpected_eof());
    }
  }
  const auto value = static_cast<std::uint32_t>(bit_buffer_ & ((std::uint64_t{1} << count) - 1));
  bit_buffer_ >>= count;
  bit_count_ -= count;
  return value;
}

// Looks up the next 15 bits at once, though the code may be shorter. Near the end of the input
// fewer bits may be left; the missing ones read as zero, so a short final code is still found, and
// its length is then checked against the bits really held.
Result<unsigned> Deflate64Decoder::decode_symbol(const Table& table) {
  if (bit_count_ < max_code_bits) {
    refill();
  }
  const std::uint16_t entry = table.entries[bit_buffer_ & ((1u << max_code_bits) - 1)];
  const unsigned length = entry & 0x0Fu;
  if (length == 0) {
    // With fewer than 15 real bits the empty entry may come from the zero padding, so this counts
    // as truncation rather than as a bad code.
    if (bit_count_ < max_code_bits) {
      TAVRIN_TRY(source_.peek());
      return std::unexpected(TavrinError::unexpected_eof());
    }
    return std::unexpected(corrupt("invalid code"));
  }
  if (length > bit_count_) {
    TAVRIN_TRY(source_.peek());
    return std::unexpected(TavrinError::unexpected_eof());
  }
  bit_buffer_ >>= length;
  bit_count_ -= length;
  return static_cast<unsigned>(entry >> 4);
}

// Lengths must not exceed 15, which the callers ensure: they pass 3-bit values, symbols below 16
// or fixed lengths. Symbols stay below 288, so symbol << 4 fits an entry.
Result<void> Deflate64Decoder::build(Table& table, std::span<const std::uint8_t> lengths) {
  std::array<unsigned, max_code_bits + 1> count{};
  for (const std::uint8_t length : lengths) {
    ++count[length];
  }
  // Length 0 means the symbol is unused. Counting those would shift the first code computed below.
  count[0] = 0;
  int left = 1;
  for (unsigned bits = 1; bits <= max_code_bits; ++bits) {
    // `left` is the number of codes still free at this length. Lengths 1, 2, 2 give 1 and then 0,
    // a complete code; three codes of length 1 give -1 and are refused.
    left = left * 2 - static_cast<int>(count[bits]);
    if (left < 0) {
      return std::unexpected(corrupt("over-subscribed code"));
    }
  }
  // Incomplete codes are allowed; their unused entries stay 0 and fail when met.
  std::array<unsigned, max_code_bits + 1> next_code{};
  unsigned code = 0;
  for (unsigned bits = 1; bits <= max_code_bits; ++bits) {
    // For lengths 1, 2, 2 the first codes are 0 for one bit and (0 + 1) << 1 = 2 for two bits, so
    // the symbols get 0, 10 and 11.
    code = (code + count[bits - 1]) << 1;
    next_code[bits] = code;
  }
  table.entries.fill(0);
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    const unsigned length = lengths[symbol];
    if (length == 0) {
      continue;
    }
    const unsigned canonical = next_code[length]++;
    // Codes arrive with their top bit first, while the bit buffer holds the earliest bit lowest,
    // so the index needs the bits reversed.
    unsigned reversed = 0;
    for (unsigned i = 0; i < length; ++i) {
      reversed |= ((canonical >> i) & 1u) << (length - 1 - i);
    }
    const auto entry = static_cast<std::uint16_t>(symbol << 4 | length);
    // Fills every index whose low bits are this code, whatever follows it. Code 10 reversed is 01,
    // so it takes indexes 1, 5, 9 and so on, 8192 in all.
    for (unsigned index = reversed; index < (1u << max_code_bits); index += 1u << length) {
      table.entries[index] = entry;
    }
  }
  return {};
}

Result<void> Deflate64Decoder::read_block_header() {
  // The flag was read with the block that has just ended, so the stream is finished only now.
  if (final_block_) {
    state_ = State::Done;
    return {};
  }
  final_block_ = TAVRIN_TRY(take_bits(1)) == 1;
  const std::uint32_t type = TAVRIN_TRY(take_bits(2));
  switch (type) {
    case 0: {
      // Input enters in whole bytes, so the remainder is what is left of the current byte. After 3
      // header bits out of 64 held, 61 % 8 skips the other 5.
      const unsigned skip = bit_count_ % 8;
      bit_buffer_ >>= skip;
      bit_count_ -= skip;
      const std::uint32_t length = TAVRIN_TRY(take_bits(16));
      const std::uint32_t complement = TAVRIN_TRY(take_bits(16));
      if ((length ^ 0xFFFFu) != complement) {
        return std::unexpected(corrupt("stored block length mismatch"));
      }
      stored_left_ = length;
      state_ = State::Stored;
      return {};
    }
    case 1: {
      // Symbols 286 and 287 get codes only to complete the set; decode_codes refuses them as
      // lengths.
      std::array<std::uint8_t, 288> lengths{};
      std::fill(lengths.begin(), lengths.begin() + 144, std::uint8_t{8});
      std::fill(lengths.begin() + 144, lengths.begin() + 256, std::uint8_t{9});
      std::fill(lengths.begin() + 256, lengths.begin() + 280, std::uint8_t{7});
      std::fill(lengths.begin() + 280, lengths.end(), std::uint8_t{8});
      TAVRIN_TRY(build(literals_, lengths));
      std::array<std::uint8_t, 32> distance_lengths{};
      distance_lengths.fill(5);
      TAVRIN_TRY(build(distances_, distance_lengths));
      state_ = State::Codes;
      return {};
    }
    case 2:
      TAVRIN_TRY(read_dynamic_tables());
      state_ = State::Codes;
      return {};
    default:
      return std::unexpected(corrupt("invalid block type"));
  }
}

Result<void> Deflate64Decoder::read_dynamic_tables() {
  const unsigned literal_count = TAVRIN_TRY(take_bits(5)) + 257;
  const unsigned distance_count = TAVRIN_TRY(take_bits(5)) + 1;
  const unsigned code_length_count = TAVRIN_TRY(take_bits(4)) + 4;

  std::array<std::uint8_t, 19> code_lengths{};
  for (unsigned i = 0; i < code_length_count; ++i) {
    code_lengths[code_length_order[i]] = static_cast<std::uint8_t>(TAVRIN_TRY(take_bits(3)));
  }
  Table code_length_table;
  TAVRIN_TRY(build(code_length_table, code_lengths));

  // The counts reach at most 288 and 32, so `total` always fits.
  std::array<std::uint8_t, 288 + 32> lengths{};
  const unsigned total = literal_count + distance_count;
  unsigned index = 0;
  // Both tables' lengths form one list, so a repeat may begin among the literals and end among the
  // distances.
  while (index < total) {
    const unsigned symbol = TAVRIN_TRY(decode_symbol(code_length_table));
    if (symbol < 16) {
      lengths[index++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat = 0;
    // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11
    // to 138 zeros.
    if (symbol == 16) {
      if (index == 0) {
        return std::unexpected(corrupt("repeat with no previous length"));
      }
      value = lengths[index - 1];
      repeat = 3 + TAVRIN_TRY(take_bits(2));
    } else if (symbol == 17) {
      repeat = 3 + TAVRIN_TRY(take_bits(3));
    } else {
      repeat = 11 + TAVRIN_TRY(take_bits(7));
    }
    // Has to precede the fill, which would otherwise run past the declared lengths.
    if (index + repeat > total) {
      return std::unexpected(corrupt("too many code lengths"));
    }
    std::fill_n(lengths.begin() + index, repeat, value);
    index += repeat;
  }
  TAVRIN_TRY(build(literals_, std::span(lengths).first(literal_count)));
  TAVRIN_TRY(build(distances_, std::span(lengths).subspan(literal_count, distance_count)));
  return {};
}

Result<void> Deflate64Decoder::copy_stored() {
  // Stops at the pending limit with stored_left_ kept for the next call. An empty block goes
  // straight on to the next header.
  while (stored_left_ > 0 && write_pos_ - read_pos_ < pending_limit_bytes) {
    put(static_cast<std::uint8_t>(TAVRIN_TRY(take_bits(8))));
    --stored_left_;
  }
  if (stored_left_ == 0) {
    state_ = State::BlockHeader;
  }
  return {};
}

Result<void> Deflate64Decoder::decode_codes() {
  // Checked before each symbol, so a match begins with at most 65535 bytes pending.
  while (write_pos_ - read_pos_ < pending_limit_bytes) {
    const unsigned symbol = TAVRIN_TRY(decode_symbol(literals_));
    if (symbol < 256) {
      put(static_cast<std::uint8_t>(symbol));
      continue;
    }
    if (symbol == 256) {
      state_ = State::BlockHeader;
      return {};
    }
    const unsigned length_code = symbol - 257;
    if (length_code >= length_base.size()) {
      return std::unexpected(corrupt("invalid length code"));
    }
    const std::uint32_t length =
        length_base[length_code] + TAVRIN_TRY(take_bits(length_extra[length_code]));
    const unsigned distance_code = TAVRIN_TRY(decode_symbol(distances_));
    if (distance_code >= distance_base.size()) {
      return std::unexpected(corrupt("invalid distance code"));
    }
    const std::uint32_t distance =
        distance_base[distance_code] + TAVRIN_TRY(take_bits(distance_extra[distance_code]));
    // write_pos_ counts all output so far, so this refuses a match that starts before the first
    // byte.
    if (distance > write_pos_) {
      return std::unexpected(corrupt("distance too far back"));
    }
    // Copies byte by byte because source and target may overlap: after "ab", distance 2 and length
    // 5 must give "ababa", reading bytes this same loop wrote.
    for (std::uint32_t i = 0; i < length; ++i) {
      window_[write_pos_ & window_mask_] = window_[(write_pos_ - distance) & window_mask_];
      ++write_pos_;
    }
  }
  return {};
}

}  // namespace tavrin_core::zip::detail
