#include "cli/commands/document_input.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "cli/terminal_text.hpp"
#include "tavrin_core/utils/utf8.hpp"
#include "tavrin_core/zip/extract.hpp"

namespace velmoran_access::cli::commands {

namespace {

namespace tz = tavrin_core::zip;
using tavrin_core::utils::UniqueFd;

struct Options {
  bool verbose;
  ExtractedNote note;
  const std::atomic<bool>& stop;
  std::FILE* messages;
};

std::expected<DocumentInput, CommandError> open_cry(const std::string& path,
                                                    std::string display_path) {
  auto file = tavrin_core::utils::open_regular_file(path);
  if (!file) return std::unexpected(CommandError("Failed to read .cry file", file.error()));
  return DocumentInput{std::move(*file), std::move(display_path)};
}

// The one .cry entry of the archive readable at `archive`.
std::expected<DocumentInput, CommandError> extract(const std::string& archive,
                                                   const Options& options) {
  if (options.verbose) fmt::print(options.messages, "Detected ZIP archive, validating...\n");
  const auto is_zip = tz::is_valid_zip_file(archive);
  if (!is_zip) {
    return std::unexpected(CommandError("Failed to validate ZIP file", is_zip.error()));
  }
  if (!*is_zip) {
    return std::unexpected(CommandError("Invalid ZIP file (magic bytes check failed)"));
  }
  if (options.verbose) fmt::print(options.messages, "Extracting .cry file from ZIP...\n");
  tz::ExtractLimits limits;
  limits.cancel = &options.stop;
  tz::WorkDirectory work;  // removed on every way out
  const auto extracted = tz::extract_cry_owned(archive, tz::system_temp_dir(), work, limits);
  if (!extracted) {
    return std::unexpected(CommandError("Failed to extract .cry from ZIP", extracted.error()));
  }
  auto document = open_cry(*extracted, tavrin_core::utils::to_utf8_lossy(extracted->string()));
  if (!document) return document;
  if (options.verbose) {
    fmt::print(options.messages, "Extracted to: {}\n", escape_control(document->display_path));
    if (options.note == ExtractedNote::BlankLineAfter) fmt::print(options.messages, "\n");
  }
  // The document is open: nothing of it stays in the temporary folder.
  if (auto removed = work.remove(); !removed) {
    return std::unexpected(CommandError("Failed to remove the temporary folder", removed.error()));
  }
  return document;
}

// What standard input gave: a .cry document, or an archive told by its first bytes.
std::expected<DocumentInput, CommandError> held_input(UniqueFd held, const Options& options) {
  std::array<char, 4> magic{};
  const bool zip = ::pread(held.get(), magic.data(), magic.size(), 0) == 4 &&
                   std::memcmp(magic.data(), "PK\3\4", magic.size()) == 0;
  if (!zip) return DocumentInput{std::move(held), "standard input"};
  return extract(tavrin_core::utils::descriptor_path(held.get()), options);
}

// Standard input, held whole in a file without a name: a document is read
// more than once, and an archive from its end.
std::expected<DocumentInput, CommandError> open_standard_input(const Options& options) {
  struct stat info {};
  if (::fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode)) {
    // A file given as standard input ("< doc.cry") is read where it is.
    const int file = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (file < 0) {
      return std::unexpected(CommandError("Failed to read standard input",
                                          tavrin_core::TavrinError::from_errno(errno)));
    }
    return held_input(UniqueFd(file), options);
  }
  auto held =
      tavrin_core::utils::spool_to_unnamed_file(STDIN_FILENO, tz::system_temp_dir(), &options.stop);
  if (!held) return std::unexpected(CommandError("Failed to read standard input", held.error()));
  return held_input(std::move(*held), options);
}

}  // namespace

std::expected<DocumentInput, CommandError> open_document(const std::string& input, bool verbose,
                                                         ExtractedNote note,
                                                         const std::atomic<bool>& stop,
                                                         std::FILE* messages) {
  const Options options{verbose, note, stop, messages};
  if (input == standard_stream_name) return open_standard_input(options);
  struct stat info {};
  if (::stat(input.c_str(), &info) != 0) {
    return std::unexpected(CommandError("File not found: " + input));
  }
  const std::string extension = tavrin_core::utils::lowercase_extension(input);
  if (extension == "cry") return open_cry(input, input);
  if (extension != "zip") {
    return std::unexpected(
        CommandError("Invalid file format. Expected .cry or .zip file, got ." + extension));
  }
  return extract(input, options);
}

}  // namespace velmoran_access::cli::commands
