// Writes a file so that nothing partial is ever left under its name: the
// bytes go to a temporary file beside the target, which is renamed into place
// only when complete and removed otherwise.
#pragma once

#include <cerrno>
#include <expected>
#include <filesystem>
#include <span>

namespace velmoran_access::cli::commands {

class PendingOutput {
 public:
  // Creates an empty temporary file in the target's directory. Fails with errno.
  static std::expected<PendingOutput, int> create(const std::filesystem::path& target);

  PendingOutput(PendingOutput&& other) noexcept;
  PendingOutput& operator=(PendingOutput&&) = delete;
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  ~PendingOutput();  // removes the temporary file unless committed

  [[nodiscard]] const std::filesystem::path& temp_path() const { return temp_path_; }

  // Writes all bytes to the temporary file. Fails with errno.
  std::expected<void, int> write_all(std::span<const std::uint8_t> bytes);

  // Moves the temporary file to the target. With `replace` an existing target
  // is replaced; without it an existing target fails the commit (EEXIST).
  std::expected<void, int> commit(bool replace);

 private:
  PendingOutput(std::filesystem::path target, std::filesystem::path temp_path, int fd)
      : target_(std::move(target)), temp_path_(std::move(temp_path)), fd_(fd) {}

  std::filesystem::path target_;
  std::filesystem::path temp_path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace velmoran_access::cli::commands
