// File-system helpers shared by the command line and the window: the
// extension rule that tells .cry from .zip inputs, and a pending output file
// that never leaves anything partial under its final name.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tavrin_core/utils/bytes.hpp"

namespace tavrin_core::utils {

// The extension of the final path component, lower-cased: the text after its
// last dot; empty when there is no dot, the only dot is the first character,
// or the extension is not valid UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);

// A hidden temporary file in the output's folder that receives the plaintext.
// It is removed when released unless it was published under its final name.
// Errors are errno values.
class PendingFile {
 public:
  // Creates an empty file ".velmoran-access-<random>.part" in `dir`
  // (exclusively; the mode is 0666 less the file-creation mask).
  static std::expected<PendingFile, int> create_in(const std::filesystem::path& dir);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  std::expected<void, int> write_all(ByteView bytes);
  // Closes the descriptor, e.g. before someone else writes the file through its path.
  std::expected<void, int> close_fd();
  // Flushes the content to disk and closes the file.
  std::expected<void, int> finish();

  // Moves the file to `target`. An existing entry there fails with EEXIST and
  // is left alone, also on file systems without an atomic no-replace rename.
  std::expected<void, int> publish_without_replacing(const std::filesystem::path& target);
  // Moves the file to `target`, replacing what is there.
  std::expected<void, int> publish_replacing(const std::filesystem::path& target);

 private:
  PendingFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
  bool published_ = false;
};

}  // namespace tavrin_core::utils
