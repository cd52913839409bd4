// UTF-8 validation and lossy conversion of file-system paths to text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin_core::utils {

// Length of the well-formed UTF-8 sequence that starts at `at` (1 to 4), or 0
// when the bytes there are ill-formed or cut short.
std::size_t well_formed_length(std::string_view bytes, std::size_t at);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tavrin_core::utils
