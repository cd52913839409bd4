// The ciphers against Project Wycheproof: every 256-bit-key group, through the
// internal AEAD routine (which takes the vectors' associated data) and, where
// the vector fits the document format, through the public functions too.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/aead.hpp"
#include "models/streaming_pipeline.hpp"
#include "support/fixtures.hpp"
#include "support/test_encrypter.hpp"
#include "tavrin_core/crypto/decryption.hpp"
#include "tavrin_core/models/streaming.hpp"

namespace {

using tavrin_core::ErrorKind;
using tavrin_core::crypto::detail::AeadCipher;
using tavrin_core::crypto::detail::AeadOpener;
using velmoran_test::from_hex;
using velmoran_test::TestBytes;
using velmoran_test::to_base64;
using velmoran_test::to_hex;
namespace decryption = tavrin_core::crypto::decryption;
namespace streaming = tavrin_core::models::streaming;

// One test case. result is the expected verdict, flags is kept as JSON text just for the failure
// trace, and the byte fields are already decoded from hex.
struct Vector {
  int id;
  std::string result;
  std::string flags;
  TestBytes key, iv, aad, msg, ct, tag;
};

// Keeps the groups whose key size, in bits, matches. The values in push_back follow the field
// order of Vector, so reordering the fields would mix them up, silently where the types agree. A
// missing file makes the JSON parser throw.
std::vector<Vector> load(const std::string& file, std::size_t key_bits) {
  std::ifstream in(velmoran_test::testdata_dir() / "wycheproof" / file);
  const auto doc = nlohmann::json::parse(in);
  std::vector<Vector> out;
  for (const auto& group : doc["testGroups"]) {
    if (group["keySize"].get<std::size_t>() != key_bits) {
      continue;
    }
    for (const auto& t : group["tests"]) {
      out.push_back({t["tcId"].get<int>(), t["result"].get<std::string>(), t["flags"].dump(),
                     from_hex(t["key"].get<std::string>()), from_hex(t["iv"].get<std::string>()),
                     from_hex(t["aad"].get<std::string>()), from_hex(t["msg"].get<std::string>()),
                     from_hex(t["ct"].get<std::string>()), from_hex(t["tag"].get<std::string>())});
    }
  }
  return out;
}

// Comparing as hex bridges the different buffer types and makes a mismatch readable.
std::string hex(const auto& bytes) {
  return to_hex(bytes.data(), bytes.size());
}

// Tallies that the tests compare with fixed numbers, so vectors that are dropped or take the wrong
// branch do not go unnoticed.
struct Counts {
  int opened = 0;
  int refused = 0;
  int public_checked = 0;
  int nonce_rejected = 0;
};

// A failed ASSERT leaves only this function, not the calling test; the counts then fall short
// there as well.
void run_vectors(AeadCipher cipher, const std::vector<Vector>& vectors, Counts& counts) {
  const auto whole = cipher == AeadCipher::Aes256Gcm ? decryption::decrypt_aes_gcm
                                                     : decryption::decrypt_chacha20poly1305;
  const auto chunk = cipher == AeadCipher::Aes256Gcm ? streaming::decrypt_chunk_aes_gcm
                                                     : streaming::decrypt_chunk_chacha20;
  for (const auto& v : vectors) {
    SCOPED_TRACE("tcId " + std::to_string(v.id) + " " + v.flags);
    if (v.iv.size() != 12) {
      // The format takes 12-byte nonces only, whatever the vector's verdict.
      auto opener = AeadOpener::create(cipher, v.key);
      ASSERT_TRUE(opener.has_value());
      TestBytes out(v.ct.size());
      EXPECT_FALSE(opener->open(v.iv, v.aad, v.ct, {}, v.tag, out.data()));
      // The same bad nonce length gives two kinds: the whole-content function takes base64 text
      // and reports Base64Decoding, the chunk function takes raw bytes and reports InvalidNonce.
      const auto r = whole(v.ct, v.key, to_base64(v.iv), to_base64(v.tag));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::Base64Decoding);
      const auto c = chunk(v.ct, v.key, v.iv, v.tag);
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().kind(), ErrorKind::InvalidNonce);
      ++counts.nonce_rejected;
      continue;
    }
    ASSERT_EQ(v.tag.size(), 16U);
    const bool valid = v.result == "valid";
    // A third verdict in the data would stop the run instead of being counted as invalid.
    ASSERT_TRUE(valid || v.result == "invalid");

    auto opener = AeadOpener::create(cipher, v.key);
    ASSERT_TRUE(opener.has_value());
    // Both ciphers give plaintext as long as the ciphertext, so this size fits exactly.
    TestBytes out(v.ct.size());
    const bool opened = opener->open(v.iv, v.aad, v.ct, {}, v.tag, out.data());
    EXPECT_EQ(opened, valid);
    if (valid && opened) {
      EXPECT_EQ(hex(out), hex(v.msg));
    }
    (opened ? counts.opened : counts.refused)++;

    if (!v.aad.empty()) {
      continue;  // documents carry no associated data
    }
    ++counts.public_checked;
    const auto r = whole(v.ct, v.key, to_base64(v.iv), to_base64(v.tag));
    const auto c = chunk(v.ct, v.key, v.iv, v.tag);
    if (valid) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(hex(*r), hex(v.msg));
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ(hex(*c), hex(v.msg));
    } else {
      ASSERT_FALSE(r.has_value());
      // One authentication failure, two names: InvalidPassword for whole content, DecryptContent
      // for a chunk.
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPassword);
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().kind(), ErrorKind::DecryptContent);
    }
  }
}

TEST(WycheproofAesGcm, Aes256Groups) {
  Counts counts;
  run_vectors(AeadCipher::Aes256Gcm, load("aes_gcm_test.json", 256), counts);
  EXPECT_EQ(counts.opened, 39);
  EXPECT_EQ(counts.refused, 27);
  // 39 opened and 27 refused make 66 vectors with a 12-byte nonce; 48 have no associated data, so
  // the other 18 reach only the internal routine.
  EXPECT_EQ(counts.public_checked, 21 + 27);
  EXPECT_GT(counts.nonce_rejected, 30);
}

TEST(WycheproofChaCha20Poly1305, AllGroups) {
  Counts counts;
  run_vectors(AeadCipher::ChaCha20Poly1305, load("chacha20_poly1305_test.json", 256), counts);
  EXPECT_EQ(counts.opened, 256);
  EXPECT_EQ(counts.refused, 60);
  // Of 256 + 60 = 316 vectors with a 12-byte nonce, 271 carry associated data and skip the public
  // functions.
  EXPECT_EQ(counts.public_checked, 45);
  EXPECT_EQ(counts.nonce_rejected, 9);
}

}  // namespace
