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

#include "tavrin_core/crypto/decryption.hpp"
#include "tavrin_core/crypto/keys.hpp"
#include "tavrin_core/models/streaming.hpp"
#include "tavrin_core/models/tavrin_doc.hpp"
#include "tavrin_core/utils/base64.hpp"
#include "tavrin_core/utils/errors.hpp"
#include "tavrin_core/utils/files.hpp"
#include "tavrin_core/utils/utf8.hpp"
#include "tavrin_core/zip/extract.hpp"

namespace velmoran_access_lib::gui::commands {

namespace fs = std::filesystem;
using tavrin_core::TavrinError;
using tavrin_core::models::TavrinDoc;
using tavrin_core::utils::as_bytes;
using tavrin_core::utils::is_valid_utf8;
using tavrin_core::utils::lowercase_extension;
using tavrin_core::utils::PendingFile;
using tavrin_core::utils::SecretBytes;

namespace {

constexpr std::uint64_t streaming_chunk_bytes = 1'048'576;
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

// "<system message> (os error N)"
std::string system_error_text(int error_number) {
  return TavrinError::from_errno(error_number).io_description();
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
  // A NUL byte would cut the name short when handed to the system.
  if (last.empty() || last == ".." || last.find('\0') != std::string_view::npos) {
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

// Gives the finished file the first free name among `candidates`, starting
// at `first`. A name taken meanwhile is skipped, never replaced.
std::expected<fs::path, DecryptionResponse> publish_first_free(
    PendingFile& pending, const std::vector<fs::path>& candidates, std::size_t first,
    const std::string& file_name) {
  for (std::size_t i = first; i < candidates.size(); ++i) {
    const auto published = pending.publish_without_replacing(candidates[i]);
    if (published) {
      return candidates[i];
    }
    if (published.error() != EEXIST) {
      return std::unexpected(failure(
          key_write_failed, "Failed to write output file: " + system_error_text(published.error()),
          file_name));
    }
  }
  return std::unexpected(
      failure(key_write_failed, "Too many existing files with same name", file_name));
}

// Takes the .cry file out of a ZIP input; the work directory lives as long as
// the returned owner, and is removed at once when extraction fails.
struct Input {
  fs::path cry_path;
  tavrin_core::zip::WorkDirectory work;
};

tavrin_core::Result<Input> open_input(const fs::path& path) {
  Input input;
  if (lowercase_extension(path) != "zip") {
    input.cry_path = path;
    return input;
  }
  auto extracted =
      tavrin_core::zip::extract_cry_owned(path, tavrin_core::zip::system_temp_dir(), input.work);
  if (!extracted) return std::unexpected(std::move(extracted).error());
  input.cry_path = std::move(*extracted);
  return input;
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

std::expected<FileInfoResponse, std::string> get_file_info(const std::string& file_path) {
  if (!path_is_usable(file_path)) return std::unexpected("File not found");
  const fs::path path(file_path);

  if (lowercase_extension(path) == "zip") {
    const auto valid = tavrin_core::zip::is_valid_zip_file(path);
    if (!valid || !*valid) return std::unexpected("Invalid ZIP file");
  }
  auto input = open_input(path);
  if (!input) return std::unexpected("Failed to extract .cry from ZIP: " + input.error().message());

  auto doc = TavrinDoc::from_file(input->cry_path);
  if (!doc) return std::unexpected("Failed to parse .cry file: " + doc.error().message());

  FileInfoResponse r;
  r.version = std::move(doc->version);
  r.cipher_algo = std::move(doc->cipher_algo);
  r.encryption_mode = std::move(doc->encryption_mode);
  if (doc->pbkdf) r.kdf_algo = std::move(doc->pbkdf->algorithm);
  r.file_name = std::move(doc->file_name);
  r.is_streaming = doc->streaming_mode.value_or(false);
  if (doc->chunk_tags) r.chunk_count = doc->chunk_tags->size();
  if (r.is_streaming) {
    r.encrypted_size = r.chunk_count.value_or(0) * streaming_chunk_bytes;
  } else {
    r.encrypted_size = static_cast<std::uint64_t>(doc->content.size()) * 3 / 4;
  }
  r.supports_certificate = r.encryption_mode == "CERTIFICATE" && doc->kewc.has_value();
  return r;
}

DecryptionResponse decrypt_file(const std::string& file_path, const std::string& password,
                                const std::optional<std::string>& output_path) {
  // 1. The chosen file must exist.
  if (!path_is_usable(file_path)) return failure(key_file_not_found, "File not found");

  // 2. A ZIP input is extracted; its work directory goes when `input` does.
  auto input = open_input(fs::path(file_path));
  if (!input) return failure_from(input.error());

  // 3. The header.
  auto doc_result = TavrinDoc::from_file(input->cry_path);
  if (!doc_result) return failure_from(doc_result.error());
  const TavrinDoc& doc = *doc_result;
  const std::string& name = doc.file_name;

  // 4. Only password documents can be opened here.
  if (doc.encryption_mode != "PASSWORD") {
    return failure(key_certificate_mode, "Certificate mode not yet supported in GUI", name);
  }
  // 5, 6. Key derivation parameters.
  if (!doc.pbkdf || !doc.salt) {
    return failure(key_invalid_format, "Missing PBKDF configuration or salt", name);
  }
  const auto salt = tavrin_core::utils::base64::decode(*doc.salt);
  if (!salt) return failure(key_invalid_format, "Invalid salt encoding", name);

  // 7. The key.
  tavrin_core::Result<SecretBytes> key =
      std::unexpected(TavrinError(tavrin_core::ErrorKind::KeyDerivation));
  if (doc.pbkdf->algorithm == "PBKDF2") {
    key = tavrin_core::crypto::keys::derive_key_pbkdf2(as_bytes(password), *salt);
  } else if (doc.pbkdf->algorithm == "ARGON2id") {
    key = tavrin_core::crypto::keys::derive_key_argon2id(as_bytes(password), *salt);
  } else {
    return failure(key_invalid_format, "Unsupported KDF algorithm: " + doc.pbkdf->algorithm, name);
  }
  if (!key) return failure_from(key.error(), name);

  // 8. The output name, chosen before anything is decrypted.
  const auto candidates = output_candidates(output_base_path(file_path, name, output_path));
  std::size_t chosen = 0;
  while (chosen < candidates.size() && entry_exists(candidates[chosen])) ++chosen;
  if (chosen == candidates.size()) {
    return failure(key_write_failed, "Too many existing files with same name", name);
  }
  const fs::path target_dir =
      candidates[chosen].parent_path().empty() ? fs::path(".") : candidates[chosen].parent_path();
  const auto write_failure = [&](int error_number) {
    return failure(key_write_failed,
                   "Failed to write output file: " + system_error_text(error_number), name);
  };
  // Moves the finished plaintext to the first free name and answers with it.
  const auto publish = [&](PendingFile& pending) {
    if (auto finished = pending.finish(); !finished) return write_failure(finished.error());
    auto published = publish_first_free(pending, candidates, chosen, name);
    if (!published) return std::move(published).error();
    DecryptionResponse ok;
    ok.success = true;
    ok.output_path = published->native();
    ok.file_name = name;
    return ok;
  };

  const bool streaming = doc.streaming_mode.value_or(false) && doc.chunk_tags.has_value();
  if (streaming) {
    // 9. The body after the header, chunk by chunk, into a pending file.
    std::uint64_t body_offset = 0;
    {
      std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
          std::fopen(input->cry_path.c_str(), "rb"), &std::fclose);
      if (!file) {
        return failure(key_io, "Failed to open file: " + system_error_text(errno), name);
      }
      auto end = TavrinDoc::find_json_end_offset(file.get());
      if (!end) return failure_from(end.error(), name);
      if (!*end) {
        return failure(key_invalid_format, "Invalid streaming file format: JSON end not found",
                       name);
      }
      body_offset = **end;
    }
    auto pending = PendingFile::create_in(target_dir);
    if (!pending) return write_failure(pending.error());
    if (auto closed = pending->close_fd(); !closed) return write_failure(closed.error());
    auto decrypted = tavrin_core::models::streaming::decrypt_streaming_file(
        input->cry_path, doc, *key, pending->path(), body_offset);
    if (!decrypted) return failure_from(decrypted.error(), name);
    return publish(*pending);
  }

  // 10. Standard mode: the whole content at once.
  const auto content = tavrin_core::utils::base64::decode(doc.content);
  if (!content) return failure(key_invalid_format, "Invalid content encoding", name);
  tavrin_core::Result<SecretBytes> plaintext =
      std::unexpected(TavrinError(tavrin_core::ErrorKind::UnsupportedCipherAlgorithm));
  if (doc.cipher_algo == "AES-GCM_AAD_256") {
    plaintext = tavrin_core::crypto::decryption::decrypt_aes_gcm(*content, *key, doc.key_nonce,
                                                                 doc.key_tag);
  } else if (doc.cipher_algo == "CHACHA20-POLY1305") {
    plaintext = tavrin_core::crypto::decryption::decrypt_chacha20poly1305(
        *content, *key, doc.key_nonce, doc.key_tag);
  } else {
    return failure(key_unsupported_cipher, "Unsupported cipher algorithm: " + doc.cipher_algo,
                   name);
  }
  if (!plaintext) return failure_from(plaintext.error(), name);

  auto pending = PendingFile::create_in(target_dir);
  if (!pending) return write_failure(pending.error());
  if (auto written = pending->write_all(*plaintext); !written) {
    return write_failure(written.error());
  }
  return publish(*pending);
}

}  // namespace velmoran_access_lib::gui::commands
