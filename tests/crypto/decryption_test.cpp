// Whole-content, in-memory chunked and per-chunk decryption: results, and which
// error wins when several things are wrong at once.
#include "tavrin_core/crypto/decryption.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "models/streaming_pipeline.hpp"
#include "support/test_encrypter.hpp"
#include "tavrin_core/models/streaming.hpp"
#include "tavrin_core/models/tavrin_crypto_config.hpp"
#include "tavrin_core/utils/base64.hpp"

namespace {

using tavrin_core::ErrorKind;
using tavrin_core::utils::ByteView;
using velmoran_test::DocForm;
using velmoran_test::from_hex;
using velmoran_test::TestBytes;
using velmoran_test::TestCipher;
using velmoran_test::to_base64;
namespace decryption = tavrin_core::crypto::decryption;
namespace streaming = tavrin_core::models::streaming;

// A 32-byte key and a 12-byte nonce, the lengths both ciphers require. The bad cases are made from
// copies of these, so the two stay the same throughout.
const TestBytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const TestBytes nonce = from_hex("a0a1a2a3a4a5a6a7a8a9aaab");

// Each test that decrypts runs once per cipher, so both must agree on results, error kinds and the
// order of checks.
constexpr TestCipher ciphers[] = {TestCipher::AesGcm, TestCipher::ChaCha20Poly1305};

std::string name(TestCipher c) {
  return std::string(velmoran_test::cipher_name(c));
}

TestBytes bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// A template, so that it takes whatever byte container a decryption function returns.
std::string text(const auto& plain) {
  return {plain.begin(), plain.end()};
}

// Works on its own copy, so the caller's bytes stay intact. Flipping the lowest bit always changes
// the byte, and at() throws if a test names a position outside the buffer.
TestBytes flip(TestBytes b, std::size_t at) {
  b.at(at) ^= 0x01;
  return b;
}

// The three selectors return function pointers, so both branches must share one signature. The
// signatures differ between selectors: whole and chunked decryption take the nonce and tags as
// base64 text, while single-chunk decryption takes raw bytes.
auto whole_fn(TestCipher c) {
  return c == TestCipher::AesGcm ? decryption::decrypt_aes_gcm
                                 : decryption::decrypt_chacha20poly1305;
}
auto chunked_fn(TestCipher c) {
  return c == TestCipher::AesGcm ? decryption::decrypt_streaming_aes_gcm
                                 : decryption::decrypt_streaming_chacha20poly1305;
}
auto chunk_fn(TestCipher c) {
  return c == TestCipher::AesGcm ? streaming::decrypt_chunk_aes_gcm
                                 : streaming::decrypt_chunk_chacha20;
}

// ---- Whole content -----------------------------------------------------------

TEST(WholeDecryption, OpensAndReportsTheFirstFailingCheck) {
  const std::string message = "The quick brown fox jumps over the lazy dog.";
  for (const auto cipher : ciphers) {
    TestBytes tag;
    const auto plain = bytes(message);
    // seal returns the ciphertext and fills tag, so good_tag can be encoded only after this call.
    const TestBytes ct = velmoran_test::seal(cipher, key, nonce, plain.data(), plain.size(), tag);
    const TestBytes short_key(key.begin(), key.end() - 1);
    TestBytes long_key = key;
    long_key.push_back(0);
    const std::string good_nonce = to_base64(nonce);
    const std::string good_tag = to_base64(tag);

    struct Case {
      const char* what;
      TestBytes ct, key;
      std::string nonce, tag;
      // Empty means that decryption must succeed.
      std::optional<ErrorKind> expected;
    };
    // The key length is checked first, then the decoding and length of nonce and tag, and
    // authentication comes last. Rows with two faults show who wins: a 31-byte key reports
    // KeyDerivation although nonce and tag are malformed too. Cutting a 24-character tag to 22
    // removes just its two padding signs, and that alone is refused. A changed ciphertext, tag,
    // nonce or key all give InvalidPassword, because a failed authentication cannot tell them
    // apart.
    const Case cases[] = {
        {"all good", ct, key, good_nonce, good_tag, std::nullopt},
        {"31-byte key beats a bad nonce and tag", ct, short_key, "!!", "x",
         ErrorKind::KeyDerivation},
        {"33-byte key", ct, long_key, good_nonce, good_tag, ErrorKind::KeyDerivation},
        {"11-byte nonce, before the tag is looked at", ct, key, to_base64(TestBytes(11, 1)), "x",
         ErrorKind::Base64Decoding},
        {"13-byte nonce", ct, key, to_base64(TestBytes(13, 1)), good_tag,
         ErrorKind::Base64Decoding},
        {"nonce in the URL-safe alphabet", ct, key, "____________", good_tag,
         ErrorKind::Base64Decoding},
        {"tag without its padding", ct, key, good_nonce, good_tag.substr(0, 22),
         ErrorKind::Base64Decoding},
        {"15-byte tag", ct, key, good_nonce, to_base64(TestBytes(tag.begin(), tag.end() - 1)),
         ErrorKind::Base64Decoding},
        {"tag with a line break", ct, key, good_nonce,
         good_tag.substr(0, 12) + "\n" + good_tag.substr(12), ErrorKind::Base64Decoding},
        {"flipped ciphertext bit", flip(ct, 5), key, good_nonce, good_tag,
         ErrorKind::InvalidPassword},
        {"flipped tag bit", ct, key, good_nonce, to_base64(flip(tag, 15)),
         ErrorKind::InvalidPassword},
        {"flipped nonce bit", ct, key, to_base64(flip(nonce, 0)), good_tag,
         ErrorKind::InvalidPassword},
        {"wrong key", ct, flip(key, 31), good_nonce, good_tag, ErrorKind::InvalidPassword},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(name(cipher) + ": " + c.what);
      const auto r = whole_fn(cipher)(c.ct, c.key, c.nonce, c.tag);
      if (!c.expected) {
        ASSERT_TRUE(r.has_value()) << r.error().debug();
        EXPECT_EQ(text(*r), message);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), *c.expected);
      }
    }
  }
}

