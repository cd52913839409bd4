#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "cli/cli.hpp"
#include "cli/commands/document_input.hpp"
#include "cli/password_prompt.hpp"
#include "cli/progress_line.hpp"
#include "cli/stop_signals.hpp"
#include "cli/terminal_text.hpp"
#include "tavrin_core/document.hpp"
#include "tavrin_core/utils/base64.hpp"
#include "tavrin_core/utils/process.hpp"

namespace velmoran_access::cli::commands {

namespace {

namespace fs = std::filesystem;
namespace doc_ns = tavrin_core::document;
using doc_ns::Layout;
using tavrin_core::TavrinError;
using tavrin_core::models::TavrinDoc;
using tavrin_core::utils::PendingFile;
using tavrin_core::utils::SecretBytes;

template <typename T>
using Step = std::expected<T, CommandError>;

CommandError already_exists(const std::string& output_path) {
  return CommandError("Output file '" + output_path +
                      "' already exists. Use --force to overwrite.");
}

CommandError symbolic_link(const std::string& output_path) {
  return CommandError("Output file '" + output_path + "' is a symbolic link; name the file itself");
}

CommandError write_failure(const std::string& output_path, TavrinError cause) {
  return CommandError("Failed to write file: " + output_path, std::move(cause));
}

// The output path: -o, else the last component of the recorded name in the
// working directory; directory parts are never followed. An existing file is
// refused without --force, and never replaced by anything but a regular file.
Step<std::string> choose_output(const TavrinDoc& doc, const std::optional<std::string>& output,
                                bool force) {
  std::string path;
  if (output) {
    path = *output;
  } else {
    path = fs::path(doc.file_name).filename().string();
    if (path.empty() || path == "." || path == "..") {
      return std::unexpected(CommandError("Failed to write file: " + doc.file_name));
    }
    // Control characters would hide the name really written; a hidden name
    // (".profile") would take effect unseen.
    if (!tavrin_core::utils::is_usable_recorded_name(path)) {
      return std::unexpected(
          CommandError("Failed to write file: " + doc.file_name +
                       " (the recorded file name is not usable; choose one with -o)"));
    }
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    // A link is never written through, nor replaced: it may point anywhere.
    if (S_ISLNK(info.st_mode)) return std::unexpected(symbolic_link(path));
    if (!force) {
      return std::unexpected(already_exists(path));
    }
    if (!S_ISREG(info.st_mode)) {
      return std::unexpected(CommandError("Output file '" + path + "' is not a regular file"));
    }
  }
  const std::string last = fs::path(path).filename().string();
  if (last.empty() || last == "." || last == "..") {
    return std::unexpected(CommandError("Failed to write file: " + path));
  }
  return path;
}

std::string kdf_label(doc_ns::Kdf kdf) {
  switch (kdf) {
    case doc_ns::Kdf::Pbkdf2:
      return "PBKDF2";
    case doc_ns::Kdf::Argon2id:
      return "Argon2id";
  }
  std::abort();  // every value is handled above
}

// A body whose cipher is unknown fails at its first chunk, before anything is opened.
std::string cipher_label(std::optional<doc_ns::Cipher> cipher) {
  if (!cipher) return "Decryption";
  switch (*cipher) {
    case doc_ns::Cipher::Aes256Gcm:
      return "AES-GCM";
    case doc_ns::Cipher::ChaCha20Poly1305:
      return "ChaCha20";
  }
  std::abort();  // every value is handled above
}

// A password held only as long as the command needs it.
Step<SecretBytes> obtain_password(const DecryptArgs& args, StopSignals& stop) {
  if (args.password) {
    return SecretBytes(args.password->begin(), args.password->end());
  }
  if (args.password_file) {
    auto read = read_password_file(*args.password_file, &stop.flag());
    if (!read) {
      return std::unexpected(CommandError(read.error().message, read.error().cause));
    }
    SecretBytes secret(read->begin(), read->end());
    tavrin_core::utils::secure_wipe(read->data(), read->size());
    return secret;
  }
  // The prompt restores the terminal and ends the process itself on a signal;
  // nothing of the document is on disk at this point.
  stop.pause();
  auto typed = prompt_password("Enter password: ");
  stop.resume();
  if (!typed) {
    const bool flush = typed.error().stage == PromptError::Stage::Flush;
    return std::unexpected(CommandError(
        flush ? "Failed to flush stdout" : "Failed to read password", typed.error().cause));
  }
  SecretBytes secret(typed->begin(), typed->end());
  tavrin_core::utils::secure_wipe(typed->data(), typed->size());
  return secret;
}

Step<SecretBytes> derive_key(const TavrinDoc& doc, const SecretBytes& password) {
  auto key = doc_ns::derive_key(doc, password);
  if (key) {
    return std::move(*key);
  }
  using F = doc_ns::KeyFailure;
  switch (key.error().failure) {
    case F::MissingSalt:
      return std::unexpected(CommandError("Missing salt in .cry file"));
    case F::InvalidSalt:
      return std::unexpected(CommandError("Invalid salt (Base64)", key.error().error));
    case F::MissingKdf:
      return std::unexpected(CommandError("Missing PBKDF config in .cry file"));
    case F::UnsupportedKdf:
      return std::unexpected(CommandError("Unsupported KDF: " + doc.pbkdf->algorithm));
    case F::Derivation:
      break;
  }
  // Only a known function derives, so `kdf` is set here.
  return std::unexpected(
      CommandError(kdf_label(*doc.pbkdf->kdf) + " error: " + key.error().error.debug()));
}

std::string cipher_failure(const TavrinDoc& doc, const TavrinError& error) {
  return cipher_label(doc.cipher) + " decryption error: " + error.debug();
}

// The body after the header, chunk by chunk, into `out`.
Step<void> decrypt_body(const doc_ns::Body& body, const TavrinDoc& doc, const SecretBytes& key,
                        PendingFile& out, const std::string& output_path, const DecryptArgs& args,
                        const StopSignals& stop) {
  tavrin_core::models::streaming::Observer observer;
  observer.cancel = &stop.flag();
  ProgressLine progress(body.size(), args.quiet);
  if (progress.shown()) {
    observer.progress = [&progress](std::uint64_t done, std::uint64_t) { progress.update(done); };
  }
  auto done = body.decrypt_into(out, doc, key, observer);
  progress.clear();
  if (!done) {
    if (done.error().stage == doc_ns::Body::DecryptError::Stage::Output) {
      return std::unexpected(write_failure(output_path, done.error().error));
    }
    return std::unexpected(CommandError(cipher_failure(doc, done.error().error)));
  }
  return {};
}

// The ciphertext held in `content`, whole or in chunks, into `out`.
Step<void> decrypt_content(doc_ns::Cipher cipher, Layout layout,
                           const tavrin_core::utils::Bytes& content, const TavrinDoc& doc,
                           const SecretBytes& key, PendingFile& out,
                           const std::string& output_path) {
  const auto plaintext = doc_ns::decrypt_content(cipher, layout, content, key, doc);
  if (!plaintext) {
    return std::unexpected(CommandError(cipher_failure(doc, plaintext.error())));
  }
  if (auto written = out.write(*plaintext); !written) {
    return std::unexpected(write_failure(output_path, written.error()));
  }
  return {};
}

// The body of a streaming document, opened on the document's descriptor.
Step<std::optional<doc_ns::Body>> open_body(Layout layout, int file) {
  if (layout != Layout::Body) return std::nullopt;
  auto opened = doc_ns::Body::open(file);
  if (!opened && opened.error().failure == doc_ns::Body::Failure::NoHeaderEnd) {
    return std::unexpected(CommandError("Invalid streaming file format: JSON end not found"));
  }
  if (!opened)
    return std::unexpected(CommandError("Failed to read .cry file", opened.error().error));
  return std::move(*opened);
}

void print_plan(Layout layout, std::uint64_t encrypted_bytes) {
  fmt::print("Decrypting...\n  Encrypted size: {} bytes\n", encrypted_bytes);
  switch (layout) {
    case Layout::Body:
      fmt::print("  Mode: Streaming (body)\n");
      return;
    case Layout::ChunkedContent:
      fmt::print("  Mode: Streaming (file > {}MB)\n",
                 doc_ns::chunking_threshold_bytes / (1024 * 1024));
      return;
    case Layout::Whole:
      fmt::print("  Mode: Standard\n");
      return;
  }
}

// What the chosen layout needs from the header, and its cipher.
Step<doc_ns::Cipher> check_decryptable(const TavrinDoc& doc, Layout layout) {
  if (layout == Layout::ChunkedContent && !doc.chunk_tags) {
    return std::unexpected(CommandError("Missing chunk_tags for streaming mode"));
  }
  if (layout == Layout::ChunkedContent && !doc.chunk_size) {
    return std::unexpected(CommandError("Missing chunk_size for streaming mode"));
  }
  const auto cipher = doc.cipher;
  if (!cipher) return std::unexpected(CommandError("Unsupported algorithm: " + doc.cipher_algo));
  return *cipher;
}

// A stop request seen right before the name is given wins: nothing is published.
Step<void> publish(PendingFile& out, const std::string& output_path, bool force,
                   const StopSignals& stop) {
  const std::string name = fs::path(output_path).filename().string();
  if (auto flushed = out.finish(); !flushed) {
    return std::unexpected(write_failure(output_path, flushed.error()));
  }
  const auto failure = [&](const TavrinError& error) {
    if (stop.requested()) return CommandError("Interrupted");
    if (error == TavrinError::io("is a symbolic link")) return symbolic_link(output_path);
    return write_failure(output_path, error);
  };
  if (force) {
    if (auto replaced = out.publish_replacing(name, &stop.flag()); !replaced) {
      return std::unexpected(failure(replaced.error()));
    }
    return {};
  }
  auto published = out.publish_without_replacing(name, &stop.flag());
  if (!published) {
    return std::unexpected(failure(published.error()));
  }
  if (!*published) {
    return std::unexpected(already_exists(output_path));  // someone else took the name meanwhile
  }
  return {};
}

// The steps of one decryption; `stop` is raised by a signal.
CommandResult run_decrypt(const DecryptArgs& args, StopSignals& stop) {
  const auto interrupted = [&stop] { return stop.requested(); };
  auto document =
      TAVRIN_TRY(open_document(args.input, args.verbose, ExtractedNote::Plain, stop.flag()));
  if (args.verbose) fmt::print("Reading file: {}\n", escape_control(document.display_path));
  const auto file = tavrin_core::utils::open_regular_file(document.cry_path);
  if (!file) return std::unexpected(CommandError("Failed to read .cry file", file.error()));
  // The document is open: nothing of it stays in the temporary folder.
  if (auto removed = document.work.remove(); !removed) {
    return std::unexpected(CommandError("Failed to remove the temporary folder", removed.error()));
  }
  const auto doc = TavrinDoc::from_descriptor(file->get());
  if (!doc) return std::unexpected(CommandError("Failed to read .cry file", doc.error()));
  const std::string output_path = TAVRIN_TRY(choose_output(*doc, args.output, args.force));
  if (args.verbose) {
    fmt::print("  Version: {}\n  Algorithm: {}\n  Mode: {}\n  Output: {}\n",
               escape_control(doc->version), escape_control(doc->cipher_algo),
               escape_control(doc->encryption_mode), escape_control(output_path));
  }

  const auto key = [&]() -> Step<SecretBytes> {
    const SecretBytes secret = TAVRIN_TRY(obtain_password(args, stop));
    if (args.verbose) fmt::print("Deriving encryption key...\n");
    return derive_key(*doc, secret);
  }();
  if (!key) return std::unexpected(key.error());
  if (args.verbose) fmt::print("  KDF: {}\n", escape_control(doc->pbkdf->algorithm));

  const auto content = tavrin_core::utils::base64::decode(doc->content);
  if (!content) {
    return std::unexpected(CommandError("Failed to decode encrypted content (Base64)",
                                        TavrinError(tavrin_core::ErrorKind::Base64Decoding)));
  }
  const Layout layout = doc_ns::layout_by_content(*doc, content->size());
  const auto body = TAVRIN_TRY(open_body(layout, file->get()));
  if (args.verbose) print_plan(layout, body ? body->size() : content->size());
  const auto cipher = TAVRIN_TRY(check_decryptable(*doc, layout));
  if (interrupted()) return std::unexpected(CommandError("Interrupted"));

  const fs::path output_dir = fs::path(output_path).parent_path();
  auto out = PendingFile::create_in(output_dir.empty() ? fs::path(".") : output_dir);
  if (!out) return std::unexpected(write_failure(output_path, out.error()));
  TAVRIN_TRY(body ? decrypt_body(*body, *doc, *key, *out, output_path, args, stop)
                  : decrypt_content(cipher, layout, *content, *doc, *key, *out, output_path));
  if (interrupted()) return std::unexpected(CommandError("Interrupted"));
  if (args.verbose) {
    fmt::print("  Algorithm: {}\n  Decrypted size: {} bytes\n", escape_control(doc->cipher_algo),
               out->size());
  }
  TAVRIN_TRY(publish(*out, output_path, args.force, stop));
  fmt::print("Successfully decrypted to: {}\n", escape_control(output_path));
  return {};
}

}  // namespace

CommandResult decrypt(const DecryptArgs& args) {
  tavrin_core::utils::keep_secrets_out_of_dumps();
  StopSignals stop;
  auto result = run_decrypt(args, stop);
  // Once the output has its name the run has succeeded, whatever arrives.
  if (result) stop.settle();
  // Everything the command held is released by now: end with the signal, if one came.
  stop.end_as_signalled();
  return result;
}

}  // namespace velmoran_access::cli::commands
