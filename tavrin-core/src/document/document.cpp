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

Result<Input> open_input(const fs::path& path, const models::streaming::Observer& observer) {
  Input input;
  if (utils::lowercase_extension(path) != "zip") {
    input.cry_path = path;
    return input;
  }
  zip::ExtractLimits limits;
  limits.cancel = observer.cancel;
  limits.progress = observer.progress;
  input.cry_path =
      TAVRIN_TRY(zip::extract_cry_owned(path, zip::system_temp_dir(), input.work, limits));
  return input;
}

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
  if (!doc.chunk_tags || !doc.chunk_size) {
    return std::unexpected(TavrinError(ErrorKind::InvalidEncryptedFileFormat));
  }
  return dec::decrypt_chunked(cipher, content, key, doc.key_nonce, *doc.chunk_tags,
                              *doc.chunk_size);
}

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

constexpr std::string_view certificate_mode = "CERTIFICATE";

}  // namespace

bool is_certificate_document(const TavrinDoc& doc) {
  return ascii_iequals(doc.encryption_mode, certificate_mode);
}

std::optional<std::size_t> first_missing_part(std::uint64_t body_bytes, std::size_t parts_listed) {
  const std::uint64_t whole_parts = body_bytes / models::streaming::chunk_size_bytes;
  if (parts_listed < 2 || whole_parts >= parts_listed - 1) return std::nullopt;
  return static_cast<std::size_t>(whole_parts);
}

std::expected<Description, DescribeError> describe(int fd) {
  using Stage = DescribeError::Stage;
  auto doc = TavrinDoc::from_descriptor(fd);
  if (!doc) return std::unexpected(DescribeError{Stage::Header, std::move(doc).error()});
  Description d;
  d.doc = std::move(*doc);
  const TavrinDoc& h = d.doc;
  d.chunk_count = h.chunk_tags ? h.chunk_tags->size() : 0;
  d.chunk_size = h.chunk_size.value_or(0);
  d.password_mode = !is_certificate_document(h);
  d.certificate_exact = h.encryption_mode == certificate_mode && h.kewc.has_value();
  d.certificate_any_case = ascii_iequals(h.encryption_mode, certificate_mode) && h.kewc.has_value();
  d.estimated_size = h.streaming_mode.value_or(false)
                         ? d.chunk_count * models::streaming::chunk_size_bytes
                         : static_cast<std::uint64_t>(h.content.size()) * 3 / 4;
  const auto content = utils::base64::decode(h.content);
  if (!content) return d;
  d.layout = layout_by_content(h, content->size());
  if (d.layout != Layout::Body) {
    d.size_bytes = content->size();
    return d;
  }
  // The ciphertext is the body after the header.
  auto body = Body::open(fd);
  if (body) {
    d.size_bytes = body->size();
    d.missing_part = first_missing_part(body->size(), d.chunk_count);
  } else if (body.error().failure == Body::Failure::NoHeaderEnd) {
    d.size_bytes = 0;  // the header was read as the whole file: no body
  } else {
    return std::unexpected(DescribeError{Stage::Body, std::move(body).error().error});
  }
  return d;
}

std::expected<Description, DescribeError> describe(const fs::path& cry_path) {
  const auto file = utils::open_regular_file(cry_path);
  if (!file) return std::unexpected(DescribeError{DescribeError::Stage::Header, file.error()});
  return describe(file->get());
}

std::expected<Body, Body::Error> Body::open(const fs::path& cry_path) {
  const int fd = ::open(cry_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Error{Failure::Open, TavrinError::from_errno(errno)});
  }
  return scan(fd);
}

std::expected<Body, Body::Error> Body::open(int file) {
  const int fd = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(Error{Failure::Open, TavrinError::from_errno(errno)});
  }
  return scan(fd);
}

std::expected<Body, Body::Error> Body::scan(int fd) {
  Body body(fd, 0, 0);  // closes the descriptor on every way out
  const auto end = TavrinDoc::find_json_end_offset(fd);
  if (!end) {
    return std::unexpected(Error{Failure::Read, end.error()});
  }
  if (!*end) {
    return std::unexpected(
        Error{Failure::NoHeaderEnd, TavrinError(ErrorKind::InvalidEncryptedFileFormat)});
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::unexpected(Error{Failure::Read, TavrinError::from_errno(errno)});
  }
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  body.offset_ = **end;
  body.size_ = file_size > body.offset_ ? file_size - body.offset_ : 0;
  return body;
}

Body::Body(Body&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), size_(other.size_) {}

Body::~Body() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<void, Body::DecryptError> Body::decrypt_into(
    const models::streaming::Sink& sink, const TavrinDoc& doc, utils::ByteView key,
    const models::streaming::Observer& observer) const {
  bool output_failed = false;
  const models::streaming::Sink watched = [&](utils::ByteView plaintext) {
    auto written = sink(plaintext);
    output_failed = !written;
    return written;
  };
  auto done = models::streaming::decrypt_body(fd_, offset_, doc, key, watched, observer);
  if (done) {
    return {};
  }
  using Stage = DecryptError::Stage;
  const Stage stage = output_failed          ? Stage::Output
                      : observer.cancelled() ? Stage::Cancelled
                                             : Stage::Decrypt;
  return std::unexpected(DecryptError{stage, std::move(done).error()});
}

}  // namespace tavrin_core::document
