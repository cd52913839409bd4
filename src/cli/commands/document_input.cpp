#include "cli/commands/document_input.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include "cli/terminal_text.hpp"
#include "tavrin_core/document.hpp"
#include "tavrin_core/utils/files.hpp"
#include "tavrin_core/utils/utf8.hpp"

namespace velmoran_access::cli::commands {

namespace tz = tavrin_core::zip;

std::expected<DocumentInput, CommandError> open_document(const std::string& input, bool verbose,
                                                         ExtractedNote note,
                                                         const std::atomic<bool>& stop) {
  struct stat info {};
  if (::stat(input.c_str(), &info) != 0) {
    return std::unexpected(CommandError("File not found: " + input));
  }

  const std::string extension = tavrin_core::utils::lowercase_extension(input);
  if (extension == "cry") {
    return DocumentInput{input, input, {}};
  }
  if (extension != "zip") {
    return std::unexpected(
        CommandError("Invalid file format. Expected .cry or .zip file, got ." + extension));
  }

  if (verbose) {
    fmt::print("Detected ZIP archive, validating...\n");
  }
  const auto is_zip = tz::is_valid_zip_file(input);
  if (!is_zip) {
    return std::unexpected(CommandError("Failed to validate ZIP file", is_zip.error()));
  }
  if (!*is_zip) {
    return std::unexpected(CommandError("Invalid ZIP file (magic bytes check failed)"));
  }
  if (verbose) {
    fmt::print("Extracting .cry file from ZIP...\n");
  }
  // The work directory is removed when the command ends, whatever the outcome.
  tavrin_core::models::streaming::Observer observer;
  observer.cancel = &stop;
  auto extracted = tavrin_core::document::open_input(input, observer);
  if (!extracted) {
    return std::unexpected(CommandError("Failed to extract .cry from ZIP", extracted.error()));
  }
  DocumentInput document{extracted->cry_path,
                         tavrin_core::utils::to_utf8_lossy(extracted->cry_path.string()),
                         std::move(extracted->work)};
  if (verbose) {
    fmt::print("Extracted to: {}\n", escape_control(document.display_path));
    if (note == ExtractedNote::BlankLineAfter) {
      fmt::print("\n");
    }
  }
  return document;
}

}  // namespace velmoran_access::cli::commands
