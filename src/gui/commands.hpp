// The two commands that the page calls through the command channel:
// get_file_info describes a document, decrypt_file decrypts it next to the
// chosen file. Both run on a worker thread and share no state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrin_core/models/streaming.hpp"
#include "tavrin_core/utils/bytes.hpp"

namespace velmoran_access_lib::gui::commands {

// Description of a document, serialised as one compact JSON object whose keys
// keep this order.
struct FileInfoResponse {
  std::string version;
  std::string cipher_algo;
  std::string encryption_mode;
  std::optional<std::string> kdf_algo;
  std::string file_name;
  bool is_streaming = false;
  std::optional<std::uint64_t> chunk_count;
  std::uint64_t encrypted_size = 0;
  bool supports_certificate = false;
};

struct DecryptionResponse {
  bool success = false;
  std::string output_path;  // written path; "" on failure
  std::string file_name;    // the header's fileName once it has been read
  std::optional<std::string> error_key;
  std::optional<std::string> error_message;
};

// Compact JSON; bytes that are not valid UTF-8 come out as U+FFFD.
std::string to_json(const FileInfoResponse& response);
std::string to_json(const DecryptionResponse& response);

// Reads only the header of a .cry file, or of the one .cry inside a .zip
// archive (extracted into a work directory that is removed before returning).
// Fails with "File not found", "Invalid ZIP file", "Failed to extract .cry
// from ZIP: ..." or "Failed to parse .cry file: ...".
std::expected<FileInfoResponse, std::string> get_file_info(const std::string& file_path);

// Decrypts the document at `file_path` with `password`. Every failure is
// reported in the response. The plaintext is written to a hidden temporary
// file in the target directory and moved to its final name only when it is
// complete, under a name nobody else holds (the file is never replaced);
// a failed decryption leaves no output file. A ZIP input's work directory is
// removed before returning.
// `observer` receives progress and may cancel (the response is then a failure).
using Observer = tavrin_core::models::streaming::Observer;
DecryptionResponse decrypt_file(const std::string& file_path,
                                const tavrin_core::utils::SecretBytes& password,
                                const std::optional<std::string>& output_path,
                                const Observer& observer = {});

// Output naming. The base path is `output_path` when given, else the folder of
// `file_path` ("." when it has none) joined with the last component of the
// header's file name. Candidates are the base followed by its numbered
// alternatives 1 to 999 ("report.pdf" -> "report-1.pdf", "notes" -> "notes-1").
std::filesystem::path output_base_path(const std::string& file_path,
                                       const std::string& header_file_name,
                                       const std::optional<std::string>& output_path);
std::vector<std::filesystem::path> output_candidates(const std::filesystem::path& base);

}  // namespace velmoran_access_lib::gui::commands
