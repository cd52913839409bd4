/*
 * Builds encrypted documents for tests: a JSON header that, in the streaming form, is followed by
 * raw ciphertext. prepare() settles salt, nonce and key, seal() encrypts the plaintext whole or
 * chunk by chunk, and make_header() runs last because it records the tags that sealing produced.
 * Callers can then override, remove or edit header fields to get a document that departs from the
 * normal shape. Large documents take the same path with generated plaintext, sealed one chunk at a
 * time straight to disk. Derived keys are shared between calls through a cache guarded by a mutex.
 */
#include "support/test_encrypter.hpp"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace velmoran_test {

namespace {

constexpr std::size_t tag_size = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Derivations cost up to half a second; tests reuse passwords and salts a lot.
TestBytes cached_key(TestKdf kdf, std::string_view password, const TestBytes& salt) {
  static std::mutex mutex;
  static std::map<std::tuple<int, std::string, TestBytes>, TestBytes> cache;
  // The password is copied into a string because the cache outlives the caller's view.
  const auto id = std::make_tuple(static_cast<int>(kdf), std::string(password), salt);
  {
    const std::lock_guard lock(mutex);
    if (const auto it = cache.find(id); it != cache.end()) {
      return it->second;
    }
  }
  // The lock is not held during the slow derivation, so other threads can go on. Two threads may
  // derive the same key at once; the results are equal, and emplace() keeps the first.
  TestBytes key = derive_test_key(kdf, password, salt);
  const std::lock_guard lock(mutex);
  cache.emplace(id, key);
  return key;
}

nlohmann::ordered_json make_header(const EncryptOptions& options, const EncryptedDocument& doc,
                                   const std::string& content_b64) {
  // ordered_json keeps insertion order, so the order of the statements below is the order of the
  // fields in the document.
  nlohmann::ordered_json h;
  h["version"] = "1.0";
  h["fileName"] = options.file_name;
  h["cipherAlgo"] = cipher_name(options.cipher);
  // These costs must match the ones in derive_test_key(), or the header would describe a
  // derivation that gives another key.
  if (options.kdf == TestKdf::Pbkdf2) {
    h["pbkdf"] = {{"algorithm", kdf_name(options.kdf)}, {"rounds", 1'000'000}};
  } else {
    h["pbkdf"] = {{"algorithm", kdf_name(options.kdf)},
                  {"rounds", 32},
                  {"memoryCost", 4096},
                  {"parallelism", 2}};
  }
  h["salt"] = to_base64(doc.salt);
  h["keyNonce"] = to_base64(doc.nonce);
  // The chunked forms leave this empty and list one tag per chunk in chunkTags instead.
  h["keyTag"] = options.form == DocForm::Standard ? to_base64(doc.tag) : "";
  h["content"] = content_b64;
  h["encryptionMode"] = "PASSWORD";
  h["streamingMode"] = options.form == DocForm::Streaming;
  if (options.form != DocForm::Standard) {
    h["chunkSize"] = options.chunk_size;
    auto tags = nlohmann::ordered_json::array();
    for (const auto& tag : doc.chunk_tags) {
      tags.push_back(to_base64(tag));
    }
    h["chunkTags"] = std::move(tags);
  }
  // The caller's changes come after all the regular fields and run in a fixed order: set, remove,
  // edit. A later step therefore sees and can undo an earlier one. The pointer "/pbkdf/rounds"
  // replaces the nested number, and a missing member is created.
  for (const auto& [pointer, value] : options.set) {
    h[nlohmann::ordered_json::json_pointer(pointer)] = value;
  }
  for (const auto& pointer : options.remove) {
    const nlohmann::ordered_json::json_pointer ptr(pointer);
    // "/pbkdf/rounds" splits into the parent "/pbkdf" and the member "rounds". at() throws when
    // the parent does not exist.
    h.at(ptr.parent_pointer()).erase(ptr.back());
  }
  if (options.edit) {
    options.edit(h);
  }
  return h;
}

EncryptedDocument prepare(const EncryptOptions& options) {
  EncryptedDocument doc;
  // The salt must be settled before the key, which is derived from it. A key given in the options
  // skips the derivation, while the header still names the chosen derivation and salt, so such a
  // key need not match the password.
  doc.salt = options.salt ? *options.salt : random_bytes(16);
  doc.nonce = options.nonce ? *options.nonce : random_bytes(12);
  doc.key = options.key ? *options.key : cached_key(options.kdf, options.password, doc.salt);
  // The chunk loops advance by chunk_size, so zero would never end.
  if (options.form != DocForm::Standard && options.chunk_size == 0) {
    throw std::invalid_argument("chunk_size must be positive");
  }
  return doc;
}

}  // namespace

