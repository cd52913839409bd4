// The steps every command takes before reading a header: the input must exist
// (or be "-", standard input), a .zip gives up its one .cry entry, read in
// place, and the document is opened.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "cli/cli.hpp"
#include "tavrin_core/document.hpp"

namespace velmoran_access::cli::commands {

// The name standard input goes by in the command line's arguments.
inline constexpr std::string_view standard_stream_name = "-";

struct DocumentInput {
  tavrin_core::document::Document document;  // open for reading
  std::string display_path;  // what the messages call it (ill-formed bytes as U+FFFD)
};

enum class ExtractedNote {
  BlankLineAfter,  // info: an empty line follows "Reading entry: "
  Plain,           // decrypt: the next line follows directly
};

// Opens `input` as a .cry document: the file itself, the entry of a .zip
// archive read in place, or for "-" what standard input gives (a .zip is
// told by its first bytes there). With `verbose`, the ZIP progress lines go
// to `messages`. Every wait for standard input ends once `stop` is set.
std::expected<DocumentInput, CommandError> open_document(const std::string& input, bool verbose,
                                                         ExtractedNote note,
                                                         const std::atomic<bool>& stop,
                                                         std::FILE* messages = stdout);

}  // namespace velmoran_access::cli::commands
