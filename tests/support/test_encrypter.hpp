// Writes encrypted documents for the tests, in every form the program reads:
// standard (ciphertext as Base64 in the header), chunked in memory (content
// above 3 MiB, one nonce for all chunks) and streaming (a body of 1 MiB
// chunks after the header, one nonce per chunk). Test code only: the product
// never encrypts. Keys come from OpenSSL's PKCS5_PBKDF2_HMAC and libargon2
// directly, independent of the product's key derivation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran_test {

using TestBytes = std::vector<std::uint8_t>;

enum class TestCipher { AesGcm, ChaCha20Poly1305 };
enum class TestKdf { Pbkdf2, Argon2id };
enum class DocForm {
  Standard,         // `content` + `keyTag`
  InMemoryChunked,  // `content` holds all chunks back to back, `chunkTags`, `chunkSize`, one nonce
  Streaming,        // header then body of chunks, `streamingMode` true, per-chunk nonces
};

// The names the header uses for the cipher and the key-derivation function.
std::string_view cipher_name(TestCipher cipher);
std::string_view kdf_name(TestKdf kdf);

struct EncryptOptions {
  std::string password = "correct horse";
  std::string plaintext;
  std::string file_name = "document.txt";
  TestCipher cipher = TestCipher::AesGcm;
  TestKdf kdf = TestKdf::Pbkdf2;
  DocForm form = DocForm::Standard;

  // Fixed values for reproducible documents; random when absent.
  std::optional<TestBytes> salt;   // 16 bytes for a document the program can open
  std::optional<TestBytes> nonce;  // 12 bytes: the content nonce, or the base nonce when streaming
  // Use this key instead of deriving one (saves the derivation's cost).
  std::optional<TestBytes> key;

  // Chunk length of both chunked forms. The program reads streaming bodies in
  // 1 MiB chunks, so only change it to write a document it must refuse.
  std::size_t chunk_size = 1'048'576;
  // Streaming form: written between the header and the body (e.g. "\n").
  std::string after_header;

  // Header edits, applied in this order after the normal header is built:
  // JSON-pointer paths ("/pbkdf/rounds") set to a value (null included) ...
  std::vector<std::pair<std::string, nlohmann::ordered_json>> set;
  // ... members removed ("/salt", "/pbkdf/algorithm") ...
  std::vector<std::string> remove;
  // ... and any other change, including renaming keys.
  std::function<void(nlohmann::ordered_json&)> edit;
};

struct EncryptedDocument {
  std::string header;  // the header's JSON text
  std::string bytes;   // the whole file: header, then the body in streaming form
  TestBytes key;       // the content key
  TestBytes salt;
  TestBytes nonce;                    // content nonce or base nonce
  std::vector<TestBytes> chunk_tags;  // chunked forms
  TestBytes tag;                      // standard form

  void write_to(const std::filesystem::path& path) const;
};

EncryptedDocument encrypt_document(const EncryptOptions& options);

// Writes a streaming document of `plaintext_size` bytes straight to `path`
// without holding it in memory (for large documents). The plaintext of chunk i
// is test_chunk_plaintext(i, length). Returns the document without `bytes`.
EncryptedDocument write_large_streaming_document(const std::filesystem::path& path,
                                                 const EncryptOptions& options,
                                                 std::uint64_t plaintext_size);
// Deterministic filler for large documents.
void test_chunk_plaintext(std::uint64_t index, std::uint8_t* out, std::size_t length);

// The building blocks, for tests that need odd documents.
TestBytes derive_test_key(TestKdf kdf, std::string_view password, const TestBytes& salt);
// AEAD seal: returns the ciphertext (same length as the plaintext) and fills `tag` (16 bytes).
TestBytes seal(TestCipher cipher, const TestBytes& key, const TestBytes& nonce,
               const std::uint8_t* plaintext, std::size_t length, TestBytes& tag);
// The streaming form's nonce of chunk i: the base with its last four bytes set to i big-endian.
TestBytes streaming_chunk_nonce(const TestBytes& base, std::uint32_t index);
TestBytes random_bytes(std::size_t count);
std::string to_base64(const TestBytes& bytes);
TestBytes from_hex(std::string_view hex);
std::string to_hex(const std::uint8_t* data, std::size_t size);

}  // namespace velmoran_test
