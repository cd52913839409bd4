// The header of a .cry document and its strict reader. A .cry file starts
// with one JSON object (the header); in the streaming form a binary body of
// chunks follows it directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrin_core/crypto/algorithms.hpp"
#include "tavrin_core/io/source.hpp"
#include "tavrin_core/utils/errors.hpp"

namespace tavrin_core::models {

struct PbkdfConfig {
  std::string algorithm;                     // "PBKDF2" or "ARGON2id", as written
  std::optional<crypto::Kdf> kdf;            // `algorithm` when it names a known function
  std::uint32_t rounds = 0;                  // shown to users, never used for derivation
  std::optional<std::uint32_t> memory_cost;  // KB, shown only
  std::optional<std::uint32_t> parallelism;  // shown only
};

struct KewcConfig {
  std::optional<std::string> me;
  std::string recipient;
};

struct TavrinDoc {
  std::string version;
  std::string file_name;
  std::string cipher_algo;               // as written
  std::optional<crypto::Cipher> cipher;  // `cipher_algo` when it names a known cipher
  std::optional<PbkdfConfig> pbkdf;
  std::optional<std::string> salt;  // Base64
  std::string key_nonce;            // Base64
  std::string key_tag;              // Base64
  std::string content;              // Base64 ciphertext without its tag
  std::string encryption_mode;      // "PASSWORD" or "CERTIFICATE"
  std::optional<KewcConfig> kewc;
  std::optional<bool> streaming_mode;
  std::optional<std::int32_t> chunk_size;
  std::optional<std::vector<std::string>> chunk_tags;  // Base64, in chunk order

  // Reads and parses the header of the .cry file at `path`. Only the header's
  // own bytes are read when it ends within the first 200 KiB; otherwise the
  // whole file (at most 4.5 MiB) is read as text.
  // Errors: Io, JSONDecoding, InvalidEncryptedFileFormat.
  static Result<TavrinDoc> from_file(const std::filesystem::path& path);
  // The same over a document already open for reading (the caller's
  // descriptor; its file position is moved).
  static Result<TavrinDoc> from_descriptor(int fd);

  // Finds the offset just past the header's closing brace, scanning at most
  // the first 200 KiB of the open document `fd` from offset 0 (its file
  // position is not moved). nullopt when no end is found. Errors: Io.
  static Result<std::optional<std::uint64_t>> find_json_end_offset(int fd);

  // Parses header bytes under the reader's strict rules (no trailing bytes
  // beyond JSON whitespace). Errors: JSONDecoding.
  static Result<TavrinDoc> parse(std::string_view json);
};

// A header read from the front of a source, once.
struct Header {
  TavrinDoc doc;
  // The offset just past the header's closing brace when it ends within the
  // first 200 KiB: the source then stands at the body, of which `after`
  // holds the first bytes, read along with the header. nullopt when the
  // whole document (at most 4.5 MiB) was read as the header.
  std::optional<std::uint64_t> end;
  std::vector<std::uint8_t> after;
};

// Reads the header from the source's next bytes under the rules of
// TavrinDoc::from_file. Errors: the source's, JSONDecoding,
// InvalidEncryptedFileFormat.
Result<Header> read_header(io::Source& source);

}  // namespace tavrin_core::models
