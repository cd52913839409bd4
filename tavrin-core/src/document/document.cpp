/*
 * Gives access to a document's header and body, derives its key, decides where its ciphertext lies
 * and describes it without a password. Document reads the header once and keeps it with the
 * source, and header() has to run before the body is used, since it puts back the body bytes read
 * along with it. The layout and missing-part rules here also serve decryption, so a description
 * and a decryption judge a document alike. The describe overloads for a path and a descriptor end
 * in the one taking a Document.
 */
#include "tavrin_core/document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "document/steps.hpp"
#include "tavrin_core/crypto/decryption.hpp"
#include "tavrin_core/crypto/keys.hpp"
#include "tavrin_core/utils/base64.hpp"

namespace tavrin_core::document {

namespace fs = std::filesystem;

Document::Document(std::unique_ptr<io::Source> source, std::string entry)
    : source_(std::move(source)), entry_(std::move(entry)) {}

// The outcome is kept, failure included, so a second call reads nothing more. The pointer leads
// into this object and is valid only as long as it stays in place.
Result<const models::Header*> Document::header() {
  if (!header_) {
    header_.emplace(models::read_header(*source_));
    if (*header_ && !(*header_)->after.empty()) {
      // The body's first bytes came with the header: they are read first.
      source_ =
          std::make_unique<io::PrefixedSource>(std::move((*header_)->after), std::move(source_));
      (*header_)->after.clear();
    }
  }
  if (!*header_) return std::unexpected(header_->error());
  return &**header_;
}

// Call header() first: it may replace source_, and reading before that would take the header's
// bytes for the body.
io::Source& Document::body() {
  return *source_;
}

// Without count, only a length the source already knows is returned. With it, a stream is read to
// its end, which leaves no body to decrypt.
Result<std::optional<std::uint64_t>> Document::body_size(bool count) {
  if (const auto known = source_->remaining()) return known;
  if (!count || consumed_) return std::nullopt;
  // Set before draining, so a drain that fails halfway also marks the body as used up.
  consumed_ = true;
  return TAVRIN_TRY(io::drain(*source_));
}

// Finds the first problem that rules out a derivation, without needing the password. The salt is
// only tested for valid base64 here, not for its length.
std::optional<KeyError> check_key_config(const TavrinDoc& doc) {
  const auto fail = [](KeyFailure failure, ErrorKind kind = ErrorKind::KeyDerivation) {
    return KeyError{failure, TavrinError(kind)};
  };
  if (!doc.salt) {
    return fail(KeyFailure::MissingSalt);
  }
  if (!utils::base64::decode(*doc.salt)) {
    return fail(KeyFailure::InvalidSalt, ErrorKind::Base64Decoding);
  }
  if (!doc.pbkdf) {
    return fail(KeyFailure::MissingKdf);
  }
  if (!doc.pbkdf->kdf) {
    return fail(KeyFailure::UnsupportedKdf);
  }
  return std::nullopt;
}

std::expected<utils::SecretBytes, KeyError> derive_key(const TavrinDoc& doc,
                                                       utils::ByteView password) {
  // Repeated here because the dereferences of salt, pbkdf and kdf below rely on it.
  if (auto problem = check_key_config(doc)) {
    return std::unexpected(std::move(*problem));
  }
  const auto salt = utils::base64::decode(*doc.salt);
  auto key = [&] {
    switch (*doc.pbkdf->kdf) {
      case Kdf::Pbkdf2:
        return crypto::keys::derive_key_pbkdf2(password, *salt);
      case Kdf::Argon2id:
        return crypto::keys::derive_key_argon2id(password, *salt);
    }
    std::abort();  // every value is handled above
  }();
  if (!key) {
    return std::unexpected(KeyError{KeyFailure::Derivation, std::move(key).error()});
  }
  return std::move(*key);
}

bool declares_body(const TavrinDoc& doc) {
  return doc.streaming_mode.value_or(false) && doc.chunk_tags.has_value();
}

// Inline content wins over a declared body: only an empty content field leads to the body. Content
// of exactly the threshold size is still Whole.
Layout layout_by_content(const TavrinDoc& doc, std::size_t content_bytes) {
  if (declares_body(doc) && content_bytes == 0) {
    return Layout::Body;
  }
  return content_bytes > chunking_threshold_bytes ? Layout::ChunkedContent : Layout::Whole;
}

Result<utils::SecretBytes> decrypt_content(Cipher cipher, Layout layout, utils::ByteView content,
                                           utils::ByteView key, const TavrinDoc& doc) {
  namespace dec = crypto::decryption;
  if (layout != Layout::ChunkedContent) {
    return dec::decrypt_whole(cipher, content, key, doc.key_nonce, doc.key_tag);
  }
  // Both are dereferenced below, and a caller may not have checked the header first.
  if (!doc.chunk_tags || !doc.chunk_size) {
    return std::unexpected(TavrinError(ErrorKind::InvalidEncryptedFileFormat));
  }
  return dec::decrypt_chunked(cipher, content, key, doc.key_nonce, *doc.chunk_tags,
                              *doc.chunk_size);
}

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Only A to Z change, whatever the locale: 'A' is 65 and 65 + 32 is 'a'.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

constexpr std::string_view certificate_mode = "CERTIFICATE";

}  // namespace

