// The few operating-system services the core needs beyond plain POSIX. One
// implementation per system family, each with a portable fallback where the
// system has nothing better; everything above this file is POSIX only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrin_core::platform {

// The system's message for an error number (thread-safe).
std::string error_text(int error_number);

// Renames `from` to `to` (both relative to their directory descriptors)
// unless an entry exists at `to`. Returns 0, or an errno value: EEXIST when
// the name is taken, ENOSYS when the file system cannot do this atomically
// (the caller then uses a hard link), anything else as the system says.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

// Creates a file without a name in the directory `dir_fd`, open for reading
// and writing with `mode` (less the file-creation mask). Nothing of it is left
// on disk if the process dies before it is linked. Returns the descriptor, or
// -1 with errno set (ENOSYS where the system or file system has no such files).
int open_unnamed_file(int dir_fd, mode_t mode);

// Gives a file made by open_unnamed_file the name `name` in `dir_fd`. Returns 0
// or an errno value; EEXIST when the name is taken (nothing is replaced).
int link_unnamed_file(int fd, int dir_fd, const char* name);

// The process's file-creation mask, read without changing it where the
// system tells it (elsewhere it is set and put back at once).
mode_t file_creation_mask();

// Asks for a larger buffer on the pipe open as `fd`, so that a reader takes
// a part in a few reads instead of many. A no-op where unsupported or refused.
void widen_pipe(int fd);

// Hints that the range just written can go to disk now, so a final flush
// does not have to wait for the whole file. A no-op where unsupported.
void start_writeback(int fd, off_t offset, off_t length);

// Drops the pages of a finished range from the page cache (after writeback),
// so a large output does not evict everything else. A no-op where unsupported.
void drop_written_pages(int fd, off_t offset, off_t length);

// Keeps secrets out of core dumps for the rest of the process's life. Best effort.
void keep_secrets_out_of_dumps();

// A file's last modification time in nanoseconds since the epoch.
std::int64_t modification_time_ns(const struct stat& info);

// The absolute path at which the folder open as `fd` is found now (after a
// move or a swap, its new place); empty where the system does not say or the
// folder is gone.
std::string folder_path(int fd);

// The absolute path of the running executable as the system records it;
// empty where the system does not say.
std::string executable_path();

}  // namespace tavrin_core::platform