std::string_view cipher_name(TestCipher cipher) {
  return cipher == TestCipher::AesGcm ? "AES-GCM_AAD_256" : "CHACHA20-POLY1305";
}

std::string_view kdf_name(TestKdf kdf) {
  return kdf == TestKdf::Pbkdf2 ? "PBKDF2" : "ARGON2id";
}

TestBytes derive_test_key(TestKdf kdf, std::string_view password, const TestBytes& salt) {
  TestBytes key(32);
  if (kdf == TestKdf::Pbkdf2) {
    // OpenSSL returns 1 on success.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), 1'000'000, EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1) {
      throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
    }
    return key;
  }
  // Zeroing the context leaves the optional secret and associated data absent and selects the
  // library's own allocator.
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<std::uint32_t>(key.size());
  // libargon2 does not write the password unless asked to clear it.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = 32;
  // Counted in KiB, so 4096 means 4 MiB.
  ctx.m_cost = 4096;
  // The lane count changes the derived key and is the header's parallelism; the thread count
  // affects only speed.
  ctx.lanes = 2;
  ctx.threads = 2;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (const int rc = argon2_ctx(&ctx, Argon2_id); rc != ARGON2_OK) {
    throw std::runtime_error(std::string("argon2_ctx failed: ") + argon2_error_message(rc));
  }
  return key;
}

TestBytes seal(TestCipher cipher, const TestBytes& key, const TestBytes& nonce,
               const std::uint8_t* plaintext, std::size_t length, TestBytes& tag) {
  // The ciphertext is as long as the plaintext, and the tag is returned apart through `tag`, whose
  // old content is replaced. No associated data is fed in for either cipher.
  const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* kind =
      cipher == TestCipher::AesGcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  // OpenSSL gets bare pointers and reads 32 key bytes and 12 nonce bytes whatever the vectors
  // hold, so the sizes are checked before the call.
  if (!ctx || key.size() != 32 || nonce.size() != 12 ||
      EVP_EncryptInit_ex(ctx.get(), kind, nullptr, key.data(), nonce.data()) != 1) {
    throw std::runtime_error("seal: cipher setup failed");
  }
  TestBytes out(length);
  std::size_t done = 0;
  while (done < length) {  // EVP takes int lengths
    // Each step is at most 1 GiB, which fits an int: 2.5 GiB goes in as 1, 1 and 0.5. An empty
    // plaintext skips the loop and still gets a tag.
    const int step = static_cast<int>(std::min<std::size_t>(length - done, 1 << 30));
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &written, plaintext + done, step) != 1) {
      throw std::runtime_error("seal: encryption failed");
    }
    done += static_cast<std::size_t>(written);
  }
  int final_len = 0;
  tag.assign(tag_size, 0);
  // The tag exists only once the encryption is finalised, so the order of these two calls matters.
  // Neither cipher pads, so finalising adds no bytes to `out`.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + done, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_size),
                          tag.data()) != 1) {
    throw std::runtime_error("seal: finishing failed");
  }
  return out;
}

