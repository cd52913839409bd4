#include "tavrin_core/decrypt.hpp"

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
#include "tavrin_core/utils/base64.hpp"
#include "tavrin_core/utils/process.hpp"

namespace velmoran_access::cli::commands {

namespace {

namespace fs = std::filesystem;
namespace doc_ns = tavrin_core::document;
using doc_ns::Layout;
using tavrin_core::TavrinError;
using tavrin_core::models::TavrinDoc;
using tavrin_core::utils::SecretBytes;

template <typename T>
using Step = std::expected<T, CommandError>;

// The output path: -o, else the last component of the recorded name in the
// working directory; directory parts are never followed.
std::expected<fs::path, CommandError> name_output(const TavrinDoc& doc,
                                                  const std::optional<std::string>& output) {
  if (output) return fs::path(*output);
  const std::string name = fs::path(doc.file_name).filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(CommandError("Failed to write file: " + doc.file_name));
  }
  // Control characters would hide the name really written; a hidden name
  // (".profile") would take effect unseen.
  if (!tavrin_core::utils::is_usable_recorded_name(name)) {
    return std::unexpected(
        CommandError("Failed to write file: " + doc.file_name +
                     " (the recorded file name is not usable; choose one with -o)"));
  }
  return fs::path(name);
}

std::string kdf_label(std::optional<doc_ns::Kdf> kdf) {
  if (!kdf) return "KDF";
  switch (*kdf) {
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

void print_plan(const doc_ns::Plan& plan) {
  fmt::print("Decrypting...\n  Encrypted size: {} bytes\n", plan.encrypted_bytes);
  switch (plan.layout) {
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

// The failure of a decryption in this command's words. `path` is the output's.
CommandError word(const doc_ns::Failure& failure, const std::string& path) {
  using R = doc_ns::Reason;
  const TavrinError& error = failure.error;
  switch (failure.reason) {
    case R::Unreadable:
    case R::BadHeader:
    case R::NotOpened:
      if (failure.stage != doc_ns::Stage::Decrypt) {
        return CommandError("Failed to read .cry file", error);
      }
      return CommandError(cipher_label(failure.cipher) + " decryption error: " + error.debug());
    case R::Certificate:
    case R::NameRefused:  // worded by this command where it happened
      break;
    case R::MissingSalt:
      return CommandError("Missing salt in .cry file");
    case R::InvalidSalt:
      return CommandError("Invalid salt (Base64)", error);
    case R::MissingKdf:
      return CommandError("Missing PBKDF config in .cry file");
    case R::UnsupportedKdf:
      return CommandError("Unsupported KDF: " + failure.kdf_name);
    case R::Derivation:
      return CommandError(kdf_label(failure.kdf) + " error: " + error.debug());
    case R::ContentNotBase64:
      return CommandError("Failed to decode encrypted content (Base64)", error);
    case R::NoHeaderEnd:
      return CommandError("Invalid streaming file format: JSON end not found");
    case R::MissingChunkTags:
      return CommandError("Missing chunk_tags for streaming mode");
    case R::MissingChunkSize:
      return CommandError("Missing chunk_size for streaming mode");
    case R::UnsupportedCipher:
      return CommandError("Unsupported algorithm: " + failure.cipher_name);
    case R::NoFileName:
      return CommandError("Failed to write file: " + path);
    case R::OutputExists:
      return CommandError("Output file '" + path + "' already exists. Use --force to overwrite.");
    case R::OutputIsLink:
      return CommandError("Output file '" + path + "' is a symbolic link; name the file itself");
    case R::OutputNotRegular:
      return CommandError("Output file '" + path + "' is not a regular file");
    case R::NoFreeName:
    case R::WriteFailed:
      return CommandError("Failed to write file: " + path, error);
    case R::Stopped:
      return CommandError("Interrupted");
  }
  return CommandError("Failed to write file: " + path, error);
}

// What -v prints at each step, and the progress line of a long body.
class Report {
 public:
  Report(const DecryptArgs& args, const StopSignals& stop) : args_(args) {
    observer_.cancel = &stop.flag();
    observer_.decrypting = [this](const doc_ns::Plan& plan) {
      if (args_.verbose) print_plan(plan);
      if (plan.layout == Layout::Body) progress_.emplace(plan.encrypted_bytes, args_.quiet);
    };
    observer_.progress = [this](std::uint64_t done, std::uint64_t) {
      if (progress_ && progress_->shown()) progress_->update(done);
    };
    observer_.decrypted = [this](std::uint64_t bytes) {
      progress_.reset();
      if (!args_.verbose) return;
      fmt::print("  Algorithm: {}\n  Decrypted size: {} bytes\n", escape_control(cipher_), bytes);
    };
    if (!args_.verbose) return;
    observer_.ready = [this](const TavrinDoc& doc, const fs::path& output) {
      cipher_ = doc.cipher_algo;
      kdf_ = doc.pbkdf ? doc.pbkdf->algorithm : std::string();
      fmt::print("  Version: {}\n  Algorithm: {}\n  Mode: {}\n  Output: {}\n",
                 escape_control(doc.version), escape_control(doc.cipher_algo),
                 escape_control(doc.encryption_mode), escape_control(output.string()));
    };
    observer_.deriving = [] { fmt::print("Deriving encryption key...\n"); };
    observer_.derived = [this] { fmt::print("  KDF: {}\n", escape_control(kdf_)); };
  }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  [[nodiscard]] const doc_ns::Observer& observer() const { return observer_; }

 private:
  const DecryptArgs& args_;
  doc_ns::Observer observer_;
  std::optional<ProgressLine> progress_;
  std::string cipher_;
  std::string kdf_;
};

// One decryption; `stop` is raised by a signal.
CommandResult run_decrypt(const DecryptArgs& args, StopSignals& stop) {
  auto document =
      TAVRIN_TRY(open_document(args.input, args.verbose, ExtractedNote::Plain, stop.flag()));
  if (args.verbose) fmt::print("Reading file: {}\n", escape_control(document.display_path));
  const auto file = tavrin_core::utils::open_regular_file(document.cry_path);
  if (!file) return std::unexpected(CommandError("Failed to read .cry file", file.error()));
  // The document is open: nothing of it stays in the temporary folder.
  if (auto removed = document.work.remove(); !removed) {
    return std::unexpected(CommandError("Failed to remove the temporary folder", removed.error()));
  }
  std::optional<CommandError> worded;  // a failure of this command's own steps
  const auto refused = [&worded](CommandError error) {
    worded = std::move(error);
    return TavrinError::io(worded->message());
  };
  doc_ns::FileSink sink(
      [&](const TavrinDoc& doc) -> std::expected<fs::path, doc_ns::SinkError> {
        auto path = name_output(doc, args.output);
        if (!path)
          return std::unexpected(
              doc_ns::SinkError{doc_ns::Reason::NameRefused, refused(path.error())});
        return *path;
      },
      args.force ? doc_ns::Publish::Replace : doc_ns::Publish::NoReplace);
  const doc_ns::Request request{[&]() -> std::expected<SecretBytes, TavrinError> {
    auto password = obtain_password(args, stop);
    if (!password) return std::unexpected(refused(password.error()));
    return std::move(*password);
  }};
  const Report report(args, stop);
  const auto outcome = doc_ns::decrypt(file->get(), request, sink, report.observer());
  if (!outcome)
    return std::unexpected(worded ? *worded : word(outcome.error(), sink.output().string()));
  fmt::print("Successfully decrypted to: {}\n", escape_control(outcome->output.string()));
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
