#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "tavrin_core/document.hpp"

namespace tavrin_core::document {

namespace fs = std::filesystem;

namespace {

using Failure = OpenError::Failure;

std::unexpected<OpenError> refuse(Failure failure, TavrinError error, std::string extension = {}) {
  return std::unexpected(OpenError{failure, std::move(error), std::move(extension)});
}

std::expected<OpenedDocument, OpenError> open_cry(const fs::path& path) {
  auto file = utils::open_regular_file(path);
  if (!file) return refuse(Failure::Unreadable, file.error());
  return OpenedDocument{std::move(*file), path};
}

// The one .cry entry of the archive readable at `archive`.
std::expected<OpenedDocument, OpenError> extract(const fs::path& archive, const OpenSteps& steps) {
  if (steps.validating) steps.validating();
  const auto is_zip = zip::is_valid_zip_file(archive);
  if (!is_zip) return refuse(Failure::ArchiveUnreadable, is_zip.error());
  if (!*is_zip)
    return refuse(Failure::NotAnArchive, TavrinError(ErrorKind::InvalidEncryptedFileFormat));
  if (steps.extracting) steps.extracting();
  zip::ExtractLimits limits;
  limits.cancel = steps.cancel;
  zip::WorkDirectory work;  // removed on every way out
  const auto entry = zip::extract_cry_owned(archive, zip::system_temp_dir(), work, limits);
  if (!entry) return refuse(Failure::Extraction, entry.error());
  auto document = open_cry(*entry);
  if (!document) return document;
  if (steps.extracted) steps.extracted(*entry);
  // The document is open: nothing of it stays in the temporary folder.
  if (auto removed = work.remove(); !removed) return refuse(Failure::Cleanup, removed.error());
  return document;
}

}  // namespace

std::expected<OpenedDocument, OpenError> open_document(const fs::path& input,
                                                       const OpenSteps& steps) {
  struct stat info {};
  if (::stat(input.c_str(), &info) != 0)
    return refuse(Failure::NotFound, TavrinError::from_errno(errno));
  const std::string extension = utils::lowercase_extension(input);
  if (extension == "cry") return open_cry(input);
  if (extension != "zip") {
    return refuse(Failure::UnknownExtension, TavrinError(ErrorKind::InvalidEncryptedFileFormat),
                  extension);
  }
  return extract(input, steps);
}

namespace {

// Whether a stream's first bytes may start a document (a JSON object, after
// white space or a byte order mark) or a ZIP archive; nullopt while too few
// have come. A stream that cannot is not read further: its first bytes are
// refused as a document that does not parse.
std::optional<bool> could_start_a_document(std::string_view first) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  constexpr std::string_view zip_signature = "PK\x03\x04";
  if (first.size() < bom.size() && bom.starts_with(first)) return std::nullopt;
  if (first.starts_with(bom)) first.remove_prefix(bom.size());
  const auto at = first.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  if (first[at] == '{') return true;
  if (at > 0) return false;
  if (first.size() < zip_signature.size()) {
    return zip_signature.starts_with(first) ? std::nullopt : std::optional<bool>(false);
  }
  return first.starts_with(zip_signature);
}

}  // namespace

std::expected<OpenedDocument, OpenError> open_document_stream(int fd, const OpenSteps& steps) {
  utils::UniqueFd held;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    held = utils::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!held.valid()) return refuse(Failure::Unreadable, TavrinError::from_errno(errno));
  } else {
    auto spooled = utils::spool_to_unnamed_file(fd, zip::system_temp_dir(),
                                                {.stop = steps.cancel,
                                                 .wait_readable = steps.wait_readable,
                                                 .plausible_start = could_start_a_document});
    if (!spooled) return refuse(Failure::Unreadable, spooled.error());
    held = std::move(*spooled);
  }
  std::array<char, 4> magic{};
  const bool zip = ::pread(held.get(), magic.data(), magic.size(), 0) == 4 &&
                   std::memcmp(magic.data(), "PK\3\4", magic.size()) == 0;
  if (!zip) return OpenedDocument{std::move(held), {}};
  return extract(utils::descriptor_path(held.get()), steps);
}

}  // namespace tavrin_core::document
