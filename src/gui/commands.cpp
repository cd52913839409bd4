#include "gui/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "tavrin_core/document.hpp"
#include "tavrin_core/utils/base64.hpp"
#include "tavrin_core/utils/utf8.hpp"

namespace velmoran_access_lib::gui::commands {

namespace fs = std::filesystem;
using tavrin_core::TavrinError;
using tavrin_core::models::TavrinDoc;
using tavrin_core::utils::as_bytes;
using tavrin_core::utils::is_valid_utf8;
using tavrin_core::utils::lowercase_extension;
using tavrin_core::utils::PendingFile;
namespace doc_ns = tavrin_core::document;
using tavrin_core::utils::SecretBytes;

namespace {

constexpr int max_numbered_alternatives = 999;

constexpr std::string_view key_file_not_found = "TAVRIN_ERROR_FILE_NOT_FOUND";
constexpr std::string_view key_certificate_mode = "TAVRIN_ERROR_CERTIFICATE_MODE_NOT_SUPPORTED";
constexpr std::string_view key_write_failed = "TAVRIN_ERROR_WRITE_FAILED";
constexpr std::string_view key_invalid_format = "TAVRIN_ERROR_INVALID_ENCRYPTED_FILE_FORMAT";
constexpr std::string_view key_unsupported_cipher = "TAVRIN_ERROR_UNSUPPORTED_CIPHER_ALGORITHM";
constexpr std::string_view key_io = "TAVRIN_ERROR_IO";

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The last component of the header's file name, so the output can never land
// outside the chosen folder. Names without one become "file".
std::string final_component(std::string_view name) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto end = slash == std::string_view::npos ? name.size() : slash;
    const auto part = name.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Control characters would hide or cut short the name really written; a
  // hidden name would take effect unseen. Such a name is not used.
  if (!tavrin_core::utils::is_usable_recorded_name(last)) {
    return "file";
  }
  return std::string(last);
}

DecryptionResponse failure(std::string_view key, std::string message, std::string file_name = {}) {
  DecryptionResponse response;
  response.file_name = std::move(file_name);
  response.error_key = std::string(key);
  response.error_message = std::move(message);
  return response;
}

DecryptionResponse failure_from(const TavrinError& error, std::string file_name = {}) {
  return failure(error.localization_key(), error.message(), std::move(file_name));
}

DecryptionResponse write_failure(const TavrinError& error, std::string file_name) {
  return failure(key_write_failed, "Failed to write output file: " + error.io_description(),
                 std::move(file_name));
}

DecryptionResponse cancelled(std::string file_name) {
  return failure(key_cancelled, "Cancelled", std::move(file_name));
}

bool stopped(const Watch& watch) {
  return watch.cancel != nullptr && watch.cancel->load(std::memory_order_relaxed);
}

void reach(const Watch& watch, Checkpoint point) {
  if (watch.checkpoint) watch.checkpoint(point);
}

// Gives the finished file the first free name among `candidates`, starting
// at `first`. A name taken meanwhile is skipped, never replaced. A cancel seen
// once the file is flushed still wins; after the name is given it changes
// nothing.
DecryptionResponse publish_first_free(PendingFile& out, const std::vector<fs::path>& candidates,
                                      std::size_t first, const std::string& file_name,
                                      const Watch& watch) {
  if (auto flushed = out.finish(); !flushed) {
    return write_failure(flushed.error(), file_name);
  }
  reach(watch, Checkpoint::Flushed);
  for (std::size_t i = first; i < candidates.size(); ++i) {
    if (stopped(watch)) return cancelled(file_name);
    auto published = out.publish_without_replacing(candidates[i].filename().native());
    if (!published) {
      return write_failure(published.error(), file_name);
    }
    if (*published) {
      reach(watch, Checkpoint::Published);
      DecryptionResponse ok;
      ok.success = true;
      ok.output_path = candidates[i].native();
      ok.file_name = file_name;
      return ok;
    }
  }
  return failure(key_write_failed, "Too many existing files with same name", file_name);
}

// The key from the header and the password; failures in this command's words.
std::expected<SecretBytes, DecryptionResponse> derive_key(const TavrinDoc& doc,
                                                          const SecretBytes& password) {
  auto key = doc_ns::derive_key(doc, password);
  if (key) return std::move(*key);
  const std::string& name = doc.file_name;
  switch (key.error().failure) {
    case doc_ns::KeyFailure::MissingSalt:
    case doc_ns::KeyFailure::MissingKdf:
      return std::unexpected(
          failure(key_invalid_format, "Missing PBKDF configuration or salt", name));
    case doc_ns::KeyFailure::InvalidSalt:
      return std::unexpected(failure(key_invalid_format, "Invalid salt encoding", name));
    case doc_ns::KeyFailure::UnsupportedKdf:
      return std::unexpected(
          failure(key_invalid_format, "Unsupported KDF algorithm: " + doc.pbkdf->algorithm, name));
    case doc_ns::KeyFailure::Derivation:
      break;
  }
  return std::unexpected(failure_from(key.error().error, name));
}

// The body after the header, chunk by chunk, into a pending file in `dir`.
std::expected<PendingFile, DecryptionResponse> decrypt_body(const fs::path& cry_path,
                                                            const TavrinDoc& doc,
                                                            const SecretBytes& key,
                                                            const fs::path& dir,
                                                            const Watch& watch) {
  const std::string& name = doc.file_name;
  auto body = doc_ns::Body::open(cry_path);
  if (!body) {
    switch (body.error().failure) {
      case doc_ns::Body::Failure::Open:
        return std::unexpected(
            failure(key_io, "Failed to open file: " + body.error().error.io_description(), name));
      case doc_ns::Body::Failure::NoHeaderEnd:
        return std::unexpected(
            failure(key_invalid_format, "Invalid streaming file format: JSON end not found", name));
      case doc_ns::Body::Failure::Read:
        break;
    }
    return std::unexpected(failure_from(body.error().error, name));
  }
  auto out = PendingFile::create_in(dir);
  if (!out) return std::unexpected(write_failure(out.error(), name));
  tavrin_core::models::streaming::Observer observer;
  observer.cancel = watch.cancel;
  if (watch.progress) {
    watch.progress(Phase::Decrypting, 0, body->size());
  }
  observer.progress = [&watch](std::uint64_t done, std::uint64_t total) {
    if (watch.progress) watch.progress(Phase::Decrypting, done, total);
    reach(watch, Checkpoint::ChunkWritten);
  };
  auto done = body->decrypt_into(*out, doc, key, observer);
  if (!done) {
    switch (done.error().stage) {
      case doc_ns::Body::DecryptError::Stage::Output:
        return std::unexpected(write_failure(done.error().error, name));
      case doc_ns::Body::DecryptError::Stage::Cancelled:
        return std::unexpected(cancelled(name));
      case doc_ns::Body::DecryptError::Stage::Decrypt:
        break;
    }
    return std::unexpected(failure_from(done.error().error, name));
  }
  return std::move(*out);
}

// The ciphertext held in `content`, whole or in chunks, into a pending file in
// `dir`. This runs in one piece: a cancel is seen only after it.
std::expected<PendingFile, DecryptionResponse> decrypt_content(
    const TavrinDoc& doc, doc_ns::Layout layout, const tavrin_core::utils::Bytes& content,
    const SecretBytes& key, const fs::path& dir, const Watch& watch) {
  const std::string& name = doc.file_name;
  const auto cipher = doc.cipher;
  if (!cipher) {
    return std::unexpected(
        failure(key_unsupported_cipher, "Unsupported cipher algorithm: " + doc.cipher_algo, name));
  }
  if (watch.progress) watch.progress(Phase::Decrypting, 0, content.size());
  const auto plaintext = doc_ns::decrypt_content(*cipher, layout, content, key, doc);
  if (!plaintext) return std::unexpected(failure_from(plaintext.error(), name));
  auto out = PendingFile::create_in(dir);
  if (!out) return std::unexpected(write_failure(out.error(), name));
  if (auto written = out->write(*plaintext); !written) {
    return std::unexpected(write_failure(written.error(), name));
  }
  if (watch.progress) watch.progress(Phase::Decrypting, content.size(), content.size());
  reach(watch, Checkpoint::ChunkWritten);
  return std::move(*out);
}

// The .cry to read for `path`: the file itself, an archive's kept copy, or a
// fresh extraction owned by the result.
tavrin_core::Result<std::shared_ptr<const ExtractedCopies::Copy>> open_document(
    const fs::path& path, ExtractedCopies* copies, const Observer& observer = {}) {
  if (copies != nullptr && lowercase_extension(path) == "zip") return copies->open(path, observer);
  auto input = doc_ns::open_input(path, observer);
  if (!input) return std::unexpected(input.error());
  return std::make_shared<const ExtractedCopies::Copy>(
      ExtractedCopies::Copy{std::move(input->cry_path), std::move(input->work)});
}

bool path_is_usable(const std::string& file_path) {
  struct stat st {};
  return file_path.find('\0') == std::string::npos && ::stat(file_path.c_str(), &st) == 0;
}

}  // namespace

