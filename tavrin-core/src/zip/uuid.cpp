/*
 * Draws 16 random bytes, stamps the version and variant bits into them and formats them as dashed
 * hexadecimal.
 */
#include "zip/uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>

namespace tavrin_core::zip::detail {

Result<std::string> make_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(TavrinError::io("random number generator failed"));
  }
  // The masks keep the remaining bits random: 0xA7 becomes 0x47 here, and 0xFF in byte 8 becomes
  // 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace tavrin_core::zip::detail
