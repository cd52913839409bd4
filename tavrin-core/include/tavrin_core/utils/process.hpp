// Process-wide protection of the secrets the program handles, and where the
// program runs from.
#pragma once

#include <cstddef>
#include <filesystem>

namespace tavrin_core::utils {

// Keeps passwords, keys and plaintexts out of core dumps for the rest of the
// process's life. Best effort; call once before the first secret is read.
void keep_secrets_out_of_dumps();

// The running executable's absolute path: as the system records it where it
// does, else `argv0` made absolute when it names a path. Empty when neither
// is known.
std::filesystem::path executable_path(const char* argv0);

}  // namespace tavrin_core::utils
