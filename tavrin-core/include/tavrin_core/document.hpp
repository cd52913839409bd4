// Opening a document, composed once for both faces: the input path resolved
// to a .cry file (taken out of a .zip when needed), the ciphertext's layout,
// and the description both faces show. Its decryption is in decrypt.hpp; the
// steps behind it are the core's own (document/steps.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tavrin_core/crypto/algorithms.hpp"
#include "tavrin_core/models/streaming.hpp"
#include "tavrin_core/models/tavrin_doc.hpp"
#include "tavrin_core/utils/bytes.hpp"
#include "tavrin_core/utils/errors.hpp"
#include "tavrin_core/utils/files.hpp"
#include "tavrin_core/zip/extract.hpp"

namespace tavrin_core::document {

using crypto::Cipher;
using crypto::Kdf;
using models::TavrinDoc;

// Decoded content above this size is decrypted in chunks held in memory.
inline constexpr std::size_t chunking_threshold_bytes = 3 * 1024 * 1024;

// The .cry file to read: the input itself, or the entry extracted from a .zip
// input into a fresh work directory that lives as long as `work`.
struct Input {
  std::filesystem::path cry_path;
  zip::WorkDirectory work;
};

// A path whose extension is "zip" (any case) gives up its one .cry entry,
// extracted under the system's temporary directory; any other path is the
// document itself. `observer` sees the extraction's progress (bytes of the
// entry) and may cancel it. Errors: those of the extraction (the work
// directory is removed on every failure).
Result<Input> open_input(const std::filesystem::path& path,
                         const models::streaming::Observer& observer = {});

// What the command line names as its input, opened as a .cry document: a
// ".cry" path is the file itself; a ".zip" path gives up its one .cry entry,
// extracted under the system's temporary directory and opened, its work
// directory removed once the entry is open. The steps report as they go and
// stop once `cancel` is set.
struct OpenSteps {
  std::function<void()> validating;  // a .zip is about to be checked
  std::function<void()> extracting;  // ... and its entry copied out
  std::function<void(const std::filesystem::path& entry)> extracted;
  const std::atomic<bool>* cancel = nullptr;
  // Waits until a stream being read has bytes or its end; false when a stop
  // ended the wait. Without it a read waits as long as the stream does.
  std::function<bool(int fd)> wait_readable;
};
struct OpenError {
  enum class Failure {
    NotFound,           // nothing at the path
    UnknownExtension,   // neither .cry nor .zip (`extension` says what)
    ArchiveUnreadable,  // the archive could not be checked
    NotAnArchive,       // its first bytes are not a ZIP archive's
    Extraction,         // the entry could not be extracted
    Unreadable,         // the document could not be opened, or standard input read
    Cleanup,            // the work directory could not be removed
  } failure;
  TavrinError error;
  std::string extension;
};
struct OpenedDocument {
  utils::UniqueFd file;
  std::filesystem::path path;  // where it was opened (an extracted entry's is gone by now)
};
std::expected<OpenedDocument, OpenError> open_document(const std::filesystem::path& input,
                                                       const OpenSteps& steps = {});
// The same for a stream (standard input): a regular file is read where it is,
// anything else is first held whole in a file without a name in the system's
// temporary directory; an archive is told by its first bytes.
std::expected<OpenedDocument, OpenError> open_document_stream(int fd, const OpenSteps& steps = {});

// Where the ciphertext is and how it is sealed.
enum class Layout {
  Whole,           // `content`, one message
  ChunkedContent,  // `content`, chunks of `chunkSize` under one nonce
  Body,            // the bytes after the header, 1 MiB chunks with a nonce each
};

// The window's rule: the body when the header says `streamingMode` and lists
// `chunkTags`, otherwise the whole content.
bool declares_body(const TavrinDoc& doc);
// The command line's rule, given the decoded content's size: the body when the
// header declares one and `content` is empty, chunks above the threshold,
// otherwise the whole content.
Layout layout_by_content(const TavrinDoc& doc, std::size_t content_bytes);

// A document in certificate mode ("CERTIFICATE" in any letter case) is
// sealed for a certificate holder; every other one, a missing mode included,
// is a password document. The one rule of both faces.
bool is_certificate_document(const TavrinDoc& doc);

// For a body of `body_bytes` after the header and `parts_listed` tags: the
// first part the body does not fully hold although a later part is listed,
// which means the body was cut short; nullopt when the body holds every part
// before the last. Known before the password: only the last part may be short.
std::optional<std::size_t> first_missing_part(std::uint64_t body_bytes, std::size_t parts_listed);

// Every fact about a document that either face shows, computed once from its
// header (and, for a body after the header, the file's size).
struct Description {
  TavrinDoc doc;
  Layout layout = Layout::Whole;  // by content, as decryption will take it
  // The ciphertext's exact size: `content` decoded, or the body after the
  // header. Absent when `content` is not Base64.
  std::optional<std::uint64_t> size_bytes;
  std::size_t chunk_count = 0;  // tags listed
  std::int64_t chunk_size = 0;  // the header's `chunkSize`, 0 when absent
  // The size estimated from the header alone: the listed chunks at 1 MiB
  // each when the header says `streamingMode`, else three quarters of the
  // Base64 text of `content`.
  std::uint64_t estimated_size = 0;
  bool password_mode = false;  // not a certificate document (is_certificate_document)
  // A body cut short: the first part it does not hold (first_missing_part).
  std::optional<std::size_t> missing_part;
  // `encryptionMode` is "CERTIFICATE" and there is a `kewc` section: with the
  // letter case ignored (the command line shows the recipient then), and
  // exactly as written (the window's description).
  bool certificate_any_case = false;
  bool certificate_exact = false;
};

// Describes the .cry document at `cry_path`, or the one open as `fd` (read
// from its start; the descriptor is not kept).
struct DescribeError {
  enum class Stage { Header, Body } stage;  // which read failed
  TavrinError error;
};
std::expected<Description, DescribeError> describe(const std::filesystem::path& cry_path);
std::expected<Description, DescribeError> describe(int fd);

}  // namespace tavrin_core::document
