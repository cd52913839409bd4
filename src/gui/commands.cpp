/*
 * Turns requests to describe or decrypt a document into plain answers for the page, as response
 * structs that can be serialised to JSON. Both commands check the path, open the document through
 * the core library, and translate its typed errors into a short failure name plus English text; a
 * decryption failure also carries a localization key. Decryption additionally hands the core a
 * sink that decides the output path and an observer that passes progress, checkpoints and the
 * cancel flag along. The inner workers report expected failures by return value, and the two
 * public entry points wrap them to turn a thrown std::bad_alloc into an ordinary answer. Nothing
 * is kept between calls, so whatever a call needs arrives in its arguments.
 */
#include "gui/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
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

// These keys are coarser than the failure kinds below: a missing salt, a bad salt encoding and an
// unknown KDF all share the invalid-format key and differ only in their message. Kind and key are
// therefore chosen separately.
constexpr std::string_view key_file_not_found = "TAVRIN_ERROR_FILE_NOT_FOUND";
constexpr std::string_view key_certificate_mode = "TAVRIN_ERROR_CERTIFICATE_MODE_NOT_SUPPORTED";
constexpr std::string_view key_write_failed = "TAVRIN_ERROR_WRITE_FAILED";
constexpr std::string_view key_invalid_format = "TAVRIN_ERROR_INVALID_ENCRYPTED_FILE_FORMAT";
constexpr std::string_view key_unsupported_cipher = "TAVRIN_ERROR_UNSUPPORTED_CIPHER_ALGORITHM";
constexpr std::string_view key_out_of_memory = "TAVRIN_ERROR_OUT_OF_MEMORY";
constexpr std::string_view out_of_memory_text = "Out of memory";

// The short names of the failures, which the page puts in its own words.
namespace kind {
// These strings leave the program in the `failure` field, and size_limit_of compares against one
// of them by content. Changing a spelling changes what the page receives, and the lists in the
// header must follow.
constexpr std::string_view password = "password";
constexpr std::string_view damaged = "damaged";
constexpr std::string_view incomplete = "incomplete";
constexpr std::string_view not_a_document = "not_a_document";
constexpr std::string_view archive_entries = "archive_entries";
constexpr std::string_view archive_too_large = "archive_too_large";
constexpr std::string_view unsupported = "unsupported";
constexpr std::string_view certificate = "certificate";
constexpr std::string_view cannot_read = "cannot_read";
constexpr std::string_view cannot_write = "cannot_write";
constexpr std::string_view name_refused = "name_refused";
constexpr std::string_view cancelled = "cancelled";
constexpr std::string_view out_of_memory = "out_of_memory";
}  // namespace kind

// The short name of the rule that refuses a recorded name.
std::optional<std::string> name_refusal_of(std::string_view recorded) {
  using R = tavrin_core::utils::NameRefusal;
  // An accepted name gives nullopt, which becomes null in the JSON. The returned strings are the
  // ones the header lists for `name_refusal`, so a new rule needs an entry both here and there.
  const auto refusal = tavrin_core::utils::recorded_name_refusal(recorded);
  if (!refusal) return std::nullopt;
  switch (*refusal) {
    case R::NoName:
      return "no_name";
    case R::Hidden:
      return "hidden";
    case R::Control:
      return "control";
    case R::Disguising:
      return "disguising";
    case R::LineBreak:
      return "line_break";
    case R::TrailingBlank:
      return "trailing_blank";
  }
  return std::nullopt;
}

// Body parts hold 1 MiB of plaintext each.
constexpr std::uint64_t part_bytes = 1024 * 1024;

// The most taken from an archive, named in the answer that refuses a larger one.
std::optional<std::uint64_t> size_limit_of(std::string_view failure_kind) {
  // The limit is read from a default-constructed ExtractLimits, not repeated as a number, so the
  // answer follows a change of the core's default. Any other failure kind gives nullopt, which
  // lets failure() and describe_file call this without a check of their own.
  if (failure_kind != kind::archive_too_large) return std::nullopt;
  return tavrin_core::zip::ExtractLimits{}.max_cry_bytes;
}

