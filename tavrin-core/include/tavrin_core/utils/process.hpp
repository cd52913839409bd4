// Process-wide protection of the secrets the program handles, and where the
// program runs from.
#pragma once

#include <cstddef>
#include <filesystem>

namespace tavrin_core::utils {

// Opens each of descriptors 0, 1 and 2 that the process was started without,
// so that no file the program opens later takes the place of a standard
// stream (plaintext written into the program's own file, a document read from
// its output). The stand-ins refuse the stream's own direction: reading the
// missing standard input and writing the missing standard output or error
// fail (EBADF) and are reported as such, never taken as empty or written
// away. Call first thing in main.
void hold_standard_streams();

// Keeps passwords, keys and plaintexts out of core dumps for the rest of the
// process's life. Best effort; call once before the first secret is read.
void keep_secrets_out_of_dumps();

// The running executable's absolute path: as the system records it where it
// does, else `argv0` made absolute when it names a path. Empty when neither
// is known.
std::filesystem::path executable_path(const char* argv0);

}  // namespace tavrin_core::utils