TEST(WholeDecryption, EmptyContentWithItsTagGivesEmptyPlaintext) {
  for (const auto cipher : ciphers) {
    TestBytes tag;
    // The returned ciphertext is empty and can be dropped; only the tag matters here.
    velmoran_test::seal(cipher, key, nonce, nullptr, 0, tag);
    const auto r = whole_fn(cipher)({}, key, to_base64(nonce), to_base64(tag));
    ASSERT_TRUE(r.has_value()) << name(cipher);
    EXPECT_TRUE(r->empty());
    // The tag of an empty message still authenticates: damage it and the call fails.
    const auto bad = whole_fn(cipher)({}, key, to_base64(nonce), to_base64(flip(tag, 0)));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidPassword);
  }
}

// ---- Chunked content in memory ----------------------------------------------

struct Chunked {
  // The ciphertext of all chunks end to end, without tags, so chunk i starts at i times the chunk
  // size.
  TestBytes body;
  // One base64 tag per chunk, in chunk order.
  std::vector<std::string> tags;
};

// Seals `plain` in chunks of `size` with one nonce for all chunks, as the
// test encrypter's in-memory chunked form does.
Chunked seal_chunked(TestCipher cipher, const std::string& plain, std::size_t size) {
  // The document is built by the encrypter, and its body is then taken back out of the JSON
  // header, so the tests run on the same bytes a real document would carry.
  velmoran_test::EncryptOptions options;
  options.plaintext = plain;
  options.cipher = cipher;
  options.form = DocForm::InMemoryChunked;
  options.key = key;
  options.nonce = nonce;
  options.chunk_size = size;
  const auto doc = velmoran_test::encrypt_document(options);
  Chunked out;
  const auto header = nlohmann::json::parse(doc.header);
  const std::string content = header["content"].get<std::string>();
  // An EXPECT, since this function returns a value and ASSERT would not compile here.
  EXPECT_TRUE(tavrin_core::utils::base64::decode(content).has_value());
  const auto decoded = *tavrin_core::utils::base64::decode(content);
  out.body.assign(decoded.begin(), decoded.end());
  for (const auto& t : doc.chunk_tags) {
    // The encrypter hands out raw tags, but the in-memory functions expect them as base64 text.
    out.tags.push_back(to_base64(t));
  }
  return out;
}

// Repeatable lowercase text that differs from chunk to chunk, so swapped or repeated chunks would
// show. With chunks of 1,000 bytes, the first three start with a, j and t: at 1000, (7000 + 3) %
// 26 is 9, which is j.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }
  return s;
}

