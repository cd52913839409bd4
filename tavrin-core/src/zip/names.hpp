// Text conversions for entry names: code page 437 (the archive default) and
// UTF-8 (when the archive flags it, or in an Info-ZIP Unicode Path field) is
// checked with tavrin_core/utils/utf8.hpp.
#pragma once

#include <string>
#include <string_view>

namespace tavrin_core::zip::detail {

// Each byte through the IBM PC code page 437 table (bytes below 0x80 are ASCII).
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace tavrin_core::zip::detail
