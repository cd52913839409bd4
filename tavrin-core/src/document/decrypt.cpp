/*
 * Decrypts one document into a sink and returns either what was written or a Failure holding the
 * stage, kind and reason. The overloads for a path and a descriptor lead to the one taking a
 * Document, which reads the header and hands over to decrypt_document for the steps from checks to
 * publishing. A sink is driven in the order prepare, start, write, commit, and a failure after the
 * header has parsed ends in abandon. FileSink carries state between those calls: prepare opens the
 * folder and settles the candidate names, start creates a pending file there, and commit gives
 * that file its name. The header is checked before the password is asked for, and the key is
 * derived before the sink starts.
 */
#include "tavrin_core/decrypt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "document/steps.hpp"
#include "platform/platform.hpp"
#include "tavrin_core/utils/base64.hpp"
#include "tavrin_core/utils/utf8.hpp"
#include "utils/fd.hpp"

namespace tavrin_core::document {

namespace fs = std::filesystem;

namespace {

// Highest suffix tried, as in "report-999.txt"; with the unnumbered name that makes 1000
// candidates.
constexpr int max_numbered_alternatives = 999;

// The trailing fields stay empty here: decrypt() fills in the file, cipher and KDF details when a
// failure comes back to it, so the single steps need not know them.
std::unexpected<Failure> fail(Stage stage, FailureKind kind, Reason reason, TavrinError error,
                              std::size_t part = 0) {
  return std::unexpected(Failure{stage, kind, reason, std::move(error), part, {}, {}, {}, {}, {}});
}

std::unexpected<Failure> cancelled(Stage stage) {
  return fail(stage, FailureKind::Cancelled, Reason::Stopped, models::streaming::cancelled_error());
}

std::unexpected<SinkError> sink_error(Reason reason, TavrinError error) {
  return std::unexpected(SinkError{reason, std::move(error)});
}

std::unexpected<Failure> sink_failure(Stage stage, SinkError error) {
  // A stop request reaches this point as an ordinary sink error, and only its reason tells it from
  // a failed write.
  const FailureKind kind =
      error.reason == Reason::Stopped ? FailureKind::Cancelled : FailureKind::CannotWrite;
  return fail(stage, kind, error.reason, std::move(error.error));
}

// A key failure found before or during the derivation.
std::unexpected<Failure> key_failure(Stage stage, KeyError error) {
  // Missing or malformed fields mean the input is no valid document; a KDF that is named but not
  // recognised is kept apart as an unsupported algorithm.
  switch (error.failure) {
    case KeyFailure::MissingSalt:
      return fail(stage, FailureKind::NotADocument, Reason::MissingSalt, error.error);
    case KeyFailure::InvalidSalt:
      return fail(stage, FailureKind::NotADocument, Reason::InvalidSalt, error.error);
    case KeyFailure::MissingKdf:
      return fail(stage, FailureKind::NotADocument, Reason::MissingKdf, error.error);
    case KeyFailure::UnsupportedKdf:
      return fail(stage, FailureKind::UnsupportedAlgorithm, Reason::UnsupportedKdf, error.error);
    case KeyFailure::Derivation:
      return fail(stage, FailureKind::NotADocument, Reason::Derivation, error.error);
  }
  std::abort();  // every value is handled above
}

// A ciphertext that did not open, whole or as chunks held in memory. Which
// chunk failed is not known there, so it counts as the first.
std::unexpected<Failure> content_failure(TavrinError error) {
  // A wrong key and altered ciphertext fail authentication in the same way, so the kind has to
  // name both possibilities.
  const FailureKind kind = error.kind() == ErrorKind::InvalidPassword
                               ? FailureKind::PasswordOrFirstPart
                               : FailureKind::NotADocument;
  return fail(Stage::Decrypt, kind, Reason::NotOpened, std::move(error));
}

// A body part that did not open: `part` chunks had gone to the sink before
// it, and the body held `held` bytes of it (a whole part when its read failed). A part the body
// does not (fully) hold although later ones are listed means the body was cut short.
std::unexpected<Failure> body_failure(TavrinError error, std::size_t part, std::uint64_t held,
                                      std::size_t parts_listed) {
  // An archive entry whose checksum fails at its end: the part being read is damaged.
  if (zip::is_checksum_mismatch(error)) {
    return fail(Stage::Decrypt,
                part == 0 ? FailureKind::PasswordOrFirstPart : FailureKind::LaterPartDamaged,
                Reason::NotOpened, std::move(error), part);
  }
  // The source itself failed, which says nothing about the password or the content.
  if (error.kind() == ErrorKind::Io) {
    return fail(Stage::Decrypt, FailureKind::CannotRead, Reason::Unreadable, std::move(error));
  }
  // From here on only failed decryption of a part is left; other errors mean the document's
  // structure did not hold up.
  if (error.kind() != ErrorKind::DecryptContent) {
    return fail(Stage::Decrypt, FailureKind::NotADocument, Reason::NotOpened, std::move(error));
  }
  constexpr std::uint64_t full = models::streaming::chunk_size_bytes;
  // The last listed part may be shorter than a full one, the earlier ones may not. With 3 parts
  // listed, part 1 holding 10 bytes is cut short (2 < 3), while part 2 holding 10 bytes is not and
  // counts as damaged. A later part holding nothing is cut short even when it is the last.
  const bool cut_short = (held == 0 && part > 0) || (part + 1 < parts_listed && held < full);
  if (cut_short) {
    return fail(Stage::Decrypt, FailureKind::IncompleteBody, Reason::NotOpened, std::move(error),
                part);
  }
  // No part has opened with this key yet, so a wrong password cannot be ruled out.
  if (part == 0) {
    return fail(Stage::Decrypt, FailureKind::PasswordOrFirstPart, Reason::NotOpened,
                std::move(error));
  }
  // Earlier parts opened with the same key, so the password is right and the damage lies in this
  // part.
  return fail(Stage::Decrypt, FailureKind::LaterPartDamaged, Reason::NotOpened, std::move(error),
              part);
}

// What the header must hold before a password is worth asking for, and the
// ciphertext it leads to.
struct Ciphertext {
  Cipher cipher = Cipher::Aes256Gcm;
  Layout layout = Layout::Whole;
  // Decoded from the header; empty for the body layout.
  utils::Bytes content;
  io::Source* body = nullptr;  // the document's, for the body layout
  // Empty when the source cannot tell its length before it ends.
  std::optional<std::uint64_t> body_bytes;