TEST(ChunkedDecryption, OpensBodiesOfEveryShape) {
  constexpr std::size_t s = 1000;
  for (const auto cipher : ciphers) {
    // Sizes on both sides of a chunk boundary, plus an empty body and one that ends exactly on a
    // boundary, where a needless empty last chunk could slip in.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, s - 1, s, s + 1, 3 * s, 3 * s + 1}) {
      SCOPED_TRACE(name(cipher) + " body " + std::to_string(size));
      const auto plain = pattern(size);
      const auto sealed = seal_chunked(cipher, plain, s);
      // Division rounded up: 0 bytes need no tag, 999 and 1000 need one, 1001 need two and 3001
      // need four.
      EXPECT_EQ(sealed.tags.size(), (size + s - 1) / s);
      const auto r = chunked_fn(cipher)(sealed.body, key, to_base64(nonce), sealed.tags,
                                        static_cast<std::int64_t>(s));
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      EXPECT_EQ(text(*r), plain);
    }
  }
}

TEST(ChunkedDecryption, ReportsTheFirstFailingCheck) {
  constexpr std::int64_t s = 1000;
  for (const auto cipher : ciphers) {
    // 7,010 bytes make seven full chunks and a last one of 10 bytes.
    const auto sealed = seal_chunked(cipher, pattern(7 * s + 10), s);  // 8 chunks
    ASSERT_EQ(sealed.tags.size(), 8U);
    const TestBytes short_key(key.begin(), key.end() - 1);
    const std::string good_nonce = to_base64(nonce);
    // Returns a copy with one tag replaced, so the cases do not affect one another.
    auto tags_with = [&](std::size_t at, std::string value) {
      auto tags = sealed.tags;
      tags.at(at) = std::move(value);
      return tags;
    };
    // Seven and nine tags for eight chunks: the count must match exactly, not just be large
    // enough.
    auto fewer = sealed.tags;
    fewer.pop_back();
    auto more = sealed.tags;
    more.push_back(sealed.tags[0]);

    struct Case {
      const char* what;
      TestBytes body, key;
      std::string nonce;
      std::vector<std::string> tags;
      std::int64_t size;
      ErrorKind expected;
    };
    // The order shown is key length, nonce, chunk size, number of tags, and then the chunks. The
    // count comes before any tag is decoded, so a lone "not base64" reports the format error. With
    // the largest 64-bit chunk size, the usual rounding, body + size - 1, would overflow; the
    // right count is one chunk, which does not match eight tags. Byte 6 * 1000 + 3 lies in chunk
    // 6, so damage far from the start must be noticed too.
    const Case cases[] = {
        {"31-byte key beats a bad nonce and a zero chunk size",
         sealed.body,
         short_key,
         "?",
         {},
         0,
         ErrorKind::KeyDerivation},
        {"12-byte nonce beats a zero chunk size", sealed.body, key, to_base64(TestBytes(16, 0)),
         sealed.tags, 0, ErrorKind::Base64Decoding},
        {"zero chunk size", sealed.body, key, good_nonce, sealed.tags, 0,
         ErrorKind::InvalidEncryptedFileFormat},
        {"negative chunk size", sealed.body, key, good_nonce, sealed.tags, -1,
         ErrorKind::InvalidEncryptedFileFormat},
        {"most negative chunk size", sealed.body, key, good_nonce, sealed.tags,
         std::numeric_limits<std::int32_t>::min(), ErrorKind::InvalidEncryptedFileFormat},
        {"one tag too few", sealed.body, key, good_nonce, fewer, s,
         ErrorKind::InvalidEncryptedFileFormat},
        {"one tag too many", sealed.body, key, good_nonce, more, s,
         ErrorKind::InvalidEncryptedFileFormat},
        {"tag count checked before any tag is decoded",
         sealed.body,
         key,
         good_nonce,
         {"not base64"},
         s,
         ErrorKind::InvalidEncryptedFileFormat},
        {"empty body with one tag",
         {},
         key,
         good_nonce,
         {sealed.tags[0]},
         s,
         ErrorKind::InvalidEncryptedFileFormat},
        {"huge chunk size: one chunk, eight tags", sealed.body, key, good_nonce, sealed.tags,
         std::numeric_limits<std::int64_t>::max(), ErrorKind::InvalidEncryptedFileFormat},
        {"malformed tag at position 5", sealed.body, key, good_nonce, tags_with(5, "AAAA"), s,
         ErrorKind::Base64Decoding},
        {"tag at position 5 of 15 bytes", sealed.body, key, good_nonce,
         tags_with(5, to_base64(TestBytes(15, 0))), s, ErrorKind::Base64Decoding},
        {"damaged chunk 6", flip(sealed.body, 6 * s + 3), key, good_nonce, sealed.tags, s,
         ErrorKind::InvalidPassword},
        {"damaged tag beats a later malformed one", sealed.body, key, good_nonce,
         [&] {
           // Tag 7 is malformed, while tag 2 becomes a well-formed tag that belongs to chunk 3.
           // The fault in the lower chunk decides, so the result is InvalidPassword and not
           // Base64Decoding. Decoding all the tags up front would break this.
           auto t = tags_with(7, "AAAA");
           t[2] = sealed.tags[3];
           return t;
         }(),
         s, ErrorKind::InvalidPassword},
        {"wrong key", sealed.body, flip(key, 0), good_nonce, sealed.tags, s,
         ErrorKind::InvalidPassword},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(name(cipher) + ": " + c.what);
      const auto r = chunked_fn(cipher)(c.body, c.key, c.nonce, c.tags, c.size);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.expected) << r.error().debug();
    }
  }
}

