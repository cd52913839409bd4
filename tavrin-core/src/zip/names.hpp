// Text conversions for entry names: code page 437 (the archive default) and
// UTF-8 (when the archive flags it, or in an Info-ZIP Unicode Path field).
#pragma once

#include <string>
#include <string_view>

namespace tavrin_core::zip::detail {

// Each byte through the IBM PC code page 437 table (bytes below 0x80 are ASCII).
std::string cp437_to_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tavrin_core::zip::detail