// Decides by the extension alone and does not open the file. describe_file tests the content
// separately.
bool is_zip(const fs::path& path) {
  return lowercase_extension(path) == "zip";
}

// Why a document could not be taken from `path` (before its header is read).
std::string_view input_failure_kind(const fs::path& path, const TavrinError& error) {
  // Exhausted memory and a cut-short entry are recognised before the switch, because the switch
  // sees only the general error kind and could give them a less exact name.
  if (error.is_out_of_memory()) return kind::out_of_memory;
  // An archive's entry with less data than it declares: cut short, as a download can be.
  if (tavrin_core::zip::is_cut_short(error)) return kind::incomplete;
  // The same format error is worded by the input: for an archive it concerns the entries, for any
  // other path the file itself is not a document.
  switch (error.kind()) {
    case tavrin_core::ErrorKind::FileSizeTooBig:
      return kind::archive_too_large;
    case tavrin_core::ErrorKind::InvalidEncryptedFileFormat:
      return is_zip(path) ? kind::archive_entries : kind::not_a_document;
    case tavrin_core::ErrorKind::Io:
      return kind::cannot_read;
    default:
      return kind::not_a_document;
  }
}

// The error responses of decryption are built here, directly or through the helpers below.
// `success` keeps its default of false and `output_path` stays empty, while `size_limit` is filled
// in from the kind, so callers need not remember it.
DecryptionResponse failure(std::string_view failure_kind, std::string_view key, std::string message,
                           std::string file_name = {}) {
  DecryptionResponse response;
  response.file_name = std::move(file_name);
  response.failure = std::string(failure_kind);
  response.size_limit = size_limit_of(failure_kind);
  response.error_key = std::string(key);
  response.error_message = std::move(message);
  return response;
}

DecryptionResponse out_of_memory(std::string file_name = {}) {
  return failure(kind::out_of_memory, key_out_of_memory, std::string(out_of_memory_text),
                 std::move(file_name));
}

// The kind passed in is only a proposal: an error that stands for exhausted memory overrides it,
// along with its key and message. The file name is kept in both cases.
DecryptionResponse failure_from(std::string_view failure_kind, const TavrinError& error,
                                std::string file_name = {}) {
  if (error.is_out_of_memory()) return out_of_memory(std::move(file_name));
  return failure(failure_kind, error.localization_key(), error.message(), std::move(file_name));
}

// The key is fixed to the write failure whatever the error says, and the text uses the error's I/O
// description instead of its full message. The kind still varies, since a refused name also
// arrives here.
DecryptionResponse write_failure(std::string_view failure_kind, const TavrinError& error,
                                 std::string file_name) {
  return failure(failure_kind, key_write_failed,
                 "Failed to write output file: " + error.io_description(), std::move(file_name));
}

// Serves two paths: a stop while the input is being opened, where no file name is known yet, and a
// stop reported by the core during decryption.
DecryptionResponse cancelled(std::string file_name) {
  return failure(kind::cancelled, key_cancelled, "Cancelled", std::move(file_name));
}

// A null `cancel` means the work cannot be cancelled. Relaxed ordering is enough because the flag
// is only tested for its own value and no other data is read on the strength of it.
bool stopped(const Watch& watch) {
  return watch.cancel != nullptr && watch.cancel->load(std::memory_order_relaxed);
}

// The test matters because calling an empty std::function throws std::bad_function_call. The
// callback runs synchronously, so the work waits until it returns.
void reach(const Watch& watch, Checkpoint point) {
  if (watch.checkpoint) watch.checkpoint(point);
}

// The kind the page words a failure by.
std::string_view kind_of(const doc_ns::Failure& f) {
  using K = doc_ns::FailureKind;
  // A kind without a case here would fall through to the final return and be worded as an
  // unreadable file, so a new enumerator in the core needs its own line.
  switch (f.kind) {
    case K::PasswordOrFirstPart:
      return kind::password;
    case K::LaterPartDamaged:
      return kind::damaged;
    case K::IncompleteBody:
      return kind::incomplete;
    case K::NotADocument:
      return kind::not_a_document;
    case K::UnsupportedAlgorithm:
      return kind::unsupported;
    case K::CertificateMode:
      return kind::certificate;
    case K::CannotRead:
      return kind::cannot_read;
    case K::CannotWrite:
      // A refused name reaches this point as a write failure, and only the reason tells the two
      // apart. The page needs the distinction because a refused name comes with the rule that
      // refused it.
      return f.reason == doc_ns::Reason::NameRefused ? kind::name_refused : kind::cannot_write;
    case K::Cancelled:
      return kind::cancelled;
  }
  return kind::cannot_read;
}

