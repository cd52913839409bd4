// Opening a document, composed once for both faces: the input (a path or a
// stream) opened as one source, a .zip's entry read in place, the
// ciphertext's layout, and the description both faces show. Its decryption is in decrypt.hpp; the
// steps behind it are the core's own (document/steps.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavrin_core/crypto/algorithms.hpp"
#include "tavrin_core/io/source.hpp"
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

// A document open for reading. Its bytes come from one source (a file, a
// stream, an archive entry read in place), read once, front to back: the
// header from its first bytes when first asked for, then the body.
class Document {
 public:
  explicit Document(std::unique_ptr<io::Source> source, std::string entry = {});

  // The header, read on the first call. Errors: the source's, JSONDecoding,
  // InvalidEncryptedFileFormat.
  Result<const models::Header*> header();
  // The bytes after the header (header() first). Once body_size() has had to
  // count them, they are gone: read() then fails.
  io::Source& body();
  // How many bytes the body holds: known from the source's size, or counted
  // by reading the body to its end when `count` allows (a stream). The
  // source's errors.
  Result<std::optional<std::uint64_t>> body_size(bool count);
  [[nodiscard]] bool body_consumed() const { return consumed_; }
  // The archive entry the document is read from; empty for a .cry input.
  [[nodiscard]] const std::string& entry() const { return entry_; }

 private:
  std::unique_ptr<io::Source> source_;
  std::string entry_;
  std::optional<Result<models::Header>> header_;
  bool consumed_ = false;
};

// What the command line and the window name as an input, opened as a
// document: a ".cry" path is the file itself; a ".zip" path gives up its one
// .cry entry, read in place. The steps report as they go and stop once
// `cancel` is set.
struct OpenSteps {
  std::function<void()> validating;                     // a .zip is about to be checked
  std::function<void()> extracting;                     // ... and its entry looked for
  std::function<void(const std::string& entry)> entry;  // ... and found: it is read from here on
  const std::atomic<bool>* cancel = nullptr;
  // Waits until a stream being read has bytes or its end; false when a stop
  // ended the wait. Without it a read waits as long as the stream does.
  std::function<bool(int fd)> wait_readable;
  // The archive's limits (the entry's size).
  zip::ExtractLimits limits;
  // Any path other than a .zip is a document, whatever its extension (the
  // window's rule); otherwise only a .cry path is.
  bool any_extension = false;
};
struct OpenError {
  enum class Failure {
    NotFound,           // nothing at the path
    UnknownExtension,   // neither .cry nor .zip (`extension` says what)
    ArchiveUnreadable,  // the archive could not be opened
    NotAnArchive,       // its first bytes are not a ZIP archive's
    Extraction,         // the archive has no entry that may be read
    Unreadable,         // the document could not be opened, or standard input read
  } failure;
  TavrinError error;
  std::string extension;
};
std::expected<Document, OpenError> open_document(const std::filesystem::path& input,
                                                 const OpenSteps& steps = {});
// The same for a stream (standard input): a regular file is read where it is
// from its start, any other stream as it comes. An archive is told by its
// first bytes; arriving as a stream, it is held in a file without a name in
// the system's temporary directory (its directory comes last), up to
// archive_stream_limit_bytes. A stream whose first bytes can start neither a
// document nor an archive is not read further.
std::expected<Document, OpenError> open_document_stream(int fd, const OpenSteps& steps = {});

// The most of an archive arriving on a stream that is held to read it.
inline constexpr std::uint64_t archive_stream_limit_bytes = 1'140'850'688;  // 1 GiB + 64 MiB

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
  // each when the header says `streamingMode`, else the bytes the Base64
  // text of `content` stands for (three quarters of it, less its padding).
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

// Describes the document: its header, and for a body after the header the
// body's size, counted by reading a stream to its end (the document can be
// described then, not decrypted). The overloads open the .cry file at
// `cry_path`, or read the one open as `fd` from its start (not kept).
struct DescribeError {
  enum class Stage { Header, Body } stage;  // which read failed
  TavrinError error;
};
std::expected<Description, DescribeError> describe(Document& document);
std::expected<Description, DescribeError> describe(const std::filesystem::path& cry_path);
std::expected<Description, DescribeError> describe(int fd);

}  // namespace tavrin_core::document