std::string to_json(const FileInfoResponse& r) {
  nlohmann::ordered_json j;
  j["version"] = r.version;
  j["cipher_algo"] = r.cipher_algo;
  j["encryption_mode"] = r.encryption_mode;
  j["kdf_algo"] = r.kdf_algo ? nlohmann::ordered_json(*r.kdf_algo) : nlohmann::ordered_json();
  j["file_name"] = r.file_name;
  j["is_streaming"] = r.is_streaming;
  j["chunk_count"] =
      r.chunk_count ? nlohmann::ordered_json(*r.chunk_count) : nlohmann::ordered_json();
  j["encrypted_size"] = r.encrypted_size;
  j["supports_certificate"] = r.supports_certificate;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_json(const DecryptionResponse& r) {
  nlohmann::ordered_json j;
  j["success"] = r.success;
  j["output_path"] = r.output_path;
  j["file_name"] = r.file_name;
  j["error_key"] = r.error_key ? nlohmann::ordered_json(*r.error_key) : nlohmann::ordered_json();
  j["error_message"] =
      r.error_message ? nlohmann::ordered_json(*r.error_message) : nlohmann::ordered_json();
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

fs::path output_base_path(const std::string& file_path, const std::string& header_file_name,
                          const std::optional<std::string>& output_path) {
  if (output_path) return fs::path(*output_path);
  fs::path dir = fs::path(file_path).parent_path();
  if (dir.empty()) dir = ".";
  return dir / final_component(header_file_name);
}

std::vector<fs::path> output_candidates(const fs::path& base) {
  fs::path dir = base.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = base.filename().native();
  std::string stem = name;
  std::optional<std::string> ext;
  if (name != "..") {
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
      stem = name.substr(0, dot);
      ext = name.substr(dot + 1);
    }
  }
  if (stem.empty() || !is_valid_utf8(stem)) stem = "file";
  if (ext && !is_valid_utf8(*ext)) ext.reset();

  std::vector<fs::path> candidates;
  candidates.reserve(max_numbered_alternatives + 1);
  candidates.push_back(base);
  for (int n = 1; n <= max_numbered_alternatives; ++n) {
    std::string alternative = stem + "-" + std::to_string(n);
    if (ext) alternative += "." + *ext;
    candidates.push_back(dir / alternative);
  }
  return candidates;
}

tavrin_core::Result<std::shared_ptr<const ExtractedCopies::Copy>> ExtractedCopies::open(
    const fs::path& archive, const Observer& observer) {
  const auto before = tavrin_core::utils::file_identity(archive);
  {
    std::lock_guard lock(mutex_);
    if (before && copy_ && archive_ == archive && identity_ == *before) return copy_;
  }
  // An extraction nobody else can cancel still stops when the window closes.
  Observer watched = observer;
  if (watched.cancel == nullptr) watched.cancel = &closing_;
  if (closing_.load()) return std::unexpected(TavrinError::io("cancelled"));
  auto input = doc_ns::open_input(archive, watched);
  if (!input) return std::unexpected(input.error());
  auto copy =
      std::make_shared<const Copy>(Copy{std::move(input->cry_path), std::move(input->work)});
  // Kept only when the archive did not change while it was read.
  const auto after = tavrin_core::utils::file_identity(archive);
  if (before && after && *before == *after && !closing_.load()) {
    std::shared_ptr<const Copy> released;
    std::lock_guard lock(mutex_);
    released = std::move(copy_);
    archive_ = archive;
    identity_ = *after;
    copy_ = copy;
  }
  return copy;
}

void ExtractedCopies::keep_only(const fs::path& path) {
  std::shared_ptr<const Copy> released;  // removed outside the lock
  std::lock_guard lock(mutex_);
  if (copy_ && archive_ != path) released = std::move(copy_);
}

void ExtractedCopies::close() {
  closing_.store(true);
  clear();
}

void ExtractedCopies::clear() {
  std::shared_ptr<const Copy> released;
  std::lock_guard lock(mutex_);
  released = std::move(copy_);
}

std::expected<FileInfoResponse, std::string> get_file_info(const std::string& file_path,
                                                           ExtractedCopies* copies) {
  if (copies != nullptr) copies->keep_only(fs::path(file_path));
  if (!path_is_usable(file_path)) return std::unexpected("File not found");
  const fs::path path(file_path);

  if (lowercase_extension(path) == "zip") {
    const auto valid = tavrin_core::zip::is_valid_zip_file(path);
    if (!valid || !*valid) return std::unexpected("Invalid ZIP file");
  }
  const auto input = open_document(path, copies);
  if (!input) return std::unexpected("Failed to extract .cry from ZIP: " + input.error().message());

  auto described = doc_ns::describe((*input)->cry_path);
  if (!described) {
    return std::unexpected("Failed to parse .cry file: " + described.error().error.message());
  }
  auto& d = *described;
  FileInfoResponse r;
  r.version = std::move(d.doc.version);
  r.cipher_algo = std::move(d.doc.cipher_algo);
  r.encryption_mode = std::move(d.doc.encryption_mode);
  if (d.doc.pbkdf) r.kdf_algo = std::move(d.doc.pbkdf->algorithm);
  r.file_name = std::move(d.doc.file_name);
  r.is_streaming = d.doc.streaming_mode.value_or(false);
  if (d.doc.chunk_tags) r.chunk_count = d.chunk_count;
  r.encrypted_size = d.estimated_size;
  r.supports_certificate = d.certificate_exact;
  return r;
}

DecryptionResponse decrypt_file(const std::string& file_path, const SecretBytes& password,
                                const std::optional<std::string>& output_path, const Watch& watch,
                                ExtractedCopies* copies) {
  const auto report = [&watch](Phase phase) {
    if (watch.progress) watch.progress(phase, 0, 0);
  };
  if (!path_is_usable(file_path)) return failure(key_file_not_found, "File not found");
  const fs::path path(file_path);
  // A ZIP input is extracted (or its kept copy used); a fresh work directory
  // goes when `input` does.
  // The extraction reports the bytes of the entry and stops on a cancel.
  Observer extraction;
  extraction.cancel = watch.cancel;
  if (watch.progress) {
    extraction.progress = [&watch](std::uint64_t done, std::uint64_t total) {
      watch.progress(Phase::Extracting, done, total);
    };
  }
  if (lowercase_extension(path) == "zip") report(Phase::Extracting);
  const auto input = open_document(path, copies, extraction);
  if (!input && stopped(watch)) return cancelled({});
  if (!input) return failure_from(input.error());
  const auto doc = TavrinDoc::from_file((*input)->cry_path);
  if (!doc) return failure_from(doc.error());
  const std::string& name = doc->file_name;
  if (stopped(watch)) return cancelled(name);

  if (doc->encryption_mode != "PASSWORD") {
    return failure(key_certificate_mode, "Certificate mode not yet supported in GUI", name);
  }
  if (!doc->pbkdf || !doc->salt) {
    return failure(key_invalid_format, "Missing PBKDF configuration or salt", name);
  }
  report(Phase::Deriving);
  const auto key = derive_key(*doc, password);
  if (!key) return key.error();
  if (stopped(watch)) return cancelled(name);

  // The output name, chosen before anything is decrypted.
  const auto candidates = output_candidates(output_base_path(file_path, name, output_path));
  std::size_t chosen = 0;
  while (chosen < candidates.size() && entry_exists(candidates[chosen])) ++chosen;
  if (chosen == candidates.size()) {
    return failure(key_write_failed, "Too many existing files with same name", name);
  }
  const fs::path dir =
      candidates[chosen].parent_path().empty() ? fs::path(".") : candidates[chosen].parent_path();

  const auto content = tavrin_core::utils::base64::decode(doc->content);
  if (!content) return failure(key_invalid_format, "Invalid content encoding", name);
  const auto layout = doc_ns::layout_by_content(*doc, content->size());
  auto out = layout == doc_ns::Layout::Body
                 ? decrypt_body((*input)->cry_path, *doc, *key, dir, watch)
                 : decrypt_content(*doc, layout, *content, *key, dir, watch);
  if (!out) return std::move(out).error();
  return publish_first_free(*out, candidates, chosen, name, watch);
}

}  // namespace velmoran_access_lib::gui::commands
