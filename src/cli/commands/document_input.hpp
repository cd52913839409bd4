// The steps every command takes before reading a header: the input must exist
// (or be "-", standard input), a .zip gives up its one .cry entry, and the
// document is opened; nothing of it is left in the temporary folder.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "cli/cli.hpp"
#include "tavrin_core/utils/files.hpp"

namespace velmoran_access::cli::commands {

// The name standard input goes by in the command line's arguments.
inline constexpr std::string_view standard_stream_name = "-";

struct DocumentInput {
  tavrin_core::utils::UniqueFd file;  // the .cry document, open for reading
  std::string display_path;           // what the messages call it (ill-formed bytes as U+FFFD)
};

enum class ExtractedNote {
  BlankLineAfter,  // info: an empty line follows "Extracted to: "
  Plain,           // decrypt: the next line follows directly
};

// Opens `input` as a .cry document: the file itself, the entry extracted from
// a .zip archive (its work folder is gone once the entry is open), or for "-"
// what standard input gives, held in a file without a name (a .zip is told
// by its first bytes there). With `verbose`, the ZIP progress lines go to
// `messages`. The extraction and the wait for standard input stop once
// `stop` is set.
std::expected<DocumentInput, CommandError> open_document(const std::string& input, bool verbose,
                                                         ExtractedNote note,
                                                         const std::atomic<bool>& stop,
                                                         std::FILE* messages = stdout);

}  // namespace velmoran_access::cli::commands