bool is_certificate_document(const TavrinDoc& doc) {
  return ascii_iequals(doc.encryption_mode, certificate_mode);
}

// Every listed part but the last must be there in full. With 3 listed, a body of one and a half
// chunks has 1 whole part, 1 < 2, so part 1 is missing; two full chunks pass, as the last part may
// be short. Returning early below 2 parts also keeps the subtraction from wrapping at 0.
std::optional<std::size_t> first_missing_part(std::uint64_t body_bytes, std::size_t parts_listed) {
  const std::uint64_t whole_parts = body_bytes / models::streaming::chunk_size_bytes;
  if (parts_listed < 2 || whole_parts >= parts_listed - 1) return std::nullopt;
  return static_cast<std::size_t>(whole_parts);
}

std::expected<Description, DescribeError> describe(Document& document) {
  using Stage = DescribeError::Stage;
  auto header = document.header();
  if (!header) return std::unexpected(DescribeError{Stage::Header, std::move(header).error()});
  Description d;
  d.doc = (*header)->doc;
  const TavrinDoc& h = d.doc;
  d.chunk_count = h.chunk_tags ? h.chunk_tags->size() : 0;
  d.chunk_size = h.chunk_size.value_or(0);
  d.password_mode = !is_certificate_document(h);
  // Exact spelling and any spelling are reported separately; both also require the kewc field.
  d.certificate_exact = h.encryption_mode == certificate_mode && h.kewc.has_value();
  d.certificate_any_case = ascii_iequals(h.encryption_mode, certificate_mode) && h.kewc.has_value();
  // Base64 padding stands for no byte: "QUI=" is two bytes, not three.
  const std::string_view text = h.content;
  const std::uint64_t quarters = static_cast<std::uint64_t>(text.size()) * 3 / 4;
  const std::uint64_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // The minimum guards malformed text: a lone "=" gives 0 quarters and 1 padding, which would wrap
  // below zero.
  const std::uint64_t base64_bytes = quarters - std::min(padding, quarters);
  d.estimated_size = h.streaming_mode.value_or(false)
                         ? d.chunk_count * models::streaming::chunk_size_bytes
                         : base64_bytes;
  const auto content = utils::base64::decode(h.content);
  // Undecodable content is no error here: the description goes back with its estimate but without
  // layout or exact size.
  if (!content) return d;
  d.layout = layout_by_content(h, content->size());
  if (d.layout != Layout::Body) {
    d.size_bytes = content->size();
    return d;
  }
  // The ciphertext is the body after the header.
  if (!(*header)->end) {
    d.size_bytes = 0;  // the header was read as the whole document: no body
    return d;
  }
  // Counting is allowed here, so describing a stream uses it up, and decrypting the same Document
  // afterwards is refused.
  const auto size = document.body_size(true);
  if (!size) return std::unexpected(DescribeError{Stage::Body, size.error()});
  d.size_bytes = size->value_or(0);
  d.missing_part = first_missing_part(*d.size_bytes, d.chunk_count);
  return d;
}

Result<Document> document_of(int fd) {
  // The source owns and closes this copy, leaving fd to the caller; the copy is not inherited
  // across exec.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(TavrinError::from_errno(errno));
  auto source = TAVRIN_TRY(io::DescriptorSource::open(utils::UniqueFd(copy)));
  return Document(std::move(source));
}

std::expected<Description, DescribeError> describe(int fd) {
  auto document = document_of(fd);
  if (!document) {
    return std::unexpected(DescribeError{DescribeError::Stage::Header, document.error()});
  }
  return describe(*document);
}

std::expected<Description, DescribeError> describe(const fs::path& cry_path) {
  const auto file = utils::open_regular_file(cry_path);
  if (!file) return std::unexpected(DescribeError{DescribeError::Stage::Header, file.error()});
  return describe(file->get());
}

}  // namespace tavrin_core::document
