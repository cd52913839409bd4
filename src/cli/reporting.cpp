#include "cli/reporting.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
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

namespace {

// A limit the machine or the user set ran out: the message alone would not
// tell what to change, so its cause is named on the first line too.
bool is_resource_exhausted(const tavrin_core::TavrinError& cause) {
  if (cause.kind() != tavrin_core::ErrorKind::Io) return false;
  for (const int error_number : {EMFILE, ENFILE, ENOMEM, EFBIG}) {
    if (cause.io_description().ends_with(" (os error " + std::to_string(error_number) + ")")) {
      return true;
    }
  }
  return false;
}

}  // namespace

void print_failure(const CommandError& error, bool verbose) {
  std::fflush(stdout);
  if (error.message().empty()) return;  // reported already, document by document
  const bool resource = error.cause() && is_resource_exhausted(*error.cause());
  std::string text = "Error: " + escape_control(error.message());
  if (resource) {
    const bool memory = *error.cause() == tavrin_core::TavrinError::from_errno(ENOMEM);
    text += " (" + (memory ? std::string("Out of memory") : cause_text(*error.cause())) + ")";
  }
  text += "\n";
  if (verbose && error.cause() && !resource) {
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
