// Process-wide protection of the secrets the program handles.
#pragma once

#include <cstddef>

namespace tavrin_core::utils {

// Keeps passwords, keys and plaintexts out of core dumps for the rest of the
// process's life. Best effort; call once before the first secret is read.
void keep_secrets_out_of_dumps();

}  // namespace tavrin_core::utils
