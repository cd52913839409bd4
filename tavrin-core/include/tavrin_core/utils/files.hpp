// The core's file module as the faces see it: the extension rule that tells
// .cry from .zip inputs, opening an input that must be a regular file, and a
// pending output file that never leaves anything partial under a final name.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin_core/utils/bytes.hpp"
#include "tavrin_core/utils/errors.hpp"

namespace tavrin_core::utils {

// Owns a file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now and reports a failure of close (a late write error). Io.
  Result<void> close();

 private:
  int fd_ = -1;
};

// Opens `path` (following symbolic links) for reading, and only when it is a
// regular file: a FIFO, socket, device or directory is refused at once, never
// waited on. Io: the system's error, "Is a directory (os error 21)" for a
// directory, "not a regular file" for the other kinds.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

// What tells one version of a file from another: its device, inode, size and
// modification time. nullopt when the file cannot be looked at.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The extension of the final path component, lower-cased: the text after its
// last dot; empty when there is no dot, the only dot is the first character,
// or the extension is not valid UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);

// True when `name`, the final component of a file name recorded in a
// document, may name an output the user did not name: not empty, not a
// hidden name (a leading dot, which also covers "." and ".."), and free of
// characters that would hide or disguise the name really written: C0
// controls (NUL included), DEL, C1 controls (U+0080 to U+009F), the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), the invisible format characters (U+200B to U+200D, U+2060,
// U+FEFF) and the line and paragraph separators (U+2028, U+2029).
bool is_usable_recorded_name(std::string_view name);

// The name an output takes from the file name recorded in a document, the
// same for every face: its last component ("a/b/" gives "b"), so that the
// output never lands outside the chosen folder. nullopt when that name may
// not be used (nothing left once the folders are dropped, "..", or a name
// is_usable_recorded_name refuses): the user names the output instead.
std::optional<std::string> recorded_output_name(std::string_view recorded);

// Which rule refuses a recorded name, the same for both faces.
enum class NameRefusal {
  NoName,         // nothing left once the folders are dropped, or ".."
  Hidden,         // a leading dot
  Control,        // C0 or C1 controls, DEL
  Disguising,     // bidirectional controls and invisible characters
  LineBreak,      // line and paragraph separators
  TrailingBlank,  // ends with a space or another blank
};
// Why recorded_output_name(recorded) is nullopt; nullopt when it is not.
std::optional<NameRefusal> recorded_name_refusal(std::string_view recorded);

// The plaintext on its way to the output's folder. The file has no name while
// it is written where the system allows that (nothing is left if the process
// dies), otherwise a hidden name ".velmoran-access-<random>.part" that is
// removed when the object is released unpublished. Until it is published the
// file is readable by its owner only (0600); it gets its final mode once its
// name is given. All writes go through the descriptor created here; the file
// is never reopened by name.
//
// Publishing takes an optional stop flag: when it is set right before the
// name would be given, nothing is published and the call fails with Io
// "cancelled". Once the name is given the publication completes whatever the
// flag says, so a run has one outcome: published, or nothing left.
//
// A published name is made durable: the folder is flushed after the name
// appears.
class PendingFile {
 public:
  // Creates the file in `dir`, mode 0600; its final mode is 0666 less the
  // file-creation mask. Io.
  static Result<PendingFile> create_in(const std::filesystem::path& dir);
  // The same in the folder open as `dir_fd`, which stays the caller's: the
  // file is made there whatever path leads to that folder by now.
  static Result<PendingFile> create_at(int dir_fd);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Bytes written so far.
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // The file itself, whatever name it has or has had since (nullopt when it
  // cannot be looked at): what was published, to tell it from a file put in
  // its place later.
  [[nodiscard]] std::optional<FileIdentity> identity() const;

  // Appends `bytes`; writeback to disk starts as the file grows. Io.
  Result<void> write(ByteView bytes);

  // Flushes the content to disk. Io.
  Result<void> finish();

  // Gives the file the name `name` in its folder unless that name is taken.
  // Returns false when it is taken (nothing is replaced), true when published.
  // When flushing the folder fails, the name is taken back and the error
  // returned. Io.
  Result<bool> publish_without_replacing(std::string_view name,
                                         const std::atomic<bool>* stop = nullptr);
  // Gives the file the name `name`, replacing a regular file there: its
  // permission bits and, where the process may set them, its owner and group
  // are kept; setuid, setgid and sticky bits never are. A symbolic link at
  // `name` is refused with Io "is a symbolic link" (it is never followed),
  // anything else that is not a regular file with Io "not a regular file".
  // Where the file has no name yet, it takes a hidden one for the moment
  // between two system calls (link, then rename over `name`). Io.
  Result<void> publish_replacing(std::string_view name, const std::atomic<bool>* stop = nullptr);

 private:
  PendingFile(int dir_fd, int fd, std::string hidden_name, mode_t final_mode)
      : dir_fd_(dir_fd), fd_(fd), hidden_name_(std::move(hidden_name)), final_mode_(final_mode) {}
  void discard() noexcept;
  void note_written(std::uint64_t bytes);
  Result<void> link_to(std::string_view name, bool& taken);
  Result<void> take_hidden_name();
  Result<void> complete_publication(const std::string& name, bool replaced);
  [[nodiscard]] bool names_this_file(const std::string& name) const;

  int dir_fd_ = -1;
  int fd_ = -1;
  std::string hidden_name_;  // empty for an unnamed file
  mode_t final_mode_ = 0600;
  std::uint64_t size_ = 0;
  std::uint64_t flushed_ = 0;
  bool published_ = false;
};

}  // namespace tavrin_core::utils
