// The steps both commands take before reading a header: the input must exist,
// its extension picks .cry or .zip, and a .zip gives up its one .cry entry.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "cli/cli.hpp"
#include "tavrin_core/zip/extract.hpp"

namespace velmoran_access::cli::commands {

struct DocumentInput {
  std::filesystem::path cry_path;
  std::string display_path;              // cry_path as text (ill-formed bytes become U+FFFD)
  tavrin_core::zip::WorkDirectory work;  // removed when the command ends
};

enum class ExtractedNote {
  BlankLineAfter,  // info: an empty line follows "Extracted to: "
  Plain,           // decrypt: the next line follows directly
};

// Resolves `input` to a .cry file, extracting it from a .zip archive into the
// system's temporary directory. Prints the ZIP progress lines when verbose.
// The extraction stops (and removes its copy) once `stop` is set.
std::expected<DocumentInput, CommandError> open_document(const std::string& input, bool verbose,
                                                         ExtractedNote note,
                                                         const std::atomic<bool>& stop);

}  // namespace velmoran_access::cli::commands
