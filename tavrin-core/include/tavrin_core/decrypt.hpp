// Decrypting a document, the one operation both faces call: the header read
// and checked, the password asked for only then, the key derived, the
// ciphertext opened in the layout its content calls for, and the plaintext
// handed to a sink (a pending output file, a stream, or nothing at all when
// only checking). The answer names the stage that failed and a kind a face
// can put in its own words; each face keeps its wording and output naming.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavrin_core/document.hpp"
#include "tavrin_core/models/tavrin_doc.hpp"
#include "tavrin_core/utils/bytes.hpp"
#include "tavrin_core/utils/errors.hpp"
#include "tavrin_core/utils/files.hpp"

namespace tavrin_core::document {

// Where a decryption stopped.
enum class Stage {
  Header,    // reading and checking the header
  Output,    // choosing and checking where the plaintext goes
  Password,  // asking for the password
  Key,       // deriving the key
  Decrypt,   // opening the ciphertext and writing the plaintext
  Publish,   // flushing the output and giving it its name
};

// What went wrong, in terms a face can word for its users.
enum class FailureKind {
  PasswordOrFirstPart,   // the password is wrong, or the first part is damaged
  LaterPartDamaged,      // a part after the first does not open (`part` says which)
  IncompleteBody,        // the body ends before its last listed part
  NotADocument,          // no readable header, or one that lacks what decrypting needs
  UnsupportedAlgorithm,  // a cipher or key derivation this program does not know
  CertificateMode,       // the document is sealed for a certificate, not a password
  CannotRead,            // the document or the password could not be read
  CannotWrite,           // the output could not be chosen, written or named
  Cancelled,             // the observer's cancel flag was raised
};

// The precise cause behind a kind, for faces whose messages tell them apart.
enum class Reason {
  Unreadable,         // a read failed (the document, its body, the password)
  BadHeader,          // the header is not a document's (JSON, format, size)
  Certificate,        // certificate mode where the request refuses it
  MissingSalt,        // no `salt`
  InvalidSalt,        // `salt` is not Base64
  MissingKdf,         // no `pbkdf` section
  UnsupportedKdf,     // `pbkdf.algorithm` names no known function
  Derivation,         // the key derivation failed
  ContentNotBase64,   // `content` is not Base64
  NoHeaderEnd,        // the body's header does not end
  MissingChunkTags,   // chunked content without `chunkTags`
  MissingChunkSize,   // chunked content without `chunkSize`
  UnsupportedCipher,  // `cipherAlgo` names no known cipher
  NotOpened,          // the ciphertext does not open (authentication, tag or nonce)
  NameRefused,        // the sink's chooser refused the name
  NoFileName,         // the output path names no file ("dir/", "..")
  OutputExists,       // the output's name is taken and may not be replaced
  OutputIsLink,       // a symbolic link is at the output's name
  OutputNotRegular,   // something other than a regular file is at the output's name
  NoFreeName,         // every numbered name is taken
  WriteFailed,        // creating, writing or flushing the output failed
  Stopped,            // cancelled
};

struct Failure {
  Stage stage;
  FailureKind kind;
  Reason reason;
  TavrinError error;     // the underlying error (Io text, or the kind the core met)
  std::size_t part = 0;  // LaterPartDamaged: the index of the part that does not open
  // Once the header was read: the recorded file name, and the algorithms as
  // named and as known.
  std::string file_name;
  std::string cipher_name;
  std::optional<Cipher> cipher;
  std::string kdf_name;
  std::optional<Kdf> kdf;
};

struct Success {
  std::filesystem::path output;  // where the plaintext was published (empty for other sinks)
  std::uint64_t plaintext_bytes = 0;
  std::string file_name;  // as recorded in the header
  // The published file itself (file sinks): tells it from whatever is later put at `output`.
  std::optional<utils::FileIdentity> output_identity;
};

using Outcome = std::expected<Success, Failure>;

// The layout and size of the ciphertext about to be opened.
struct Plan {
  Layout layout = Layout::Whole;
  // The ciphertext's size; for a body read from a stream, which tells its
  // length only at its end, the parts listed at full size (`size_known` false).
  std::uint64_t encrypted_bytes = 0;
  bool size_known = true;
};

// What a caller may watch and stop while a document is decrypted. Every
// callback runs on the decrypting thread.
struct Observer {
  // The header has been read and the output chosen (`output` empty for sinks without a path).
  std::function<void(const TavrinDoc&, const std::filesystem::path& output)> ready;
  // The key is about to be derived; then it has been.
  std::function<void()> deriving;
  std::function<void()> derived;
  // The ciphertext is about to be opened.
  std::function<void(const Plan&)> decrypting;
  // After each part written to the sink (the whole content is one): bytes done and total.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // Every part is verified and written; `plaintext_bytes` in all.
  std::function<void(std::uint64_t plaintext_bytes)> decrypted;
  // The output is complete on disk and has no name yet; then it has its name.
  std::function<void()> flushed;
  std::function<void()> published;
  // Looked at between stages, before each body part and right before the
  // output gets its name; once true the decryption ends as Cancelled and
  // nothing is published. A cancel after the name is given changes nothing.
  const std::atomic<bool>* cancel = nullptr;

