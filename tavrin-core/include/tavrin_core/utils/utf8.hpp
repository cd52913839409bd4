// UTF-8 validation and lossy conversion of file-system paths to text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin_core::utils {

// Length of the well-formed UTF-8 sequence that starts at `at` (1 to 4), or 0
// when the bytes there are ill-formed or cut short.
std::size_t well_formed_length(std::string_view bytes, std::size_t at);

// The code point of the well-formed sequence of `length` bytes (as
// well_formed_length gives it) that starts at `at`.
char32_t code_point_at(std::string_view bytes, std::size_t at, std::size_t length);

// Characters that hide or disguise the text they are in when it is shown:
// C0 controls, DEL and C1 controls; the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069); the invisible format
// characters (U+200B to U+200D, U+2060, U+FEFF); the line and paragraph
// separators (U+2028, U+2029).
bool is_disguising(char32_t c);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tavrin_core::utils
