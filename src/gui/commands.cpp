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

#include "tavrin_core/decrypt.hpp"
#include "tavrin_core/utils/base64.hpp"
#include "tavrin_core/utils/utf8.hpp"

namespace velmoran_access_lib::gui::commands {

namespace fs = std::filesystem;
using tavrin_core::TavrinError;
using tavrin_core::models::TavrinDoc;
using tavrin_core::utils::as_bytes;
using tavrin_core::utils::lowercase_extension;
namespace doc_ns = tavrin_core::document;
using tavrin_core::utils::SecretBytes;

namespace {

constexpr std::string_view key_file_not_found = "TAVRIN_ERROR_FILE_NOT_FOUND";
constexpr std::string_view key_certificate_mode = "TAVRIN_ERROR_CERTIFICATE_MODE_NOT_SUPPORTED";
constexpr std::string_view key_write_failed = "TAVRIN_ERROR_WRITE_FAILED";
constexpr std::string_view key_invalid_format = "TAVRIN_ERROR_INVALID_ENCRYPTED_FILE_FORMAT";
constexpr std::string_view key_unsupported_cipher = "TAVRIN_ERROR_UNSUPPORTED_CIPHER_ALGORITHM";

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

// The failure of a decryption in this command's words.
DecryptionResponse answer(const doc_ns::Failure& f) {
  using R = doc_ns::Reason;
  std::string name = f.file_name;
  switch (f.reason) {
    case R::Certificate:
      return failure(key_certificate_mode, "Certificate mode not yet supported in GUI", name);
    case R::MissingSalt:
    case R::MissingKdf:
      return failure(key_invalid_format, "Missing PBKDF configuration or salt", name);
    case R::InvalidSalt:
      return failure(key_invalid_format, "Invalid salt encoding", name);
    case R::UnsupportedKdf:
      return failure(key_invalid_format, "Unsupported KDF algorithm: " + f.kdf_name, name);
    case R::ContentNotBase64:
      return failure(key_invalid_format, "Invalid content encoding", name);
    case R::NoHeaderEnd:
      return failure(key_invalid_format, "Invalid streaming file format: JSON end not found", name);
    case R::UnsupportedCipher:
      return failure(key_unsupported_cipher, "Unsupported cipher algorithm: " + f.cipher_name,
                     name);
    case R::NoFreeName:
      return failure(key_write_failed, "Too many existing files with same name", name);
    case R::NameRefused:
    case R::NoFileName:
    case R::OutputExists:
    case R::OutputIsLink:
    case R::OutputNotRegular:
    case R::WriteFailed:
      return write_failure(f.error, name);
    case R::Stopped:
      return cancelled(name);
    case R::Unreadable:
    case R::BadHeader:
    case R::MissingChunkTags:
    case R::MissingChunkSize:
    case R::Derivation:
    case R::NotOpened:
      break;
  }
  return failure_from(f.error, name);
}

// What the page hears of a running decryption, and where a test may hold it.
doc_ns::Observer observe(const Watch& watch) {
  doc_ns::Observer observer;
  observer.cancel = watch.cancel;
  const auto report = [&watch](Phase phase, std::uint64_t done, std::uint64_t total) {
    if (watch.progress) watch.progress(phase, done, total);
  };
  observer.deriving = [report] { report(Phase::Deriving, 0, 0); };
  observer.decrypting = [report](const doc_ns::Plan& plan) {
    report(Phase::Decrypting, 0, plan.encrypted_bytes);
  };
  observer.progress = [report, &watch](std::uint64_t done, std::uint64_t total) {
    report(Phase::Decrypting, done, total);
    reach(watch, Checkpoint::ChunkWritten);
  };
  observer.flushed = [&watch] { reach(watch, Checkpoint::Flushed); };
  observer.published = [&watch] { reach(watch, Checkpoint::Published); };
  return observer;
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
  return doc_ns::numbered_candidates(base);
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
  if (!path_is_usable(file_path)) return failure(key_file_not_found, "File not found");
  const fs::path path(file_path);
  // A ZIP input is extracted (or its kept copy used), reporting the bytes of
  // the entry and stopping on a cancel; a fresh work directory goes with `input`.
  Observer extraction;
  extraction.cancel = watch.cancel;
  if (watch.progress) {
    extraction.progress = [&watch](std::uint64_t done, std::uint64_t total) {
      watch.progress(Phase::Extracting, done, total);
    };
    if (lowercase_extension(path) == "zip") watch.progress(Phase::Extracting, 0, 0);
  }
  const auto input = open_document(path, copies, extraction);
  if (!input && stopped(watch)) return cancelled({});
  if (!input) return failure_from(input.error());

  // A name the user chose in Save to… is written as chosen (a regular file
  // there is replaced); otherwise the first free numbered name is taken.
  doc_ns::FileSink sink(
      [&](const TavrinDoc& doc) { return output_base_path(file_path, doc.file_name, output_path); },
      output_path ? doc_ns::Publish::Replace : doc_ns::Publish::Numbered);
  doc_ns::Request request{[&password] { return SecretBytes(password.begin(), password.end()); }};
  request.refuse_certificate = true;
  const auto outcome = doc_ns::decrypt((*input)->cry_path, request, sink, observe(watch));
  if (!outcome) return answer(outcome.error());
  DecryptionResponse ok;
  ok.success = true;
  ok.output_path = outcome->output.native();
  ok.file_name = outcome->file_name;
  return ok;
}

}  // namespace velmoran_access_lib::gui::commands
