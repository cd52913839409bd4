// Random (version 4) UUIDs for work directory names.
#pragma once

#include <string>

#include "tavrin_core/utils/errors.hpp"

namespace tavrin_core::zip::detail {

// 36 characters, lower-case hexadecimal in groups 8-4-4-4-12, from the
// cryptographic random source (the name must not be guessable by other
// users of a shared temporary directory). Errors: Io if no randomness is available.
Result<std::string> make_uuid_v4();

}  // namespace tavrin_core::zip::detail
