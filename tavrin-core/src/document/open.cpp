#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "tavrin_core/document.hpp"
#include "utils/fd.hpp"

namespace tavrin_core::document {

namespace fs = std::filesystem;

namespace {

using Failure = OpenError::Failure;

constexpr std::array<std::uint8_t, 4> zip_signature{'P', 'K', 3, 4};

std::unexpected<OpenError> refuse(Failure failure, TavrinError error, std::string extension = {}) {
  return std::unexpected(OpenError{failure, std::move(error), std::move(extension)});
}

// The one .cry entry of the archive open as `archive`, read in place.
std::expected<Document, OpenError> open_entry(utils::UniqueFd archive, const OpenSteps& steps) {
  if (steps.extracting) steps.extracting();
  zip::ExtractLimits limits = steps.limits;
  if (limits.cancel == nullptr) limits.cancel = steps.cancel;  // checking the entry takes a while
  auto entry = zip::open_cry_entry(std::move(archive), limits);
  if (!entry) return refuse(Failure::Extraction, entry.error());
  if (steps.entry) steps.entry(entry->name);
  return Document(std::move(entry->source), std::move(entry->name));
}

// The archive at `path`: a regular file that starts like a ZIP archive.
std::expected<Document, OpenError> open_archive(const fs::path& path, const OpenSteps& steps) {
  if (steps.validating) steps.validating();
  auto file = utils::open_regular_file(path);
  if (!file) return refuse(Failure::ArchiveUnreadable, file.error());
  std::array<std::uint8_t, 4> magic{};
  if (auto read = utils::detail::read_exact_at(file->get(), 0, magic); !read) {
    return refuse(Failure::ArchiveUnreadable, read.error());
  }
  if (magic != zip_signature) {
    return refuse(Failure::NotAnArchive, TavrinError(ErrorKind::InvalidEncryptedFileFormat));
  }
  return open_entry(std::move(*file), steps);
}

io::StreamWait stream_wait(const OpenSteps& steps) {
  return {steps.cancel, steps.wait_readable};
}

}  // namespace

std::expected<Document, OpenError> open_document(const fs::path& input, const OpenSteps& steps) {
  struct stat info {};
  if (::stat(input.c_str(), &info) != 0)
    return refuse(Failure::NotFound, TavrinError::from_errno(errno));
  const std::string extension = utils::lowercase_extension(input);
  if (extension == "zip") return open_archive(input, steps);
  if (extension != "cry" && !steps.any_extension) {
    return refuse(Failure::UnknownExtension, TavrinError(ErrorKind::InvalidEncryptedFileFormat),
                  extension);
  }
  auto file = utils::open_regular_file(input);
  if (!file) return refuse(Failure::Unreadable, file.error());
  auto source = io::DescriptorSource::open(std::move(*file), stream_wait(steps));
  if (!source) return refuse(Failure::Unreadable, source.error());
  return Document(std::move(*source));
}

namespace {

// Whether a stream's first bytes may start a document (a JSON object, after
// white space or a byte order mark) or a ZIP archive; nullopt while too few
// have come.
std::optional<bool> could_start_a_document(std::string_view first) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  constexpr std::string_view zip_start = "PK\x03\x04";
  if (first.size() < bom.size() && bom.starts_with(first)) return std::nullopt;
  if (first.starts_with(bom)) first.remove_prefix(bom.size());
  const auto at = first.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  if (first[at] == '{') return true;
  if (at > 0) return false;
  if (first.size() < zip_start.size()) {
    return zip_start.starts_with(first) ? std::nullopt : std::optional<bool>(false);
  }
  return first.starts_with(zip_start);
}

// Reads a stream's first bytes until they tell what it holds (at most 64):
// the bytes read, and whether they may start a document or an archive.
Result<std::pair<std::vector<std::uint8_t>, bool>> first_bytes(io::Source& stream) {
  constexpr std::size_t most = 64;
  std::vector<std::uint8_t> first;
  for (;;) {
    const std::size_t had = first.size();
    first.resize(most);
    const std::size_t got = TAVRIN_TRY(stream.read(std::span(first).subspan(had)));
    first.resize(had + got);
    const auto plausible =
        could_start_a_document({reinterpret_cast<const char*>(first.data()), first.size()});
    // Still undecided at the end or after all the first bytes: they cannot start one.
    if (plausible) return std::pair{std::move(first), *plausible};
    if (got == 0 || first.size() == most) return std::pair{std::move(first), false};
  }
}

}  // namespace

std::expected<Document, OpenError> open_document_stream(int fd, const OpenSteps& steps) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return refuse(Failure::Unreadable, TavrinError::from_errno(errno));
  auto stream = io::DescriptorSource::open(utils::UniqueFd(copy), stream_wait(steps));
  if (!stream) return refuse(Failure::Unreadable, stream.error());
  if ((*stream)->regular()) {
    // A file is read where it is, from its start.
    std::array<std::uint8_t, 4> magic{};
    const bool archive =
        utils::detail::read_exact_at((*stream)->descriptor(), 0, magic) && magic == zip_signature;
    if (!archive) return Document(std::move(*stream));
    if (steps.validating) steps.validating();
    const int again = ::fcntl((*stream)->descriptor(), F_DUPFD_CLOEXEC, 0);
    if (again < 0) return refuse(Failure::Unreadable, TavrinError::from_errno(errno));
    return open_entry(utils::UniqueFd(again), steps);
  }
  auto first = first_bytes(**stream);
  if (!first) return refuse(Failure::Unreadable, first.error());
  auto& [bytes, plausible] = *first;
  const bool archive = plausible && bytes.size() >= zip_signature.size() &&
                       std::equal(zip_signature.begin(), zip_signature.end(), bytes.begin());
  if (!plausible) {
    // Refused as a document whose first bytes do not parse; nothing more is read.
    return Document(std::make_unique<io::PrefixedSource>(std::move(bytes), nullptr));
  }
  auto rest = std::make_unique<io::PrefixedSource>(std::move(bytes), std::move(*stream));
  if (!archive) return Document(std::move(rest));
  // An archive's directory comes last: it is held until its end has come.
  if (steps.validating) steps.validating();
  auto held = io::spool_to_unnamed_file(*rest, zip::system_temp_dir(), archive_stream_limit_bytes);
  if (!held) return refuse(Failure::Unreadable, held.error());
  return open_entry(std::move(*held), steps);
}

}  // namespace tavrin_core::document
