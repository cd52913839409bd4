#include <fmt/core.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "cli/cli.hpp"
#include "cli/commands/document_input.hpp"
#include "cli/password_prompt.hpp"
#include "tavrin_core/crypto/decryption.hpp"
#include "tavrin_core/crypto/keys.hpp"
#include "tavrin_core/models/streaming.hpp"
#include "tavrin_core/models/tavrin_doc.hpp"
#include "tavrin_core/utils/base64.hpp"
#include "tavrin_core/utils/files.hpp"

namespace velmoran_access::cli::commands {

namespace {

namespace fs = std::filesystem;
namespace keys = tavrin_core::crypto::keys;
namespace dec = tavrin_core::crypto::decryption;
using tavrin_core::TavrinError;
using tavrin_core::models::TavrinDoc;
using tavrin_core::utils::PendingFile;
using tavrin_core::utils::SecretBytes;

constexpr std::size_t chunking_threshold_bytes = 3 * 1024 * 1024;
constexpr std::string_view aes_gcm_name = "AES-GCM_AAD_256";
constexpr std::string_view chacha_name = "CHACHA20-POLY1305";

bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string cipher_prefix(std::string_view cipher) {
  return cipher == aes_gcm_name ? "AES-GCM decryption error: " : "ChaCha20 decryption error: ";
}

// A password held only as long as the command needs it.
class Password {
 public:
  explicit Password(std::string text) : text_(std::move(text)) {}
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  ~Password() { tavrin_core::utils::secure_wipe(text_.data(), text_.size()); }
  [[nodiscard]] tavrin_core::utils::ByteView bytes() const {
    return tavrin_core::utils::as_bytes(text_);
  }

 private:
  std::string text_;
};

// A streaming document whose ciphertext is the body after the header: the
// content in the header is empty and the chunk tags list the body's chunks.
bool has_streaming_body(const TavrinDoc& doc, std::size_t content_size) {
  return doc.streaming_mode.value_or(false) && doc.chunk_tags.has_value() && content_size == 0;
}

std::expected<std::uint64_t, CommandError> find_body_offset(const fs::path& cry_path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(cry_path.c_str(), "rb"),
                                                          &std::fclose);
  if (!file) {
    return std::unexpected(
        CommandError("Failed to read .cry file", TavrinError::from_errno(errno)));
  }
  const auto end = TavrinDoc::find_json_end_offset(file.get());
  if (!end) {
    return std::unexpected(CommandError("Failed to read .cry file", end.error()));
  }
  if (!*end) {
    return std::unexpected(CommandError("Invalid streaming file format: JSON end not found"));
  }
  return **end;
}

}  // namespace

