#include "cli/reporting.hpp"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "cli/terminal_text.hpp"

namespace velmoran_access::cli {

std::string cause_text(const tavrin_core::TavrinError& cause) {
  if (cause.kind() != tavrin_core::ErrorKind::Io) {
    return cause.debug();  // the bare kind name
  }
  // from_errno gives "<system text> (os error N)"; the number says nothing more.
  std::string_view text = cause.io_description();
  constexpr std::string_view number_start = " (os error ";
  const auto at = text.rfind(number_start);
  if (at != std::string_view::npos && text.ends_with(')')) {
    const auto digits = text.substr(at + number_start.size());
    if (digits.size() > 1 && digits.find_first_not_of("0123456789") == digits.size() - 1) {
      text = text.substr(0, at);
    }
  }
  return escape_control(text);
}

void print_failure(const CommandError& error, bool verbose) {
  std::fflush(stdout);
  if (error.message().empty()) return;  // reported already, document by document
  std::string text = "Error: " + escape_control(error.message()) + "\n";
  if (verbose && error.cause()) {
    text += "  Cause: " + cause_text(*error.cause()) + "\n";
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

CommandError standard_output_failure(int error_number) {
  if (error_number == 0) {
    return CommandError(standard_output_failure_text);
  }
  return CommandError(standard_output_failure_text,
                      tavrin_core::TavrinError::from_errno(error_number));
}

CommandResult write_standard_output(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return std::unexpected(standard_output_failure(errno));
  }
  return {};
}

CommandResult finish_standard_output() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error_number = flushed ? 0 : errno;
  // A write that failed earlier left the error flag; the stream has dropped
  // what it held, so its reason is known only when this flush failed too.
  if (flushed && std::ferror(stdout) == 0) {
    return {};
  }
  return std::unexpected(standard_output_failure(error_number));
}

}  // namespace velmoran_access::cli