TestBytes streaming_chunk_nonce(const TestBytes& base, std::uint32_t index) {
  TestBytes nonce = base;
  // The index goes big-endian over the last four bytes, giving each index its own nonce under one
  // key. With a 12-byte base, index 258 keeps bytes 0 to 7 and sets the rest to 00 00 01 02.
  const std::uint8_t be[4] = {
      static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
      static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
  if (nonce.size() >= 4) {
    std::copy(be, be + 4, nonce.end() - 4);
  } else {
    // A base shorter than four bytes takes the leading bytes of the index and keeps its length;
    // seal() then refuses it.
    std::copy(be, be + nonce.size(), nonce.begin());
  }
  return nonce;
}

TestBytes random_bytes(std::size_t count) {
  TestBytes out(count);
  if (count != 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

std::string to_base64(const TestBytes& bytes) {
  // Four characters for every three bytes begun, plus the terminating NUL that EVP_EncodeBlock
  // writes. For 16 bytes that is 4 * 6 + 1 = 25; the call returns 24, and the resize drops the
  // NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TestBytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("bad hex digit");
  };
  if (hex.size() % 2 != 0) {
    throw std::invalid_argument("odd hex length");
  }
  TestBytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first digit is the high half: "1f" gives 1 << 4 | 15, which is 31.
    out[i] = static_cast<std::uint8_t>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
  }
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
  return out;
}

void EncryptedDocument::write_to(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

EncryptedDocument encrypt_document(const EncryptOptions& options) {
  EncryptedDocument doc = prepare(options);
  const auto* plain = reinterpret_cast<const std::uint8_t*>(options.plaintext.data());
  const std::size_t size = options.plaintext.size();

  std::string content_b64;
  std::string body;
  switch (options.form) {
    case DocForm::Standard:
      // seal() fills doc.tag here, before make_header() reads it.
      content_b64 = to_base64(seal(options.cipher, doc.key, doc.nonce, plain, size, doc.tag));
      break;
    case DocForm::InMemoryChunked: {
      TestBytes all;
      all.reserve(size);
      // Ten bytes in chunks of four give offsets 0, 4 and 8 with lengths 4, 4 and 2. An empty
      // plaintext gives no chunks and an empty tag list.
      for (std::size_t off = 0; off < size; off += options.chunk_size) {
        const std::size_t len = std::min(options.chunk_size, size - off);
        TestBytes tag;
        const TestBytes ct = seal(options.cipher, doc.key, doc.nonce, plain + off, len, tag);
        all.insert(all.end(), ct.begin(), ct.end());
        doc.chunk_tags.push_back(std::move(tag));
      }
      content_b64 = to_base64(all);
      break;
    }
    case DocForm::Streaming: {
      std::uint32_t index = 0;
      // The index counts chunks, not bytes, and must advance with the offset because it selects
      // the nonce.
      for (std::size_t off = 0; off < size; off += options.chunk_size, ++index) {
        const std::size_t len = std::min(options.chunk_size, size - off);
        TestBytes tag;
        const TestBytes ct = seal(options.cipher, doc.key, streaming_chunk_nonce(doc.nonce, index),
                                  plain + off, len, tag);
        body.append(reinterpret_cast<const char*>(ct.data()), ct.size());
        doc.chunk_tags.push_back(std::move(tag));
      }
      break;
    }
  }
  doc.header = make_header(options, doc, content_b64).dump();
  doc.bytes = doc.header;
  // In the other forms the ciphertext sits in the header's content field, so the header is the
  // whole document and after_header is not used.
  if (options.form == DocForm::Streaming) {
    doc.bytes += options.after_header;
    doc.bytes += body;
  }
  return doc;
}

void test_chunk_plaintext(std::uint64_t index, std::uint8_t* out, std::size_t length) {
  // xorshift never leaves the state zero, and index + 1 keeps chunk 0 from starting there. The
  // bytes depend only on the index and the position, so a test can generate a chunk again to
  // compare, and a shorter length gives a prefix of the longer one.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL * (index + 1);
  for (std::size_t i = 0; i < length; ++i) {
    // xorshift64: cheap, and different in every chunk
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<std::uint8_t>(x);
  }
}

EncryptedDocument write_large_streaming_document(const std::filesystem::path& path,
                                                 const EncryptOptions& options,
                                                 std::uint64_t plaintext_size) {
  EncryptOptions streaming = options;
  // The form is forced and options.plaintext is ignored. The returned document carries the header,
  // key and tags, but `bytes` stays empty because the content goes only to the file.
  streaming.form = DocForm::Streaming;
  EncryptedDocument doc = prepare(streaming);
  const std::size_t chunk = streaming.chunk_size;
  TestBytes plain(chunk);

  // Two passes: the header lists every tag, and it comes first in the file.
  auto for_each_chunk = [&](auto&& sink) {
    // Both passes must produce identical ciphertext, or the tags listed by the first would not fit
    // the body written by the second. That holds because key, nonces and generated plaintext are
    // the same each time. One chunk is held at a time, so memory grows only with the tag list.
    std::uint32_t index = 0;
    for (std::uint64_t off = 0; off < plaintext_size; off += chunk, ++index) {
      const auto len =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk, plaintext_size - off));
      test_chunk_plaintext(index, plain.data(), len);
      TestBytes tag;
      const TestBytes ct = seal(streaming.cipher, doc.key, streaming_chunk_nonce(doc.nonce, index),
                                plain.data(), len, tag);
      sink(ct, std::move(tag));
    }
  };
  for_each_chunk(
      [&](const TestBytes&, TestBytes tag) { doc.chunk_tags.push_back(std::move(tag)); });
  doc.header = make_header(streaming, doc, "").dump();

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << doc.header << streaming.after_header;
  // The tags come out again here and are dropped, since the header already has them.
  for_each_chunk([&](const TestBytes& ct, TestBytes) {
    out.write(reinterpret_cast<const char*>(ct.data()), static_cast<std::streamsize>(ct.size()));
  });
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
  return doc;
}

}  // namespace velmoran_test