CommandResult decrypt(const std::string& input, const std::optional<std::string>& output,
                      const std::optional<std::string>& password,
                      const std::optional<std::string>& password_file, bool force, bool verbose) {
  auto document = open_document(input, verbose, ExtractedNote::Plain);
  if (!document) {
    return std::unexpected(std::move(document).error());
  }
  if (verbose) {
    fmt::print("Reading file: {}\n", document->display_path);
  }
  const auto doc_result = TavrinDoc::from_file(document->cry_path);
  if (!doc_result) {
    return std::unexpected(CommandError("Failed to read .cry file", doc_result.error()));
  }
  const TavrinDoc& doc = *doc_result;

  // Without -o the file lands in the working directory under the last
  // component of the recorded name; directory parts are never followed.
  std::string output_path;
  if (output) {
    output_path = *output;
  } else {
    const fs::path recorded(doc.file_name);
    const std::string last = recorded.filename().string();
    if (last.empty() || last == "." || last == "..") {
      return std::unexpected(CommandError("Failed to write file: " + doc.file_name));
    }
    output_path = last;
  }

  if (path_exists(output_path) && !force) {
    return std::unexpected(CommandError("Output file '" + output_path +
                                        "' already exists. Use --force to overwrite."));
  }

  if (verbose) {
    fmt::print("  Version: {}\n  Algorithm: {}\n  Mode: {}\n  Output: {}\n", doc.version,
               doc.cipher_algo, doc.encryption_mode, output_path);
  }

  std::optional<Password> secret;
  if (password) {
    secret.emplace(*password);
  } else if (password_file) {
    auto read = read_password_file(*password_file);
    if (!read) {
      return std::unexpected(CommandError(read.error().message, read.error().cause));
    }
    secret.emplace(std::move(*read));
  } else {
    auto typed = prompt_password("Enter password: ");
    if (!typed) {
      const bool flush = typed.error().stage == PromptError::Stage::Flush;
      return std::unexpected(CommandError(
          flush ? "Failed to flush stdout" : "Failed to read password", typed.error().cause));
    }
    secret.emplace(std::move(*typed));
    tavrin_core::utils::secure_wipe(typed->data(), typed->size());
  }

  if (verbose) {
    fmt::print("Deriving encryption key...\n");
  }
  if (!doc.salt) {
    return std::unexpected(CommandError("Missing salt in .cry file"));
  }
  const auto salt = tavrin_core::utils::base64::decode(*doc.salt);
  if (!salt) {
    return std::unexpected(
        CommandError("Invalid salt (Base64)", TavrinError(tavrin_core::ErrorKind::Base64Decoding)));
  }
  if (!doc.pbkdf) {
    return std::unexpected(CommandError("Missing PBKDF config in .cry file"));
  }
  tavrin_core::Result<SecretBytes> key =
      std::unexpected(TavrinError(tavrin_core::ErrorKind::KeyDerivation));
  if (doc.pbkdf->algorithm == "ARGON2id") {
    key = keys::derive_key_argon2id(secret->bytes(), *salt);
    if (!key) {
      return std::unexpected(CommandError("Argon2id error: " + key.error().debug()));
    }
  } else if (doc.pbkdf->algorithm == "PBKDF2") {
    key = keys::derive_key_pbkdf2(secret->bytes(), *salt);
    if (!key) {
      return std::unexpected(CommandError("PBKDF2 error: " + key.error().debug()));
    }
  } else {
    return std::unexpected(CommandError("Unsupported KDF: " + doc.pbkdf->algorithm));
  }
  secret.reset();
  if (verbose) {
    fmt::print("  KDF: {}\n", doc.pbkdf->algorithm);
  }

  const auto content = tavrin_core::utils::base64::decode(doc.content);
  if (!content) {
    return std::unexpected(CommandError("Failed to decode encrypted content (Base64)",
                                        TavrinError(tavrin_core::ErrorKind::Base64Decoding)));
  }
  const std::size_t size = content->size();
  const bool body_mode = has_streaming_body(doc, size);
  const bool chunked = size > chunking_threshold_bytes;

  std::uint64_t body_offset = 0;
  std::uint64_t reported_size = size;
  if (body_mode) {
    auto offset = find_body_offset(document->cry_path);
    if (!offset) {
      return std::unexpected(std::move(offset).error());
    }
    body_offset = *offset;
    struct stat info {};
    if (::stat(document->cry_path.c_str(), &info) == 0 &&
        static_cast<std::uint64_t>(info.st_size) > body_offset) {
      reported_size = static_cast<std::uint64_t>(info.st_size) - body_offset;
    }
  }
  if (verbose) {
    fmt::print("Decrypting...\n  Encrypted size: {} bytes\n", reported_size);
    fmt::print("{}\n", body_mode ? "  Mode: Streaming (body)"
                       : chunked ? "  Mode: Streaming (file > 3MB)"
                                 : "  Mode: Standard");
  }

  if (chunked && !body_mode) {
    if (!doc.chunk_tags) {
      return std::unexpected(CommandError("Missing chunk_tags for streaming mode"));
    }
    if (!doc.chunk_size) {
      return std::unexpected(CommandError("Missing chunk_size for streaming mode"));
    }
  }
  if (doc.cipher_algo != aes_gcm_name && doc.cipher_algo != chacha_name) {
    return std::unexpected(CommandError("Unsupported algorithm: " + doc.cipher_algo));
  }
  const bool aes = doc.cipher_algo == aes_gcm_name;

  const auto write_failure = [&output_path](int error_number) {
    return std::unexpected(CommandError("Failed to write file: " + output_path,
                                        TavrinError::from_errno(error_number)));
  };
  // The plaintext goes to a temporary file beside the output and takes the
  // output's name only when complete; with --force it replaces what is there.
  const fs::path output_dir =
      fs::path(output_path).has_parent_path() ? fs::path(output_path).parent_path() : ".";
  const auto publish = [&](PendingFile& pending) -> std::expected<void, int> {
    if (auto finished = pending.finish(); !finished) {
      return finished;
    }
    return force ? pending.publish_replacing(output_path)
                 : pending.publish_without_replacing(output_path);
  };

  if (body_mode) {
    auto pending = PendingFile::create_in(output_dir);
    if (!pending) {
      return write_failure(pending.error());
    }
    if (auto closed = pending->close_fd(); !closed) {
      return write_failure(closed.error());
    }
    const auto done = tavrin_core::models::streaming::decrypt_streaming_file(
        document->cry_path, doc, *key, pending->path(), body_offset);
    if (!done) {
      return std::unexpected(CommandError(cipher_prefix(doc.cipher_algo) + done.error().debug()));
    }
    if (verbose) {
      struct stat info {};
      const std::uint64_t plaintext_size = ::stat(pending->path().c_str(), &info) == 0
                                               ? static_cast<std::uint64_t>(info.st_size)
                                               : 0;
      fmt::print("  Algorithm: {}\n  Decrypted size: {} bytes\n", doc.cipher_algo, plaintext_size);
    }
    if (auto published = publish(*pending); !published) {
      return write_failure(published.error());
    }
  } else {
    const tavrin_core::Result<SecretBytes> plaintext =
        !chunked ? (aes ? dec::decrypt_aes_gcm(*content, *key, doc.key_nonce, doc.key_tag)
                        : dec::decrypt_chacha20poly1305(*content, *key, doc.key_nonce, doc.key_tag))
        : aes    ? dec::decrypt_streaming_aes_gcm(*content, *key, doc.key_nonce, *doc.chunk_tags,
                                                  *doc.chunk_size)
                 : dec::decrypt_streaming_chacha20poly1305(*content, *key, doc.key_nonce,
                                                           *doc.chunk_tags, *doc.chunk_size);
    if (!plaintext) {
      return std::unexpected(
          CommandError(cipher_prefix(doc.cipher_algo) + plaintext.error().debug()));
    }
    if (verbose) {
      fmt::print("  Algorithm: {}\n  Decrypted size: {} bytes\n", doc.cipher_algo,
                 plaintext->size());
    }
    auto pending = PendingFile::create_in(output_dir);
    if (!pending) {
      return write_failure(pending.error());
    }
    if (auto written = pending->write_all(*plaintext); !written) {
      return write_failure(written.error());
    }
    if (auto published = publish(*pending); !published) {
      return write_failure(published.error());
    }
  }
  fmt::print("Successfully decrypted to: {}\n", output_path);
  return {};
}

}  // namespace velmoran_access::cli::commands
