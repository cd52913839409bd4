// How the outcome of a command reaches the user: the error line, with its
// cause under -v, and the check that standard output took everything printed.
#pragma once

#include <fmt/core.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "cli/cli.hpp"
#include "tavrin_core/utils/errors.hpp"

namespace velmoran_access::cli {

inline constexpr const char* standard_output_failure_text = "Failed to write to standard output";

// The reason behind a failure in a few words: the system's text of an I/O
// error without its number ("Permission denied"), the kind's name for every
// other kind ("InvalidEncryptedFileFormat").
std::string cause_text(const tavrin_core::TavrinError& cause);

// Writes "Error: " and the message to standard error (after what standard
// output still holds, so the lines keep their order). With `verbose` and a
// cause, a second line follows: "  Cause: " and cause_text. A cause that is a
// limit reached (descriptors, memory, file size) is named
// on the first line instead, verbose or not: "Error: message (cause)". An error without
// a message was reported where it happened (see reported_already) and prints nothing.
void print_failure(const CommandError& error, bool verbose);

// The failure of a command whose every failure is already on standard error.
inline CommandError reported_already() {
  return CommandError(std::string());
}

// "Failed to write to standard output", caused by `error_number` (0: unknown).
CommandError standard_output_failure(int error_number);

// Prints a stage or verbose line to `messages`: standard output, or standard
// error while standard output carries the plaintext. Never throws: a failure
// on standard output is found by finish_standard_output, and one on standard
// error (closed, full) has nowhere to be told and leaves the work as it is.
template <typename... Args>
void print_message(std::FILE* messages, fmt::format_string<Args...> format, Args&&... args) {
  const std::string text = fmt::format(format, std::forward<Args>(args)...);
  std::fwrite(text.data(), 1, text.size(), messages);
}

// Writes `text` to standard output; a write that fails is a standard_output_failure.
CommandResult write_standard_output(std::string_view text);

// Flushes standard output, and fails with standard_output_failure when that
// or any earlier write to it failed (a full disk, /dev/full, an I/O error).
// Called once a command has printed its last line; calling it earlier as
// well does no harm.
CommandResult finish_standard_output();

}  // namespace velmoran_access::cli
