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
// C0 controls, DEL and C1 controls; the line and paragraph separators
// (U+2028, U+2029); every default-ignorable code point (the bidirectional
// controls, zero-width characters, variation selectors, tag characters, the
// Hangul fillers, and those reserved for more of them) and every format
// character (soft hyphen, invisible operators, interlinear annotation
// characters); and U+2800 BRAILLE PATTERN BLANK. The table is generated from
// the Unicode Character Database (scripts/disguising_characters.py); the
// page escapes the same characters.
bool is_disguising(char32_t c);

// Blank characters: the space and the other White_Space characters that are
// neither controls nor separators (no-break and ideographic spaces, U+2000
// to U+200A, ...).
bool is_blank(char32_t c);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tavrin_core::utils