TEST(ChunkedDecryption, EmptyBodyWithNoTagsIsEmptyAfterKeyAndNonceChecks) {
  for (const auto cipher : ciphers) {
    // No bytes mean no chunks, which matches the empty tag list, so the result is an empty
    // plaintext and not an error.
    const auto ok = chunked_fn(cipher)({}, key, to_base64(nonce), {}, 1'048'576);
    ASSERT_TRUE(ok.has_value()) << name(cipher);
    EXPECT_TRUE(ok->empty());
    // Empty text decodes to zero bytes, which is not a valid nonce length. It is refused even
    // though there is no chunk to open, so the early return for empty bodies must stay behind this
    // check.
    const auto bad_nonce = chunked_fn(cipher)({}, key, "", {}, 1'048'576);
    ASSERT_FALSE(bad_nonce.has_value());
    EXPECT_EQ(bad_nonce.error().kind(), ErrorKind::Base64Decoding);
  }
}

TEST(ChunkedDecryption, PerChunkNoncesOpenOnlyAsASingleChunkWithZeroCounter) {
  // The streaming form's chunks carry the index in the nonce; the in-memory
  // path uses the base nonce unchanged for every chunk.
  const TestBytes base = from_hex("a0a1a2a3a4a5a6a700000000");
  for (const auto cipher : ciphers) {
    const auto plain = pattern(2500);
    TestBytes body;
    std::vector<std::string> tags;
    // 2,500 bytes give three rounds, with lengths 1000, 1000 and 500; at i = 3 the offset 3000 is
    // past the end.
    for (std::uint32_t i = 0; i * 1000 < plain.size(); ++i) {
      const std::size_t len = std::min<std::size_t>(1000, plain.size() - i * 1000);
      TestBytes tag;
      const auto ct = velmoran_test::seal(
          cipher, key, velmoran_test::streaming_chunk_nonce(base, i),
          reinterpret_cast<const std::uint8_t*>(plain.data()) + i * 1000, len, tag);
      body.insert(body.end(), ct.begin(), ct.end());
      tags.push_back(to_base64(tag));
    }
    // Chunk 0 would open, but chunk 1 was sealed with a nonce ending in 00000001 while this path
    // tries the base nonce, so authentication fails.
    const auto three = chunked_fn(cipher)(body, key, to_base64(base), tags, 1000);
    ASSERT_FALSE(three.has_value());
    EXPECT_EQ(three.error().kind(), ErrorKind::InvalidPassword);

    // The base nonce ends in four zero bytes, so writing index 0 into it changes nothing. Chunk 0
    // was therefore sealed with the base nonce itself and opens alone.
    const TestBytes first(body.begin(), body.begin() + 1000);
    const auto one = chunked_fn(cipher)(first, key, to_base64(base), {tags[0]}, 1000);
    ASSERT_TRUE(one.has_value()) << name(cipher);
    EXPECT_EQ(text(*one), plain.substr(0, 1000));
  }
}

// ---- One chunk read from a file ----------------------------------------------

