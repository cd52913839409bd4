#include "tavrin_core/decrypt.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "cli/cli.hpp"
#include "cli/commands/document_input.hpp"
#include "cli/commands/each_document.hpp"
#include "cli/password_prompt.hpp"
#include "cli/progress_line.hpp"
#include "cli/reporting.hpp"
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

// The output path: -o, else the last component of the recorded name in
// --output-dir or the working directory; directory parts are never followed.
std::expected<fs::path, CommandError> name_output(const TavrinDoc& doc, const DecryptArgs& args) {
  if (args.output) return fs::path(*args.output);
  // The same rule as the window's: the last component, refused when nothing
  // is left or when it is hidden or holds characters that disguise it.
  const auto name = tavrin_core::utils::recorded_output_name(doc.file_name);
  if (!name) {
    return std::unexpected(
        CommandError("Failed to write file: " + doc.file_name +
                     " (the recorded file name is not usable; choose one with -o)"));
  }
  return args.output_dir ? fs::path(*args.output_dir) / *name : fs::path(*name);
}

std::string kdf_label(std::optional<doc_ns::Kdf> kdf) {
  return kdf ? std::string(tavrin_core::crypto::label(*kdf)) : "KDF";
}

// A body whose cipher is unknown fails at its first chunk, before anything is opened.
std::string cipher_label(std::optional<doc_ns::Cipher> cipher) {
  return cipher ? std::string(tavrin_core::crypto::label(*cipher)) : "Decryption";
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
  // With the plaintext on standard output, the prompt stays off it.
  auto typed =
      prompt_password("Enter password: ", args.output == standard_stream_name ? stderr : stdout);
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

void print_plan(std::FILE* out, const doc_ns::Plan& plan) {
  // A stream tells its length only at its end.
  print_message(out, "Decrypting...\n  Encrypted size: {}{} bytes\n",
                plan.size_known ? "" : "up to ", plan.encrypted_bytes);
  switch (plan.layout) {
    case Layout::Body:
      print_message(out, "  Mode: Streaming (body)\n");
      return;
    case Layout::ChunkedContent:
      print_message(out, "  Mode: Streaming (file > {}MB)\n",
                    doc_ns::chunking_threshold_bytes / (1024 * 1024));
      return;
    case Layout::Whole:
      print_message(out, "  Mode: Standard\n");
      return;
  }
}

// The failure of a decryption in this command's words. `path` is the output's
// ("-" for standard output).
CommandError word(const doc_ns::Failure& failure, const std::string& path) {
  using R = doc_ns::Reason;
  const TavrinError& error = failure.error;
  if (failure.reason == R::WriteFailed && path == standard_stream_name) {
    return CommandError(standard_output_failure_text, error);
  }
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
  Report(const DecryptArgs& args, const StopSignals& stop, std::FILE* messages)
      : args_(args), messages_(messages) {
    observer_.cancel = &stop.flag();
    observer_.decrypting = [this](const doc_ns::Plan& plan) {
      if (args_.verbose) print_plan(messages_, plan);
      if (plan.layout == Layout::Body) progress_.emplace(plan.encrypted_bytes, args_.quiet);
    };
    observer_.progress = [this](std::uint64_t done, std::uint64_t) {
      if (progress_ && progress_->shown()) progress_->update(done);
    };
    observer_.decrypted = [this](std::uint64_t bytes) {
      progress_.reset();
      if (!args_.verbose) return;
      print_message(messages_, "  Algorithm: {}\n  Decrypted size: {} bytes\n",
                    escape_control(cipher_), bytes);
    };
    if (!args_.verbose) return;
    observer_.ready = [this](const TavrinDoc& doc, const fs::path& output) {
      cipher_ = doc.cipher_algo;
      kdf_ = doc.pbkdf ? doc.pbkdf->algorithm : std::string();
      print_message(messages_, "  Version: {}\n  Algorithm: {}\n  Mode: {}\n  Output: {}\n",
                    escape_control(doc.version), escape_control(doc.cipher_algo),
                    escape_control(doc.encryption_mode), escape_control(output.string()));
    };
    observer_.deriving = [this] { print_message(messages_, "Deriving encryption key...\n"); };
    observer_.derived = [this] { print_message(messages_, "  KDF: {}\n", escape_control(kdf_)); };
  }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  [[nodiscard]] const doc_ns::Observer& observer() const { return observer_; }

 private:
  const DecryptArgs& args_;
  std::FILE* messages_;
  doc_ns::Observer observer_;
  std::optional<ProgressLine> progress_;
  std::string cipher_;
  std::string kdf_;
};

// The password, asked for once and tried for every document.
class OncePassword {
 public:
  OncePassword(const DecryptArgs& args, StopSignals& stop) : args_(args), stop_(stop) {}

  Step<SecretBytes> get() {
    if (!answer_) answer_.emplace(obtain_password(args_, stop_));
    if (!*answer_) return std::unexpected((*answer_).error());
    return SecretBytes((*answer_)->begin(), (*answer_)->end());
  }

 private:
  const DecryptArgs& args_;
  StopSignals& stop_;
  std::optional<Step<SecretBytes>> answer_;
};

// Where the plaintext goes: nothing for `check`, standard output for "-o -",
// else a file published by the --force rule. A refused name is worded by `refuse`.
std::unique_ptr<doc_ns::Sink> output_sink(const DecryptArgs& args,
                                          const std::function<TavrinError(CommandError)>& refuse) {
  if (args.check_only) return std::make_unique<doc_ns::DiscardSink>();
  if (args.output == standard_stream_name)
    return std::make_unique<doc_ns::StreamSink>(STDOUT_FILENO);
  return std::make_unique<doc_ns::FileSink>(
      [&args, refuse](const TavrinDoc& doc) -> std::expected<fs::path, doc_ns::SinkError> {
        auto path = name_output(doc, args);
        if (!path)
          return std::unexpected(
              doc_ns::SinkError{doc_ns::Reason::NameRefused, refuse(path.error())});
        return *path;
      },
      args.force ? doc_ns::Publish::Replace : doc_ns::Publish::NoReplace);
}

// One document; `stop` is raised by a signal.
CommandResult run_decrypt(const std::string& input, const DecryptArgs& args, OncePassword& password,
                          const StopSignals& stop) {
  const bool to_stdout = args.output == standard_stream_name;
  std::FILE* messages = to_stdout ? stderr : stdout;  // standard output holds the plaintext
  auto document =
      TAVRIN_TRY(open_document(input, args.verbose, ExtractedNote::Plain, stop.flag(), messages));
  if (args.verbose)
    print_message(messages, "Reading file: {}\n", escape_control(document.display_path));
  std::optional<CommandError> worded;  // a failure of this command's own steps
  const auto refused = [&worded](CommandError error) {
    worded = std::move(error);
    return TavrinError::io(worded->message());
  };
  const auto sink = output_sink(args, refused);
  const doc_ns::Request request{[&]() -> std::expected<SecretBytes, TavrinError> {
    auto secret = password.get();
    if (!secret) return std::unexpected(refused(secret.error()));
    return std::move(*secret);
  }};
  const Report report(args, stop, messages);
  const auto outcome = doc_ns::decrypt(document.document, request, *sink, report.observer());
  const std::string output =
      to_stdout ? std::string(standard_stream_name) : sink->output().string();
  if (!outcome && !worded && !document.document.entry().empty() &&
      outcome.error().stage == doc_ns::Stage::Header &&
      outcome.error().reason == doc_ns::Reason::Unreadable) {
    // The entry could not be read (or its checksum failed) before its header ended.
    return std::unexpected(CommandError("Failed to extract .cry from ZIP", outcome.error().error));
  }
  if (!outcome) return std::unexpected(worded ? *worded : word(outcome.error(), output));
  if (args.check_only) {
    fmt::print("OK: {}\n", escape_control(input));
  } else if (to_stdout) {
    print_message(messages, "Successfully decrypted to standard output\n");
  } else {
    fmt::print("Successfully decrypted to: {}\n", escape_control(output));
  }
  return {};
}

}  // namespace

CommandResult decrypt(const DecryptArgs& args) {
  tavrin_core::utils::keep_secrets_out_of_dumps();
  if (args.output == standard_stream_name && !args.force && ::isatty(STDOUT_FILENO) == 1) {
    return std::unexpected(CommandError(
        "Standard output is a terminal; redirect it to a file or a program, or add -f"));
  }
  StopSignals stop;
  OncePassword password(args, stop);
  auto result = for_each_document(
      args.inputs, args.verbose, stop,
      [&](const std::string& input) { return run_decrypt(input, args, password, stop); },
      Separator::None, args.check_only);
  // Once the output has its name the run has succeeded, whatever arrives.
  if (result) stop.settle();
  // Everything the command held is released by now: end with the signal, if one came.
  stop.end_as_signalled();
  return result;
}

}  // namespace velmoran_access::cli::commands
