// Where the decrypt command gets a password when it is not on the command
// line: one line from the controlling terminal with echo switched off, or the
// first line of a file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "tavrin_core/utils/errors.hpp"

namespace velmoran_access::cli {

struct PromptError {
  enum class Stage { Flush, Read } stage;
  tavrin_core::TavrinError cause;
};

// Reads a line from /dev/tty (never from standard input) without echoing it,
// after showing `prompt` where the user sees it: on `messages` (the stream
// the command prints its lines to) when that is a terminal, otherwise on the
// terminal the line is read from, so a redirected stream never swallows it.
// Without a terminal to read, the prompt goes to `messages` and the read
// fails. Echo is off before the prompt appears, so nothing typed after it can
// show or be lost. The line end, and a carriage return before it, are
// removed. The terminal's settings are restored on every exit path, also
// when SIGINT or SIGTERM arrives while reading.
// Errors: Flush (`messages`), Read (no terminal, end of input before a line end).
std::expected<std::string, PromptError> prompt_password(std::string_view prompt,
                                                        std::FILE* messages = stdout);

}  // namespace velmoran_access::cli

namespace velmoran_access::cli {

struct PasswordFileError {
  std::string message;  // for the user, naming the file
  tavrin_core::TavrinError cause;
};

// Waits until `fd` has bytes (or its end, or an error) to read. With `stop`,
// a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) ends the wait at once: the
// signals are blocked while the flag is looked at and unblocked only inside
// ppoll, so none can slip in between. False when stopped.
bool wait_readable(int fd, const std::atomic<bool>* stop);

// The longest password read from a file or standard input.
inline constexpr std::size_t max_password_bytes = 64 * 1024;

// Reads the first line of the file at `path` ("-": standard input), without
// its line end (LF or CRLF); the rest of the file is not read. Every buffer
// that held password bytes is wiped before it is released. An empty first
// line is an empty password; a file or standard input with no bytes at all
// is an error, as is one that cannot be opened or read, and a first line
// longer than max_password_bytes. A FIFO or a pipe that never writes is
// waited on only until `stop` is set by a stop signal ("Interrupted").
std::expected<std::string, PasswordFileError> read_password_file(
    const std::string& path, const std::atomic<bool>* stop = nullptr);

}  // namespace velmoran_access::cli