// The failure of a decryption in this command's words.
DecryptionResponse answer(const doc_ns::Failure& f) {
  using R = doc_ns::Reason;
  const std::string& name = f.file_name;
  // Whatever step it stopped, memory that ran out is named as such.
  if (f.error.is_out_of_memory()) return out_of_memory(name);
  const std::string_view k = kind_of(f);
  // Binds the kind and file name found above, so that the cases below choose just a key and a
  // message.
  const auto said = [&](std::string_view key, std::string message) {
    auto response = failure(k, key, std::move(message), name);
    // Turns the part's index into a byte offset, each part counting for 1,048,576 bytes. With
    // `f.part` at 3, `damaged_at` is 3 * 1,048,576 = 3,145,728. Other kinds leave the field
    // absent.
    if (f.kind == doc_ns::FailureKind::LaterPartDamaged) response.damaged_at = f.part * part_bytes;
    return response;
  };
  // The reason picks the key and wording, independently of the kind picked by kind_of. Cases that
  // return carry text specific to this command; those that break use the core's own key and
  // message after the switch.
  switch (f.reason) {
    case R::Certificate:
      return said(key_certificate_mode, "Certificate mode not yet supported in GUI");
    case R::MissingSalt:
    case R::MissingKdf:
      return said(key_invalid_format, "Missing PBKDF configuration or salt");
    case R::InvalidSalt:
      return said(key_invalid_format, "Invalid salt encoding");
    case R::UnsupportedKdf:
      return said(key_invalid_format, "Unsupported KDF algorithm: " + f.kdf_name);
    case R::ContentNotBase64:
      return said(key_invalid_format, "Invalid content encoding");
    case R::NoHeaderEnd:
      return said(key_invalid_format, "Invalid streaming file format: JSON end not found");
    case R::UnsupportedCipher:
      return said(key_unsupported_cipher, "Unsupported cipher algorithm: " + f.cipher_name);
    case R::NoFreeName:
      return said(key_write_failed, "Too many existing files with same name");
    case R::NameRefused: {
      auto response = write_failure(k, f.error, name);
      // The rule is worked out again from the recorded name, because the failure says only that
      // the name was refused, not why.
      response.name_refusal = name_refusal_of(name);
      return response;
    }
    case R::NoFileName:
    case R::OutputExists:
    case R::OutputIsLink:
    case R::OutputNotRegular:
    case R::WriteFailed:
      return write_failure(k, f.error, name);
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
  return said(f.error.localization_key(), f.error.message());
}

// What the page hears of a running decryption, and where a test may hold it.
doc_ns::Observer observe(const Watch& watch) {
  doc_ns::Observer observer;
  observer.cancel = watch.cancel;
  // `report` is copied into the callbacks below because it is a local that ends with this
  // function. It still holds a reference to `watch`, so the caller's Watch must outlive the
  // returned observer.
  const auto report = [&watch](Phase phase, std::uint64_t done, std::uint64_t total) {
    if (watch.progress) watch.progress(phase, done, total);
  };
  observer.deriving = [report] { report(Phase::Deriving, 0, 0); };
  // Reports zero bytes done together with the planned total, so the page knows the size of the
  // phase before the first part is finished.
  observer.decrypting = [report](const doc_ns::Plan& plan) {
    report(Phase::Decrypting, 0, plan.encrypted_bytes);
  };
  observer.progress = [report, &watch](std::uint64_t done, std::uint64_t total) {
    // Progress goes out before the checkpoint. Whoever holds the thread at ChunkWritten has
    // therefore already been told of that chunk.
    report(Phase::Decrypting, done, total);
    reach(watch, Checkpoint::ChunkWritten);
  };
  observer.flushed = [&watch] { reach(watch, Checkpoint::Flushed); };
  observer.published = [&watch] { reach(watch, Checkpoint::Published); };
  return observer;
}

// The document at `path` as the window reads it: a .zip gives up its entry,
// read in place; any other path is the document itself.
std::expected<doc_ns::Document, doc_ns::OpenError> open_document(
    const fs::path& path, const std::atomic<bool>* cancel = nullptr) {
  doc_ns::OpenSteps steps;
  steps.cancel = cancel;
  // Lets a document be opened whatever its extension, so a renamed file is still judged by its
  // content.
  steps.any_extension = true;
  return doc_ns::open_document(path, steps);
}

bool path_is_usable(const std::string& file_path) {
  struct stat st {};
  // The NUL test must come first: c_str() ends at the first NUL for stat, so "a.cry" followed by
  // NUL and more text would be checked as "a.cry". Beyond that only existence is tested, not the
  // file's type or whether it can be read.
  return file_path.find('\0') == std::string::npos && ::stat(file_path.c_str(), &st) == 0;
}

}  // namespace

