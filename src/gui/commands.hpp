// The two commands that the page calls through the command channel:
// get_file_info describes a document, decrypt_file decrypts it next to the
// chosen file. Both run on a worker thread and share no state.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin_core/models/streaming.hpp"
#include "tavrin_core/utils/bytes.hpp"
#include "tavrin_core/utils/errors.hpp"
#include "tavrin_core/utils/files.hpp"
#include "tavrin_core/zip/extract.hpp"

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
  // The name the output would take from `file_name` (its last component);
  // absent when that name is refused (control characters, a hidden name).
  std::optional<std::string> output_name;
  // Why that name is refused ("no_name", "hidden", "control", "disguising",
  // "line_break", "trailing_blank"); absent when it is not.
  std::optional<std::string> name_refusal;
  // A document described although it cannot be decrypted: the short name of
  // the failure ("incomplete": the body was cut short) and its English text.
  std::optional<std::string> failure;
  std::optional<std::string> failure_message;
};

// Why a document could not be described: the English text, and the short name
// of the failure that the page words ("cannot_read", "not_a_document",
// "archive_entries", "archive_too_large", "unsupported", "incomplete" (also an
// archive entry with less data than it declares), "out_of_memory").
struct InfoFailure {
  std::string message;
  std::string failure;
  std::optional<std::uint64_t> size_limit;  // "archive_too_large": the most taken from an archive
};

struct DecryptionResponse {
  bool success = false;
  std::string output_path;  // written path; "" on failure
  std::string file_name;    // the header's fileName once it has been read
  std::optional<std::string> error_key;
  std::optional<std::string> error_message;
  // The short name of the failure ("password", "damaged", "incomplete",
  // "not_a_document", "archive_entries", "archive_too_large", "unsupported",
  // "certificate", "cannot_read", "cannot_write", "name_refused", "cancelled",
  // "out_of_memory": then with TAVRIN_ERROR_OUT_OF_MEMORY and "Out of memory").
  std::optional<std::string> failure;
  // "damaged": where the part that does not open starts in the ciphertext, in bytes.
  std::optional<std::uint64_t> damaged_at;
  // "archive_too_large": the most taken from an archive, in bytes.
  std::optional<std::uint64_t> size_limit;
  // "name_refused": which rule refused the recorded name (as FileInfoResponse says it).
  std::optional<std::string> name_refusal;
  // Not for the page: the file written, to tell it from one put in its place later.
  std::optional<tavrin_core::utils::FileIdentity> output_identity;
};

// Compact JSON; bytes that are not valid UTF-8 come out as U+FFFD.
std::string to_json(const FileInfoResponse& response);
std::string to_json(const DecryptionResponse& response);

using Observer = tavrin_core::models::streaming::Observer;

// Reads only the header of a .cry file, or of the one .cry inside a .zip
// archive (read in place; a compressed entry is first decompressed once to
// its end, to learn that it holds what it declares).
// Fails with "File not found", "Invalid ZIP file", "Failed to extract .cry
// from ZIP: ...", "Failed to parse .cry file: ...", or, for a cipher or key
// derivation this program does not know, "Unsupported cipher algorithm: ..."
// or "Unsupported KDF algorithm: ..." before any password is asked. A body
// cut short is described all the same, with the failure "incomplete".
std::expected<FileInfoResponse, InfoFailure> get_file_info(const std::string& file_path);

// Decrypts the document at `file_path` with `password`. Every failure is
// reported in the response. The plaintext is written to a hidden temporary
// file in the target directory and moved to its final name only when it is
// complete, under a name nobody else holds (the file is never replaced);
// a failed decryption leaves no output file. A ZIP input's entry is read in
// place, decompressed as decryption goes.
// The layout is chosen by content as on the command line: the body after the
// header when the header declares one and `content` is empty, otherwise
// `content` whole or in chunks.
//
// `watch` receives progress by phase and may cancel: the decryption stops at
// its next check (after key derivation, before each body
// chunk, once the output is flushed and right before it gets its name) and
// answers TAVRIN_ERROR_CANCELLED "Cancelled", leaving no output. A cancel that
// comes after the output has its name changes nothing: the answer is success.
enum class Phase { Deriving, Decrypting };
// The points at which whoever watches a decryption may hold it on its thread
// (tests do, to interrupt the work at a known place instead of racing it).
enum class Checkpoint {
  ChunkWritten,  // a body chunk, or the whole content, is in the pending file
  Flushed,       // the output is complete on disk and has no name yet
  Published,     // the output has its name
};
struct Watch {
  // Called on the decrypting thread: bytes done and total of the phase (0, 0 when unknown).
  std::function<void(Phase, std::uint64_t done, std::uint64_t total)> progress;
  const std::atomic<bool>* cancel = nullptr;
  std::function<void(Checkpoint)> checkpoint;
};
inline constexpr std::string_view key_cancelled = "TAVRIN_ERROR_CANCELLED";
DecryptionResponse decrypt_file(const std::string& file_path,
                                const tavrin_core::utils::SecretBytes& password,
                                const std::optional<std::string>& output_path,
                                const Watch& watch = {});

// Output naming. The base path is `output_path` when given, else the folder of
// `file_path` ("." when it has none) joined with the last component of the
// header's file name. Its numbered alternatives are the core's
// (tavrin_core::document::numbered_candidates).
std::filesystem::path output_base_path(const std::string& file_path,
                                       const std::string& header_file_name,
                                       const std::optional<std::string>& output_path);

}  // namespace velmoran_access_lib::gui::commands