TEST(ChunkDecryption, ChecksKeyThenNonceThenAuthenticates) {
  for (const auto cipher : ciphers) {
    TestBytes tag;
    const auto plain = bytes("chunk plaintext");
    const auto ct = velmoran_test::seal(cipher, key, nonce, plain.data(), plain.size(), tag);
    const TestBytes short_key(key.begin(), key.end() - 1);
    struct Case {
      const char* what;
      // Raw bytes here, unlike the base64 fields of the whole-content cases, so a wrong nonce
      // length is reported as InvalidNonce.
      TestBytes chunk, key, nonce, tag;
      ErrorKind expected;
    };
    // Key length comes first, then nonce length, then the joined chunk and tag, which need at
    // least 16 bytes: 5 + 10 = 15 is too short. A 15-byte tag after the 15-byte ciphertext gives
    // 30 bytes, enough to try, but then the last ciphertext byte is taken as part of the tag and
    // authentication fails. Too short and not authentic share one kind.
    const Case cases[] = {
        {"31-byte key beats a bad nonce", ct, short_key, TestBytes(11, 0), tag,
         ErrorKind::KeyDerivation},
        {"empty key", ct, {}, nonce, tag, ErrorKind::KeyDerivation},
        {"16-byte nonce", ct, key, TestBytes(16, 0), tag, ErrorKind::InvalidNonce},
        {"empty nonce beats a short buffer", {}, key, {}, {}, ErrorKind::InvalidNonce},
        {"chunk and tag shorter than 16 bytes", TestBytes(5, 0), key, nonce, TestBytes(10, 0),
         ErrorKind::DecryptContent},
        {"empty chunk and empty tag", {}, key, nonce, {}, ErrorKind::DecryptContent},
        {"wrong tag", ct, key, nonce, flip(tag, 3), ErrorKind::DecryptContent},
        {"15-byte tag", ct, key, nonce, TestBytes(tag.begin(), tag.end() - 1),
         ErrorKind::DecryptContent},
        {"wrong nonce", ct, key, flip(nonce, 11), tag, ErrorKind::DecryptContent},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(name(cipher) + ": " + c.what);
      const auto r = chunk_fn(cipher)(c.chunk, c.key, c.nonce, c.tag);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.expected) << r.error().debug();
    }
    // The untouched input must open, otherwise the refusals above could all come from a broken
    // setup.
    const auto ok = chunk_fn(cipher)(ct, key, nonce, tag);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(text(*ok), "chunk plaintext");
  }
}

TEST(ChunkDecryption, TheLast16BytesOfChunkAndTagAreTheTag) {
  // The tag is appended whatever its length, so moving bytes between the
  // chunk and the tag changes nothing as long as the joined buffer is the same.
  for (const auto cipher : ciphers) {
    TestBytes tag;
    const auto plain = bytes("boundary test plaintext");
    const auto ct = velmoran_test::seal(cipher, key, nonce, plain.data(), plain.size(), tag);
    TestBytes joined = ct;
    joined.insert(joined.end(), tag.begin(), tag.end());
    // The ciphertext has 23 bytes and the joined buffer 39. The splits at 20, 24 and 39 pass a tag
    // of 19, 15 and 0 bytes, so the length of the tag argument alone must not be a reason to
    // refuse.
    for (const std::size_t split : {ct.size() - 3, ct.size() + 1, ct.size() + 16}) {
      SCOPED_TRACE(name(cipher) + " split at " + std::to_string(split));
      const TestBytes chunk(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(split));
      const TestBytes shifted(joined.begin() + static_cast<std::ptrdiff_t>(split), joined.end());
      const auto r = chunk_fn(cipher)(chunk, key, nonce, shifted);
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      EXPECT_EQ(text(*r), "boundary test plaintext");
    }
  }
}

TEST(ChunkNonce, LastFourBytesBecomeTheBigEndianIndex) {
  namespace cfg = tavrin_core::models::tavrin_crypto_config;
  struct Case {
    const char* base;
    std::uint32_t index;
    const char* expected;
  };
  // The index replaces the last four bytes and is not added or XORed: ff bytes with index 0 become
  // zeros. The result is as long as the base, so a 16-byte base keeps its first 12 bytes. A base
  // shorter than four bytes takes the leading bytes of the index: three bytes with 0x01020304 give
  // 010203, not 020304. An empty base stays empty.
  const Case cases[] = {
      {"ffffffffffffffffffffffff", 1, "ffffffffffffffff00000001"},
      {"ffffffffffffffffffffffff", 0, "ffffffffffffffff00000000"},
      {"000102030405060708090a0b", 256, "000102030405060700000100"},
      {"000102030405060708090a0b", 0xDEADBEEF, "0001020304050607deadbeef"},
      {"00112233445566778899aabbccddeeff", 2, "00112233445566778899aabb00000002"},
      {"aabbccdd", 0x01020304, "01020304"},
      {"aabbcc", 0x01020304, "010203"},
      {"aa", 0x01020304, "01"},
      {"", 7, ""},
  };
  for (const auto& c : cases) {
    const auto base = from_hex(c.base);
    const auto got = cfg::calculate_chunk_nonce_bytes(base, c.index);
    // Hex text makes the comparison cover length and content together.
    EXPECT_EQ(velmoran_test::to_hex(got.data(), got.size()), c.expected)
        << c.base << " " << c.index;
  }
}

}  // namespace