  // The last field of the plan tells whether the size is exact or only an estimate.
  [[nodiscard]] Plan plan(const TavrinDoc& doc) const {
    if (!body) return {layout, static_cast<std::uint64_t>(content.size()), true};
    if (body_bytes) return {layout, *body_bytes, true};
    // A stream's length is known once it ends: until then, the parts listed at full size.
    const std::size_t parts = doc.chunk_tags ? doc.chunk_tags->size() : 0;
    // With 3 parts listed this gives three full chunks, though the last part may turn out shorter.
    // The multiplication is done in 64 bits.
    return {layout, parts * std::uint64_t{models::streaming::chunk_size_bytes}, false};
  }
};

// The order of the checks decides which reason a document with several faults gets: salt and KDF,
// content encoding, chunk fields, cipher, then the body.
std::expected<Ciphertext, Failure> check_header(const models::Header& header, Document& document) {
  const TavrinDoc& doc = header.doc;
  constexpr Stage stage = Stage::Header;
  if (auto problem = check_key_config(doc)) return key_failure(stage, std::move(*problem));
  auto content = utils::base64::decode(doc.content);
  if (!content) {
    return fail(stage, FailureKind::NotADocument, Reason::ContentNotBase64,
                TavrinError(ErrorKind::Base64Decoding));
  }
  Ciphertext text;
  // The layout needs the decoded size, so it is worked out before the next line moves the bytes
  // away.
  text.layout = layout_by_content(doc, content->size());
  text.content = std::move(*content);
  const TavrinError format(ErrorKind::InvalidEncryptedFileFormat);
  // decrypt_content needs both chunk fields too, but by then the password has been asked for and
  // the two cases would share one error.
  if (text.layout == Layout::ChunkedContent && !doc.chunk_tags) {
    return fail(stage, FailureKind::NotADocument, Reason::MissingChunkTags, format);
  }
  if (text.layout == Layout::ChunkedContent && !doc.chunk_size) {
    return fail(stage, FailureKind::NotADocument, Reason::MissingChunkSize, format);
  }
  if (!doc.cipher) {
    return fail(stage, FailureKind::UnsupportedAlgorithm, Reason::UnsupportedCipher,
                TavrinError(ErrorKind::UnsupportedCipherAlgorithm));
  }
  text.cipher = *doc.cipher;
  // The other layouts carry their ciphertext in the header; what follows concerns only a body
  // behind it.
  if (text.layout != Layout::Body) return text;
  // Without a recorded end the header took up the whole input, so there is no place where a body
  // could start.
  if (!header.end) return fail(stage, FailureKind::NotADocument, Reason::NoHeaderEnd, format);
  // Counting a stream's length reads it to its end, and those bytes cannot be read a second time.
  if (document.body_consumed()) {
    return fail(stage, FailureKind::CannotRead, Reason::Unreadable,
                TavrinError::io("the body was read already"));
  }
  // Passing false asks only for a length that is already known: counting would use up the stream
  // that is about to be decrypted.
  const auto size = document.body_size(false);
  if (!size) return fail(stage, FailureKind::CannotRead, Reason::Unreadable, size.error());
  // A body cut short is known from its size when the source knows it: it is
  // refused before the password, as decrypting would refuse it at the part
  // that is missing. A stream's is found when it ends.
  if (*size) {
    if (const auto missing =
            first_missing_part(**size, doc.chunk_tags ? doc.chunk_tags->size() : 0)) {
      return fail(Stage::Decrypt, FailureKind::IncompleteBody, Reason::NotOpened,
                  TavrinError(ErrorKind::DecryptContent), *missing);
    }
  }
  // Borrowed, not owned: the document has to outlive this value.
  text.body = &document.body();
  text.body_bytes = *size;
  return text;
}

// The ciphertext opened into the sink, part by part.
Outcome open_into(const Ciphertext& text, const TavrinDoc& doc, utils::ByteView key, Sink& sink,
                  const Observer& observer) {
  // Content from the header is decrypted in memory as a whole and reaches the sink in one write,
  // so nothing is written unless all of it opened.
  if (!text.body) {
    const auto plaintext = decrypt_content(text.cipher, text.layout, text.content, key, doc);
    if (!plaintext) return content_failure(plaintext.error());
    if (auto written = sink.write(*plaintext); !written) {
      return sink_failure(Stage::Decrypt, std::move(written).error());
    }
    if (observer.progress) observer.progress(text.content.size(), text.content.size());
    // Only marks success; decrypt_document builds the result the caller sees.
    return Success{{}, 0, {}, {}};
  }
  std::size_t parts = 0;
  // The streaming callback can pass back only a TavrinError, so the sink's full error, with its
  // reason, is kept here.
  std::optional<SinkError> refused;
  const models::streaming::Sink to_sink = [&](utils::ByteView plaintext) -> Result<void> {
    if (auto written = sink.write(plaintext); !written) {
      refused = std::move(written).error();
      return std::unexpected(refused->error);
    }
    // Counted after the sink took the part, so when a part fails to open this is its zero-based
    // index.
    ++parts;
    return {};
  };
  models::streaming::Observer watch;
  watch.cancel = observer.cancel;
  watch.progress = observer.progress;
  std::uint64_t held = 0;
  auto done = models::streaming::decrypt_body(*text.body, doc, key, to_sink, watch, &held);
  if (done) return Success{{}, 0, {}, {}};
  // The order matters: a sink's refusal and a stop request also end decrypt_body with an error,
  // and without these two tests body_failure would put them down to the document.
  if (refused) return sink_failure(Stage::Decrypt, std::move(*refused));
  if (observer.cancelled()) return cancelled(Stage::Decrypt);
  return body_failure(std::move(done).error(), parts, held,
                      doc.chunk_tags ? doc.chunk_tags->size() : 0);
}

// Runs the steps in order of what they demand of the user: refusals that need no password come
// first, then the password and the key derivation, then output. The stop request is looked at
// again between steps, since an observer callback or a long step may have given time for one.
Outcome decrypt_document(const models::Header& header, Document& document, const Request& request,
                         Sink& sink, const Observer& observer) {
  const TavrinDoc& doc = header.doc;
  if (request.refuse_certificate && is_certificate_document(doc)) {
    return fail(Stage::Header, FailureKind::CertificateMode, Reason::Certificate,
                TavrinError(ErrorKind::InvalidEncryptedFileFormat));
  }
  if (observer.cancelled()) return cancelled(Stage::Header);
  // Comes before the password, so an output name that cannot be used is reported before anything
  // is asked. It also settles the name that ready() is given.
  if (auto prepared = sink.prepare(doc); !prepared) {
    return sink_failure(Stage::Output, std::move(prepared).error());
  }
  if (observer.ready) observer.ready(doc, sink.output());
  const auto text = check_header(header, document);
  if (!text) return std::unexpected(text.error());

  auto password = request.password();
  if (!password) {
    return fail(Stage::Password, FailureKind::CannotRead, Reason::Unreadable, password.error());
  }
  if (observer.deriving) observer.deriving();
  // derive_key takes no cancel flag, so a stop request made meanwhile takes effect only at the
  // check after it.
  const auto key = derive_key(doc, *password);
  if (!key) return key_failure(Stage::Key, key.error());
  if (observer.derived) observer.derived();
  if (observer.cancelled()) return cancelled(Stage::Key);

  if (observer.decrypting) observer.decrypting(text->plan(doc));
  if (observer.cancelled()) return cancelled(Stage::Decrypt);
  // Left until the key exists: a FileSink creates its pending file here, so earlier failures leave
  // none to clean up.
  if (auto started = sink.start(); !started) {
    return sink_failure(Stage::Decrypt, std::move(started).error());
  }
  if (auto opened = open_into(*text, doc, *key, sink, observer); !opened) return opened;
  if (observer.decrypted) observer.decrypted(sink.written());
  // Last look before publishing; commit gets the observer as well and checks again on its own.
  if (observer.cancelled()) return cancelled(Stage::Decrypt);
  if (auto committed = sink.commit(observer); !committed) {
    return sink_failure(Stage::Publish, std::move(committed).error());
  }
  // Asked only after commit, because a numbered FileSink may have ended up with a later name than
  // the one passed to ready().
  return Success{sink.output(), sink.written(), doc.file_name, sink.output_identity()};
}

}  // namespace

Outcome decrypt(Document& document, const Request& request, Sink& sink, const Observer& observer) {
  auto header = document.header();
  // A read error is told apart from a header that was read but did not parse, as only the latter
  // says something about the document.
  if (!header && header.error().kind() == ErrorKind::Io) {
    return fail(Stage::Header, FailureKind::CannotRead, Reason::Unreadable, header.error());
  }
  if (!header) {
    return fail(Stage::Header, FailureKind::NotADocument, Reason::BadHeader, header.error());
  }
  const TavrinDoc& doc = (*header)->doc;
  auto outcome = decrypt_document(**header, document, request, sink, observer);
  if (!outcome) {
    // Also reached when prepare or start failed or never ran, so a sink has to accept abandon in
    // any of these states. An unreadable header returns earlier and leaves the sink untouched.
    sink.abandon();
    outcome.error().file_name = doc.file_name;
    outcome.error().cipher_name = doc.cipher_algo;
    outcome.error().cipher = doc.cipher;
    if (doc.pbkdf) {
      outcome.error().kdf_name = doc.pbkdf->algorithm;
      outcome.error().kdf = doc.pbkdf->kdf;
    }
  }
  return outcome;
}

// Works on a duplicate of fd, so the caller keeps its own descriptor and closes it.
Outcome decrypt(int fd, const Request& request, Sink& sink, const Observer& observer) {
  auto document = document_of(fd);
  if (!document) {
    return fail(Stage::Header, FailureKind::CannotRead, Reason::Unreadable, document.error());
  }
  return decrypt(*document, request, sink, observer);
}

Outcome decrypt(const fs::path& cry_path, const Request& request, Sink& sink,
                const Observer& observer) {
  // Stays open until the call below has returned, since only its raw descriptor is passed on.
  const auto file = utils::open_regular_file(cry_path);
  if (!file) return fail(Stage::Header, FailureKind::CannotRead, Reason::Unreadable, file.error());
  return decrypt(file->get(), request, sink, observer);
}

// ---- sinks ----

std::vector<fs::path> numbered_candidates(const fs::path& base) {
  fs::path dir = base.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = base.filename().native();
  std::string stem = name;
  std::optional<std::string> ext;
  // Splitting ".." at its last dot would give the stem "." and an empty extension.
  if (name != "..") {
    const auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension: ".profile" becomes ".profile-1".
    // Otherwise the last dot counts, so "a.tar.gz" becomes "a.tar-1.gz".
    if (dot != std::string::npos && dot != 0) {
      stem = name.substr(0, dot);
      ext = name.substr(dot + 1);
    }
  }
  // The base keeps its own bytes as the first candidate; only the numbered names fall back to
  // "file", as in "file-1.txt".
  if (stem.empty() || !utils::is_valid_utf8(stem)) stem = "file";
  if (ext && !utils::is_valid_utf8(*ext)) ext.reset();

  std::vector<fs::path> candidates;
  candidates.reserve(max_numbered_alternatives + 1);
  candidates.push_back(base);
  for (int n = 1; n <= max_numbered_alternatives; ++n) {
    std::string alternative = stem + "-" + std::to_string(n);
    // An extension that is present but empty keeps its dot: "name." becomes "name-1.".
    if (ext) alternative += "." + *ext;
    candidates.push_back(dir / alternative);
  }
  return candidates;
}

namespace {

// What is at `name` in the folder open as `folder`, without following a
// link; nullopt when nothing is. An empty name ("dir/") is the folder itself.
std::optional<mode_t> entry_type(int folder, const std::string& name) {
  struct stat info {};
  const char* entry = name.empty() ? "." : name.c_str();
  if (::fstatat(folder, entry, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  // Only the type bits are kept, so callers can compare with S_IFREG or S_IFLNK directly.
  return info.st_mode & S_IFMT;
}

std::string last_component(const fs::path& path) {
  return path.filename().string();
}

// A bare "a.txt" has an empty parent, which open() would not accept as the current folder.
fs::path folder_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

// Settles folder and name without creating anything. The look at existing entries gives an early
// refusal only; a name can still be taken later, which commit deals with.
std::expected<void, SinkError> FileSink::prepare(const TavrinDoc& doc) {
  auto path = choose_(doc);
  if (!path) return std::unexpected(std::move(path).error());
  candidates_ = {*path};
  chosen_ = 0;
  // The folder's path is followed here, as the user gave it; from now on
  // the folder is only reached through this handle.
  folder_ = utils::UniqueFd(::open(folder_of(*path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_.valid()) return sink_error(Reason::WriteFailed, TavrinError::from_errno(errno));
  const auto existing = entry_type(folder_.get(), last_component(*path));
  switch (rule_) {
    case Publish::NoReplace:
      // An empty optional equals no file type, so a free name passes both this test and the next.
      if (existing == S_IFLNK)
        return sink_error(Reason::OutputIsLink, TavrinError::io("is a symbolic link"));
      if (existing) return sink_error(Reason::OutputExists, TavrinError::io("already exists"));
      break;
    case Publish::Replace:
      if (existing == S_IFLNK)
        return sink_error(Reason::OutputIsLink, TavrinError::io("is a symbolic link"));
      if (existing && existing != S_IFREG) {
        return sink_error(Reason::OutputNotRegular, TavrinError::io("not a regular file"));
      }
      break;
    case Publish::Numbered:
      candidates_ = numbered_candidates(*path);
      // Links are not followed, so even a dangling one counts as a taken name.
      while (chosen_ < candidates_.size() &&
             entry_type(folder_.get(), last_component(candidates_[chosen_]))) {
        ++chosen_;
      }
      if (chosen_ == candidates_.size()) {
        return sink_error(Reason::NoFreeName,
                          TavrinError::io("Too many existing files with same name"));
      }
      break;
  }
  // Tested on the chosen candidate, not on the path given: under the numbered rule "dir/" has
  // become "dir/file-1" by now and does name a file.
  const std::string last = last_component(candidates_[chosen_]);
  if (last.empty() || last == "." || last == "..") {
    return sink_error(Reason::NoFileName, TavrinError::io("names no file"));
  }
  return {};
}

// Tells where the output really is, even if the folder was renamed after prepare opened it. When
// the path given still leads to the held folder, it is returned as it stands; otherwise the
// folder's present path is looked up from the handle, with the given path as fallback.
fs::path FileSink::output() const {
  if (chosen_ >= candidates_.size()) return {};
  const fs::path& named = candidates_[chosen_];
  struct stat held {};
  struct stat now {};
  if (!folder_.valid() || ::fstat(folder_.get(), &held) != 0) return named;
  // Device and inode number together identify a folder, whatever path leads to it.
  if (::stat(folder_of(named).c_str(), &now) == 0 && now.st_dev == held.st_dev &&
      now.st_ino == held.st_ino) {
    return named;
  }
  const std::string moved = platform::folder_path(folder_.get());
  return moved.empty() ? named : fs::path(moved) / named.filename();
}

// Needs the folder opened by prepare; the pending file is created in the same folder it will be
// published in.
std::expected<void, SinkError> FileSink::start() {
  auto pending = utils::PendingFile::create_at(folder_.get());
  if (!pending) return sink_error(Reason::WriteFailed, std::move(pending).error());
  pending_.emplace(std::move(*pending));
  return {};
}

// Needs start to have run, as pending_ is used without a test. The count grows only after a write
// that succeeded.
std::expected<void, SinkError> FileSink::write(utils::ByteView plaintext) {
  if (auto written = pending_->write(plaintext); !written) {
    return sink_error(Reason::WriteFailed, std::move(written).error());
  }
  written_ += plaintext.size();
  return {};
}

// A stop request seen right before the name is given wins: nothing is
// published. A name taken meanwhile is never replaced unless the rule says so.
std::expected<void, SinkError> FileSink::commit(const Observer& observer) {
  // Flushing comes before naming, so a late write error shows up while nothing has been published.
  if (auto flushed = pending_->finish(); !flushed) {
    return sink_error(Reason::WriteFailed, std::move(flushed).error());
  }
  if (observer.flushed) observer.flushed();
  // Turns a publishing error into a reason. The errors are matched by their text, so these strings
  // must stay equal to those the pending file reports.
  const auto refused = [&](TavrinError error) {
    if (observer.cancelled()) return sink_error(Reason::Stopped, std::move(error));
    if (error == TavrinError::io("is a symbolic link")) {
      return sink_error(Reason::OutputIsLink, std::move(error));
    }
    if (error == TavrinError::io("not a regular file")) {
      return sink_error(Reason::OutputNotRegular, std::move(error));
    }
    return sink_error(Reason::WriteFailed, std::move(error));
  };
  if (rule_ == Publish::Replace) {
    auto replaced =
        pending_->publish_replacing(last_component(candidates_[chosen_]), observer.cancel);
    if (!replaced) return refused(std::move(replaced).error());
    if (observer.published) observer.published();
    return {};
  }
  // Numbered may go on to the last candidate, while NoReplace gets one try. With chosen_ at 2,
  // Numbered tries indexes 2 to 999 and NoReplace only 2.
  const std::size_t end = rule_ == Publish::Numbered ? candidates_.size() : chosen_ + 1;
  for (std::size_t i = chosen_; i < end; ++i) {
    if (observer.cancelled()) return refused(models::streaming::cancelled_error());
    auto linked =
        pending_->publish_without_replacing(last_component(candidates_[i]), observer.cancel);
    if (!linked) return refused(std::move(linked).error());
    // False means the name was taken since prepare looked: the loop moves on to the next one.
    if (*linked) {
      // output() reads this index, so it has to follow the name actually given.
      chosen_ = i;
      if (observer.published) observer.published();
      return {};
    }
  }
  if (rule_ == Publish::Numbered) {
    return sink_error(Reason::NoFreeName,
                      TavrinError::io("Too many existing files with same name"));
  }
  return sink_error(Reason::OutputExists, TavrinError::io("already exists"));
}

// Bytes go straight to the descriptor, so parts written before a later failure cannot be taken
// back.
std::expected<void, SinkError> StreamSink::write(utils::ByteView plaintext) {
  if (auto written = utils::detail::write_all(fd_, plaintext); !written) {
    return sink_error(Reason::WriteFailed, std::move(written).error());
  }
  written_ += plaintext.size();
  return {};
}

}  // namespace tavrin_core::document
