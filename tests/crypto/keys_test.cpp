// Key derivation against published and independently computed vectors.
#include "tavrin_core/crypto/keys.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/argon2.hpp"
#include "crypto/pbkdf2.hpp"
#include "support/fixtures.hpp"
#include "support/test_encrypter.hpp"

namespace {

using tavrin_core::ErrorKind;
using tavrin_core::crypto::detail::Sha256Engine;
namespace keys = tavrin_core::crypto::keys;
namespace detail = tavrin_core::crypto::detail;
using velmoran_test::from_hex;
using velmoran_test::to_hex;

const nlohmann::json& kdf_vectors() {
  static const nlohmann::json vectors = [] {
    std::ifstream in(velmoran_test::testdata_dir() / "kdf_vectors.json");
    return nlohmann::json::parse(in);
  }();
  return vectors;
}

std::string hex(const auto& bytes) {
  return to_hex(bytes.data(), bytes.size());
}

std::vector<Sha256Engine> engines() {
  std::vector<Sha256Engine> list = {Sha256Engine::Portable};
  if (detail::has_sha_extensions()) {
    list.push_back(Sha256Engine::ShaNi);
  }
  return list;
}

// Every vector except the program-parameter ones (checked through the public
// function below) and the 16,777,216-iteration one, on each SHA-256 engine.
TEST(Pbkdf2, MatchesPublishedVectorsOnEveryEngine) {
  int checked = 0;
  for (const auto& v : kdf_vectors()["pbkdf2_hmac_sha256"]) {
    const auto iterations = v["iterations"].get<std::uint32_t>();
    if (v["matches_program_params"].get<bool>() || iterations > 1'000'000) {
      continue;
    }
    const auto password = from_hex(v["password_hex"].get<std::string>());
    const auto salt = from_hex(v["salt_hex"].get<std::string>());
    for (const auto engine : engines()) {
      std::vector<std::uint8_t> out(v["dklen"].get<std::size_t>());
      detail::pbkdf2_hmac_sha256(password, salt, iterations, out, engine);
      EXPECT_EQ(hex(out), v["dk_hex"].get<std::string>())
          << v["id"] << " engine " << static_cast<int>(engine);
    }
    ++checked;
  }
  EXPECT_GT(checked, 60);
}

TEST(Pbkdf2, DeriveKeyMatchesVectorsWithProgramParameters) {
  int checked = 0;
  for (const auto& v : kdf_vectors()["pbkdf2_hmac_sha256"]) {
    if (!v["matches_program_params"].get<bool>()) {
      continue;
    }
    const auto key = keys::derive_key_pbkdf2(from_hex(v["password_hex"].get<std::string>()),
                                             from_hex(v["salt_hex"].get<std::string>()));
    ASSERT_TRUE(key.has_value()) << v["id"];
    EXPECT_EQ(hex(*key), v["dk_hex"].get<std::string>()) << v["id"];
    ++checked;
  }
  EXPECT_EQ(checked, 9);
}

TEST(Argon2id, MatchesPublishedVectors) {
  for (const auto& v : kdf_vectors()["argon2id"]) {
    const detail::Argon2idParams params{v["m_kib"].get<std::uint32_t>(),
                                        v["t"].get<std::uint32_t>(), v["p"].get<std::uint32_t>(),
                                        v["p"].get<std::uint32_t>()};
    std::vector<std::uint8_t> out(v["taglen"].get<std::size_t>());
    ASSERT_TRUE(detail::argon2id(
        from_hex(v["password_hex"].get<std::string>()), from_hex(v["salt_hex"].get<std::string>()),
        from_hex(v.value("secret_hex", "")), from_hex(v.value("ad_hex", "")), params, out))
        << v["id"];
    EXPECT_EQ(hex(out), v["tag_hex"].get<std::string>()) << v["id"];
  }
}

TEST(Argon2id, DeriveKeyMatchesVectorsWithProgramParameters) {
  int checked = 0;
  for (const auto& v : kdf_vectors()["argon2id"]) {
    if (!v["matches_program_params"].get<bool>()) {
      continue;
    }
    const auto key = keys::derive_key_argon2id(from_hex(v["password_hex"].get<std::string>()),
                                               from_hex(v["salt_hex"].get<std::string>()));
    ASSERT_TRUE(key.has_value()) << v["id"];
    EXPECT_EQ(hex(*key), v["tag_hex"].get<std::string>()) << v["id"];
    ++checked;
  }
  EXPECT_EQ(checked, 9);
}

TEST(KeyDerivation, RefusesSaltsThatAreNot16Bytes) {
  for (const std::size_t size : {0UL, 15UL, 17UL, 32UL}) {
    const std::vector<std::uint8_t> salt(size, 0x11);
    const auto password = tavrin_core::utils::as_bytes("password");
    const auto pbkdf2 = keys::derive_key_pbkdf2(password, salt);
    ASSERT_FALSE(pbkdf2.has_value()) << size;
    EXPECT_EQ(pbkdf2.error().kind(), ErrorKind::KeyDerivation) << size;
    const auto argon2 = keys::derive_key_argon2id(password, salt);
    ASSERT_FALSE(argon2.has_value()) << size;
    EXPECT_EQ(argon2.error().kind(), ErrorKind::KeyDerivation) << size;
  }
}

// Cross-check with the independent derivations the test encrypter uses, on
// inputs the vector file does not cover.
TEST(KeyDerivation, AgreesWithIndependentImplementations) {
  const auto salt = from_hex("00112233445566778899aabbccddeeff");
  for (const auto& password :
       {std::string(" password "), std::string(64, 'x'), std::string(65, 'x')}) {
    const auto pbkdf2 = keys::derive_key_pbkdf2(tavrin_core::utils::as_bytes(password), salt);
    ASSERT_TRUE(pbkdf2.has_value());
    EXPECT_EQ(hex(*pbkdf2),
              hex(velmoran_test::derive_test_key(velmoran_test::TestKdf::Pbkdf2, password, salt)))
        << "[" << password << "]";
  }
  const auto argon2 = keys::derive_key_argon2id(tavrin_core::utils::as_bytes(" password "), salt);
  ASSERT_TRUE(argon2.has_value());
  EXPECT_EQ(hex(*argon2), hex(velmoran_test::derive_test_key(velmoran_test::TestKdf::Argon2id,
                                                             " password ", salt)));
}

}  // namespace
