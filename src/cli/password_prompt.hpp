// Reads one line from the controlling terminal with echo switched off.
#pragma once

#include <expected>
#include <string>

#include "tavrin_core/utils/errors.hpp"

namespace velmoran_access::cli {

struct PromptError {
  enum class Stage { Flush, Read } stage;
  tavrin_core::TavrinError cause;
};

// Prints `prompt` on standard output and reads a line from /dev/tty (never
// from standard input) without echoing it. Echo is off before the prompt
// appears, so nothing typed after it can show or be lost. The line end, and a
// carriage return before it, are removed. The terminal's settings are restored
// on every exit path, also when SIGINT or SIGTERM arrives while reading.
// Errors: Flush (standard output), Read (no terminal, end of input before a line end).
std::expected<std::string, PromptError> prompt_password(std::string_view prompt);

}  // namespace velmoran_access::cli