  [[nodiscard]] bool cancelled() const {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
  }
};

// Why a sink could not take the plaintext.
struct SinkError {
  Reason reason;
  TavrinError error;
};

// Where the plaintext goes. Parts arrive in order and only once verified.
class Sink {
 public:
  virtual ~Sink() = default;
  // The header is read and no password asked yet: choose and check the place.
  virtual std::expected<void, SinkError> prepare(const TavrinDoc& doc) = 0;
  // Right before the first part.
  virtual std::expected<void, SinkError> start() = 0;
  virtual std::expected<void, SinkError> write(utils::ByteView plaintext) = 0;
  // Every part is written: make the plaintext available (for a file, flush it
  // and give it its name unless the observer cancels first).
  virtual std::expected<void, SinkError> commit(const Observer& observer) = 0;
  // The decryption failed: drop what was written (a file sink leaves nothing).
  virtual void abandon() {}
  // The path the plaintext has or will have, if any.
  [[nodiscard]] virtual std::filesystem::path output() const { return {}; }
  // The file the plaintext was written to, if any.
  [[nodiscard]] virtual std::optional<utils::FileIdentity> output_identity() const { return {}; }
  [[nodiscard]] std::uint64_t written() const { return written_; }

 protected:
  std::uint64_t written_ = 0;
};

// What to do when the output's name is taken.
enum class Publish {
  NoReplace,  // refuse
  Numbered,   // take the first free of "name-1.ext" … "name-999.ext"
  Replace,    // replace a regular file (permissions kept, special bits dropped)
};

// The name and its numbered alternatives 1 to 999 in the same folder:
// "report.pdf" -> "report-1.pdf", "notes" -> "notes-1"; a stem that is empty
// or not UTF-8 becomes "file".
std::vector<std::filesystem::path> numbered_candidates(const std::filesystem::path& base);

// A pending file beside the output, published under its name when complete.
// The output's folder is opened once, when the name is chosen (before the
// password is asked for); everything after that, the checks of the name, the
// pending file and its publication, goes through that handle, so a folder
// moved or swapped for a link meanwhile does not redirect the output.
class FileSink final : public Sink {
 public:
  // Names the output once the header is known; may refuse (Reason::NameRefused).
  using Chooser = std::function<std::expected<std::filesystem::path, SinkError>(const TavrinDoc&)>;
  FileSink(Chooser choose, Publish rule) : choose_(std::move(choose)), rule_(rule) {}

  std::expected<void, SinkError> prepare(const TavrinDoc& doc) override;
  std::expected<void, SinkError> start() override;
  std::expected<void, SinkError> write(utils::ByteView plaintext) override;
  std::expected<void, SinkError> commit(const Observer& observer) override;
  void abandon() override { pending_.reset(); }
  // The output's path: as chosen, or, when that folder's path no longer
  // leads to the folder in use, the path at which the folder is found now.
  [[nodiscard]] std::filesystem::path output() const override;
  [[nodiscard]] std::optional<utils::FileIdentity> output_identity() const override {
    return pending_ ? pending_->identity() : std::nullopt;
  }

 private:
  Chooser choose_;
  Publish rule_;
  std::vector<std::filesystem::path> candidates_;  // the output, then its alternatives
  std::size_t chosen_ = 0;
  utils::UniqueFd folder_;  // the output's folder, as it was when the name was chosen
  std::optional<utils::PendingFile> pending_;
};

// Writes each part to an open descriptor (standard output, a pipe) as it
// comes; the descriptor stays the caller's.
class StreamSink final : public Sink {
 public:
  explicit StreamSink(int fd) : fd_(fd) {}
  std::expected<void, SinkError> prepare(const TavrinDoc&) override { return {}; }
  std::expected<void, SinkError> start() override { return {}; }
  std::expected<void, SinkError> write(utils::ByteView plaintext) override;
  std::expected<void, SinkError> commit(const Observer&) override { return {}; }

 private:
  int fd_;
};

// Takes every part and keeps none: checks a document without writing it.
class DiscardSink final : public Sink {
 public:
  std::expected<void, SinkError> prepare(const TavrinDoc&) override { return {}; }
  std::expected<void, SinkError> start() override { return {}; }
  std::expected<void, SinkError> write(utils::ByteView plaintext) override {
    written_ += plaintext.size();
    return {};
  }
  std::expected<void, SinkError> commit(const Observer&) override { return {}; }
};

// The password, asked for once the header is read and checked. A face that
// cannot get one returns the error (Stage::Password, CannotRead).
using PasswordSource = std::function<std::expected<utils::SecretBytes, TavrinError>()>;

struct Request {
  PasswordSource password;
  // The window decrypts password documents only.
  bool refuse_certificate = false;
};

// Decrypts the document into `sink`, reading its source on from where
// describing it left off (the header is read once). On failure the sink is
// abandoned before this returns: nothing of the plaintext is left. The
// overloads read the document open as `fd` from its start (the descriptor is
// not kept), or the one at `cry_path`.
Outcome decrypt(Document& document, const Request& request, Sink& sink,
                const Observer& observer = {});
Outcome decrypt(int fd, const Request& request, Sink& sink, const Observer& observer = {});
Outcome decrypt(const std::filesystem::path& cry_path, const Request& request, Sink& sink,
                const Observer& observer = {});

}  // namespace tavrin_core::document