std::string to_json(const FileInfoResponse& r) {
  nlohmann::ordered_json j;
  j["version"] = r.version;
  j["cipher_algo"] = r.cipher_algo;
  j["encryption_mode"] = r.encryption_mode;
  // A default-constructed JSON value is null, so an absent optional still writes its key. The page
  // can rely on the same set of keys in each answer.
  j["kdf_algo"] = r.kdf_algo ? nlohmann::ordered_json(*r.kdf_algo) : nlohmann::ordered_json();
  j["file_name"] = r.file_name;
  j["is_streaming"] = r.is_streaming;
  j["chunk_count"] =
      r.chunk_count ? nlohmann::ordered_json(*r.chunk_count) : nlohmann::ordered_json();
  j["encrypted_size"] = r.encrypted_size;
  j["supports_certificate"] = r.supports_certificate;
  j["output_name"] =
      r.output_name ? nlohmann::ordered_json(*r.output_name) : nlohmann::ordered_json();
  j["name_refusal"] =
      r.name_refusal ? nlohmann::ordered_json(*r.name_refusal) : nlohmann::ordered_json();
  j["failure"] = r.failure ? nlohmann::ordered_json(*r.failure) : nlohmann::ordered_json();
  j["failure_message"] =
      r.failure_message ? nlohmann::ordered_json(*r.failure_message) : nlohmann::ordered_json();
  // An indent of -1 gives a single line, and `false` leaves non-ASCII characters unescaped. The
  // replace handler matters because names come from the document: the library's default handler
  // throws on invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// `output_identity` is deliberately not written out, as it is meant for the program itself. Absent
// optionals become null, as in the description above.
std::string to_json(const DecryptionResponse& r) {
  nlohmann::ordered_json j;
  j["success"] = r.success;
  j["output_path"] = r.output_path;
  j["file_name"] = r.file_name;
  j["error_key"] = r.error_key ? nlohmann::ordered_json(*r.error_key) : nlohmann::ordered_json();
  j["error_message"] =
      r.error_message ? nlohmann::ordered_json(*r.error_message) : nlohmann::ordered_json();
  j["failure"] = r.failure ? nlohmann::ordered_json(*r.failure) : nlohmann::ordered_json();
  j["damaged_at"] = r.damaged_at ? nlohmann::ordered_json(*r.damaged_at) : nlohmann::ordered_json();
  j["size_limit"] = r.size_limit ? nlohmann::ordered_json(*r.size_limit) : nlohmann::ordered_json();
  j["name_refusal"] =
      r.name_refusal ? nlohmann::ordered_json(*r.name_refusal) : nlohmann::ordered_json();
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

fs::path output_base_path(const std::string& file_path, const std::string& header_file_name,
                          const std::optional<std::string>& output_path) {
  // A given path is used as it stands, without looking at the recorded name. Otherwise
  // "/data/a.cry" with the recorded name "report.pdf" gives "/data/report.pdf", and a bare "a.cry"
  // gives "./report.pdf". The fallback "file" stands in for a refused name; decrypt_document does
  // not reach it, since its sink rejects such a name first.
  if (output_path) return fs::path(*output_path);
  fs::path dir = fs::path(file_path).parent_path();
  if (dir.empty()) dir = ".";
  return dir / tavrin_core::utils::recorded_output_name(header_file_name).value_or("file");
}

namespace {

std::expected<FileInfoResponse, InfoFailure> describe_file(const std::string& file_path) {
  // Builds each refusal of this function, adding the size limit when the kind calls for it, so the
  // returns below give only a kind and a text.
  const auto refuse = [](std::string_view failure_kind, std::string message) {
    return std::unexpected(
        InfoFailure{std::move(message), std::string(failure_kind), size_limit_of(failure_kind)});
  };
  if (!path_is_usable(file_path)) return refuse(kind::cannot_read, "File not found");
  const fs::path path(file_path);

  if (is_zip(path)) {
    // The check has three outcomes: an error when the file could not be examined, false when it is
    // not an archive, and true. Only an error other than a premature end counts as unreadable.
    const auto valid = tavrin_core::zip::is_valid_zip_file(path);
    // Shorter than a ZIP signature, or without one: not an archive at all.
    if (!valid && valid.error() != TavrinError::unexpected_eof()) {
      return refuse(kind::cannot_read, "Invalid ZIP file");
    }
    if (!valid || !*valid) return refuse(kind::not_a_document, "Invalid ZIP file");
  }
  auto input = open_document(path);
  if (!input && is_zip(path)) {
    return refuse(input_failure_kind(path, input.error().error),
                  "Failed to extract .cry from ZIP: " + input.error().error.message());
  }
  if (!input) {
    return refuse(kind::cannot_read, "Failed to parse .cry file: " + input.error().error.message());
  }

  auto described = doc_ns::describe(*input);
  if (!described && is_zip(path) && described.error().error.kind() == tavrin_core::ErrorKind::Io) {
    // The entry could not be read (or its checksum failed) before its header ended.
    const auto& error = described.error().error;
    return refuse(input_failure_kind(path, error),
                  "Failed to extract .cry from ZIP: " + error.message());
  }
  if (!described) {
    const auto& error = described.error().error;
    return refuse(error.is_out_of_memory()                     ? kind::out_of_memory
                  : error.kind() == tavrin_core::ErrorKind::Io ? kind::cannot_read
                                                               : kind::not_a_document,
                  "Failed to parse .cry file: " + error.message());
  }
  auto& d = *described;
  // A document this program cannot decrypt is refused before a password is asked.
  if (!d.doc.cipher) {
    return refuse(kind::unsupported, "Unsupported cipher algorithm: " + d.doc.cipher_algo);
  }
  // A header without a key derivation section passes and leaves `kdf_algo` absent. Only a section
  // whose algorithm was not recognised is refused.
  if (d.doc.pbkdf && !d.doc.pbkdf->kdf) {
    return refuse(kind::unsupported, "Unsupported KDF algorithm: " + d.doc.pbkdf->algorithm);
  }
  FileInfoResponse r;
  // A body cut short is known before the password: it is described, and said.
  if (d.missing_part) {
    r.failure = std::string(kind::incomplete);
    // The missing part is counted from zero and shown from one: with `missing_part` 2 and
    // `chunk_count` 5 the text reads "The body ends before part 3 of 5".
    r.failure_message = "The body ends before part " + std::to_string(*d.missing_part + 1) +
                        " of " + std::to_string(d.chunk_count);
  }
  r.version = std::move(d.doc.version);
  r.cipher_algo = std::move(d.doc.cipher_algo);
  r.encryption_mode = std::move(d.doc.encryption_mode);
  if (d.doc.pbkdf) r.kdf_algo = std::move(d.doc.pbkdf->algorithm);
  // Both name checks read `file_name`, so they must stay ahead of the line that moves it into the
  // response. After the move the string's content is unspecified.
  r.output_name = tavrin_core::utils::recorded_output_name(d.doc.file_name);
  r.name_refusal = name_refusal_of(d.doc.file_name);
  r.file_name = std::move(d.doc.file_name);
  r.is_streaming = d.doc.streaming_mode.value_or(false);
  // The count is passed on only when the header carries chunk tags; otherwise the field stays
  // absent instead of showing a number the header does not back.
  if (d.doc.chunk_tags) r.chunk_count = d.chunk_count;
  // The card shows the ciphertext's size as the command line does; the
  // header's estimate only when the content cannot be decoded.
  r.encrypted_size = d.size_bytes.value_or(d.estimated_size);
  r.supports_certificate = d.certificate_exact;
  return r;
}

DecryptionResponse decrypt_document(const std::string& file_path, const SecretBytes& password,
                                    const std::optional<std::string>& output_path,
                                    const Watch& watch) {
  if (!path_is_usable(file_path)) {
    return failure(kind::cannot_read, key_file_not_found, "File not found");
  }
  const fs::path path(file_path);
  // A ZIP input's entry is read in place, decompressed as decryption goes.
  auto input = open_document(path, watch.cancel);
  // A stop during opening also surfaces as an open error, so the flag is asked first. Otherwise a
  // cancelled archive could be reported as unreadable or damaged.
  if (!input && stopped(watch)) return cancelled({});
  if (!input) {
    return failure_from(input_failure_kind(path, input.error().error), input.error().error);
  }

  // A name the user chose in Save to… is written as chosen (a regular file
  // there is replaced); otherwise the first free numbered name is taken.
  doc_ns::FileSink sink(
      [&](const TavrinDoc& doc) -> std::expected<fs::path, doc_ns::SinkError> {
        // The recorded name matters only when the user chose no path, so a document with a refused
        // name can still be decrypted to a chosen one. The lambda runs once the header is known
        // and holds references to this function's arguments, which stay alive through the decrypt
        // call below.
        if (!output_path && !tavrin_core::utils::recorded_output_name(doc.file_name)) {
          return std::unexpected(doc_ns::SinkError{
              doc_ns::Reason::NameRefused,
              TavrinError::io(
                  "the recorded file name is hidden, names no file, or holds characters that "
                  "disguise it")});
        }
        return output_base_path(file_path, doc.file_name, output_path);
      },
      output_path ? doc_ns::Publish::Replace : doc_ns::Publish::Numbered);
  // Hands out a fresh SecretBytes copy whenever the core asks and leaves the caller's password
  // unchanged. The password is captured by reference, so it has to live until decryption returns.
  doc_ns::Request request{[&password] { return SecretBytes(password.begin(), password.end()); }};
  // Makes certificate mode a refusal, which answer() words as not supported in the GUI.
  request.refuse_certificate = true;
  const auto outcome = doc_ns::decrypt(*input, request, sink, observe(watch));
  if (!outcome) return answer(outcome.error());
  DecryptionResponse ok;
  ok.success = true;
  // The path is taken from the outcome, not from the sink's proposal, since numbering may have
  // picked a different name when the first was taken.
  ok.output_path = outcome->output.native();
  ok.file_name = outcome->file_name;
  ok.output_identity = outcome->output_identity;
  return ok;
}

}  // namespace

// Memory that runs out anywhere in the work (a key, a cipher's context, a
// part's buffer) ends the command with an answer that says so; what the work
// held, its pending output included, is released on the way here.
std::expected<FileInfoResponse, InfoFailure> get_file_info(const std::string& file_path) {
  // Only std::bad_alloc is turned into an answer here; another exception would pass on to the
  // caller. Exhausted memory that the core reports as an error value is handled inside
  // describe_file.
  try {
    return describe_file(file_path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(InfoFailure{std::string(out_of_memory_text),
                                       std::string(kind::out_of_memory), std::nullopt});
  }
}

DecryptionResponse decrypt_file(const std::string& file_path, const SecretBytes& password,
                                const std::optional<std::string>& output_path, const Watch& watch) {
  try {
    return decrypt_document(file_path, password, output_path, watch);
  } catch (const std::bad_alloc&) {
    // The answer carries no file name, because the exception does not tell how far the work got.
    // When the core returns exhausted memory as a failure instead, answer() keeps the name.
    return out_of_memory();
  }
}

}  // namespace velmoran_access_lib::gui::commands
