/*
 * Converts between bytes and padded Base64 text. One alphabet string drives both directions:
 * encoding indexes it, and decoding looks characters up in a reverse table built from it at
 * compile time. Decoding is strict: a length that is not a multiple of four, a character outside
 * the alphabet (whitespace included) or nonzero leftover bits give no value, so each byte sequence
 * has just one accepted text.
 */
#include "tavrin_core/utils/base64.hpp"

#include <array>
#include <cstdint>

namespace tavrin_core::utils::base64 {

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto table = make_table();

template <typename Buffer>
std::optional<Buffer> decode_into(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  Buffer out;
  // Must come before text.back(), which needs a character; empty text is a valid, empty result.
  if (text.empty()) {
    return out;
  }
  std::size_t padding = 0;
  if (text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  // Three bytes per four characters, less one per '=': 8 characters ending in "==" give 4 bytes.
  out.resize(text.size() / 4 * 3 - padding);

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // A padded last quad stays out of the loop, since '=' is not in the table and would count as
  // invalid.
  const std::size_t full_quads = text.size() / 4 - (padding != 0 ? 1 : 0);
  std::uint8_t* dst = out.data();
  std::uint8_t bad = 0;  // OR of all looked-up values: 0xFF anywhere means an invalid character
  for (std::size_t q = 0; q < full_quads; ++q, in += 4, dst += 3) {
    const std::uint8_t a = table[in[0]];
    const std::uint8_t b = table[in[1]];
    const std::uint8_t c = table[in[2]];
    const std::uint8_t d = table[in[3]];
    bad |= static_cast<std::uint8_t>(a | b | c | d);
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                            (std::uint32_t{c} << 6) | std::uint32_t{d};
    dst[0] = static_cast<std::uint8_t>(v >> 16);
    dst[1] = static_cast<std::uint8_t>(v >> 8);
    dst[2] = static_cast<std::uint8_t>(v);
  }
  // Valid values end at 63 and leave the top two bits clear, so either bit set means a failed
  // lookup.
  if ((bad & 0xC0) != 0) {
    return std::nullopt;
  }
  if (padding != 0) {
    const std::uint8_t a = table[in[0]];
    const std::uint8_t b = table[in[1]];
    if (a == invalid || b == invalid) {
      return std::nullopt;
    }
    if (padding == 2) {
      if ((b & 0x0F) != 0) {  // non-canonical trailing bits
        return std::nullopt;
      }
      dst[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    } else {
      const std::uint8_t c = table[in[2]];
      if (c == invalid || (c & 0x03) != 0) {
        return std::nullopt;
      }
      // "TWE=" looks up as 19, 22, 4 and gives 77 and 97, the bytes of "Ma"; the cast drops the
      // high bits of b already used in the first byte.
      dst[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
      dst[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
    }
  }
  return out;
}

}  // namespace

std::optional<Bytes> decode(std::string_view text) {
  return decode_into<Bytes>(text);
}

std::string encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += alphabet[(v >> 6) & 0x3F];
    out += alphabet[v & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    // Absent bytes count as zero, so the leftover bits are zero, as decoding demands.
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) {
      v |= std::uint32_t{bytes[i + 1]} << 8;
    }
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

}  // namespace tavrin_core::utils::base64
