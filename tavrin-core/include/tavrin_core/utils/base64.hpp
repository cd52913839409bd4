// The program's one Base64 codec: RFC 4648 standard alphabet, "=" padding
// required, non-canonical trailing bits and any whitespace rejected.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavrin_core/utils/bytes.hpp"

namespace tavrin_core::utils::base64 {

// The decoded bytes, or nothing when the text is not canonical padded Base64.
std::optional<Bytes> decode(std::string_view text);

// Canonical padded Base64 of the bytes (used by tests and tools).
std::string encode(ByteView bytes);

}  // namespace tavrin_core::utils::base64
