// UTF-8 validation and lossy conversion of file-system paths to text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin_core::utils {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tavrin_core::utils
