/*
 * Turns one command-line input into an open document, or into a CommandError worded for the user.
 * open_document fills a set of hooks, passes them to the core opener for a path or for standard
 * input, and sends a failure through word. The hooks hold the caller's stop flag by address and by
 * reference, so it must outlive the opening.
 */
#include "cli/commands/document_input.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include "cli/password_prompt.hpp"
#include "cli/reporting.hpp"
#include "cli/terminal_text.hpp"
#include "tavrin_core/document.hpp"
#include "tavrin_core/utils/utf8.hpp"

namespace velmoran_access::cli::commands {

namespace {

namespace doc_ns = tavrin_core::document;

// A failure to open the input in this command's words.
CommandError word(const doc_ns::OpenError& error, const std::string& input) {
  using F = doc_ns::OpenError::Failure;
  switch (error.failure) {
    case F::NotFound:
      return CommandError("File not found: " + input);
    // The dot belongs to this text, so an extension of "txt" reads "got .txt".
    case F::UnknownExtension:
      return CommandError("Invalid file format. Expected .cry or .zip file, got ." +
                          error.extension);
    case F::ArchiveUnreadable:
      return CommandError("Failed to validate ZIP file", error.error);
    case F::NotAnArchive:
      return CommandError("Invalid ZIP file (magic bytes check failed)");
    case F::Extraction:
      return CommandError("Failed to extract .cry from ZIP", error.error);
    case F::Unreadable:
      if (input == standard_stream_name) {
        return CommandError("Failed to read standard input", error.error);
      }
      return CommandError("Failed to read .cry file", error.error);
  }
  // Reached only by a value that no case matches; without a default label, compilers can warn
  // about an enumerator added later.
  return CommandError("Failed to read .cry file", error.error);
}

}  // namespace

std::expected<DocumentInput, CommandError> open_document(const std::string& input, bool verbose,
                                                         ExtractedNote note,
                                                         const std::atomic<bool>& stop,
                                                         std::FILE* messages) {
  doc_ns::OpenSteps steps;
  steps.cancel = &stop;
  // A stream that is slow to give its bytes is waited on only until a stop signal.
  steps.wait_readable = [&stop](int fd) { return wait_readable(fd, &stop); };
  // Without verbose these three hooks stay unset, while cancellation and waiting are set up either
  // way.
  if (verbose) {
    steps.validating = [messages] {
      print_message(messages, "Detected ZIP archive, validating...\n");
    };
    steps.extracting = [messages] {
      print_message(messages, "Extracting .cry file from ZIP...\n");
    };
    // The name comes from the archive and may not be UTF-8, so it is converted first, then escaped
    // for the terminal.
    steps.entry = [messages, note](const std::string& name) {
      print_message(messages, "Reading entry: {}\n",
                    escape_control(tavrin_core::utils::to_utf8_lossy(name)));
      if (note == ExtractedNote::BlankLineAfter) print_message(messages, "\n");
    };
  }
  auto opened = input == standard_stream_name ? doc_ns::open_document_stream(STDIN_FILENO, steps)
                                              : doc_ns::open_document(input, steps);
  // word needs the raw input: it compares it with "-" to tell a failed stream from a failed file.
  if (!opened) return std::unexpected(word(opened.error(), input));
  std::string shown = input == standard_stream_name ? "standard input" : input;
  return DocumentInput{std::move(*opened), std::move(shown)};
}

}  // namespace velmoran_access::cli::commands
