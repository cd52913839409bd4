// Key derivation against published and independently computed vectors.
#include "tavrin_core/crypto/keys.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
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

// The lambda runs on the first call only, so the JSON is parsed once and later calls share the
// same object. If the file can't be opened, parse() throws on the empty stream and the test that
// called fails there. The object is const: operator[] on it must name a key that exists, because
// it cannot insert a missing one.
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

// Holds one or two entries: the portable engine is tested on each machine, the other only where
// the CPU reports the instructions, so the loop using this list needs no skip of its own.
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
    // Both conditions read fields of the entry itself, so an entry without matches_program_params
    // is not tolerated here, whichever group it belongs to.
    if (v["matches_program_params"].get<bool>() || iterations > 1'000'000) {
      continue;
    }
    const auto password = from_hex(v["password_hex"].get<std::string>());
    const auto salt = from_hex(v["salt_hex"].get<std::string>());
    for (const auto engine : engines()) {
      // The size of this buffer is the requested key length; no separate length is passed to the
      // function.
      std::vector<std::uint8_t> out(v["dklen"].get<std::size_t>());
      detail::pbkdf2_hmac_sha256(password, salt, iterations, out, engine);
      EXPECT_EQ(hex(out), v["dk_hex"].get<std::string>())
          << v["id"] << " engine " << static_cast<int>(engine);
    }
    // Counted once per vector and not once per engine, so the threshold below means the same on
    // CPUs with and without the SHA extensions.
    ++checked;
  }
  // A loop over an empty or shortened list would pass without comparing anything. This bound turns
  // that into a failure.
  EXPECT_GT(checked, 60);
}

TEST(Pbkdf2, DeriveKeyMatchesVectorsWithProgramParameters) {
  int checked = 0;
  for (const auto& v : kdf_vectors()["pbkdf2_hmac_sha256"]) {
    if (!v["matches_program_params"].get<bool>()) {
      continue;
    }
    // derive_key_pbkdf2 takes no iteration count or output length, so only the entries flagged as
    // using the program's own parameters can be compared with it.
    const auto key = keys::derive_key_pbkdf2(from_hex(v["password_hex"].get<std::string>()),
                                             from_hex(v["salt_hex"].get<std::string>()));
    // ASSERT and not EXPECT: the next line dereferences the key, which is undefined when the
    // result holds an error.
    ASSERT_TRUE(key.has_value()) << v["id"];
    EXPECT_EQ(hex(*key), v["dk_hex"].get<std::string>()) << v["id"];
    ++checked;
  }
  // An exact count, so adding or removing a flagged vector in the JSON file means changing this
  // number too.
  EXPECT_EQ(checked, 9);
}

// The strings serve both the skip message and the generated test names. GoogleTest accepts only
// letters, digits and underscores in those names and requires them to be unique.
const char* engine_name(detail::Argon2Engine engine) {
  switch (engine) {
    case detail::Argon2Engine::Best:
      return "Best";
    case detail::Argon2Engine::Portable:
      return "Portable";
    case detail::Argon2Engine::Avx2:
      return "Avx2";
    case detail::Argon2Engine::Avx512:
      return "Avx512";
  }
  // Reached only for a value outside the cases above. The question mark is not valid in a test
  // name, so a new engine needs its own case before it joins the instantiation below.
  return "?";
}

// Each Argon2id test below runs once per compression engine; an engine this
// CPU lacks is skipped.
class Argon2idOnEngine : public testing::TestWithParam<detail::Argon2Engine> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and GoogleTest then leaves out the test body, so the bodies
    // can pass GetParam() on without checking the CPU again.
    if (!detail::argon2_engine_available(GetParam())) {
      GTEST_SKIP() << "this CPU cannot run the " << engine_name(GetParam()) << " engine";
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, Argon2idOnEngine,
                         testing::Values(detail::Argon2Engine::Portable, detail::Argon2Engine::Avx2,
                                         detail::Argon2Engine::Avx512),
                         [](const auto& row) { return std::string(engine_name(row.param)); });

// RFC 9106 (with secret and associated data), the reference tests and this
// program's parameters.
TEST_P(Argon2idOnEngine, MatchesPublishedVectors) {
  int checked = 0;
  for (const auto& v : kdf_vectors()["argon2id"]) {
    // The initialiser is positional: memory in KiB, passes, lanes, threads. The vector's p is
    // given twice, so these runs use one thread per lane; fewer threads than lanes come up in
    // AgreesWithLibargon2.
    const detail::Argon2idParams params{v["m_kib"].get<std::uint32_t>(),
                                        v["t"].get<std::uint32_t>(), v["p"].get<std::uint32_t>(),
                                        v["p"].get<std::uint32_t>()};
    std::vector<std::uint8_t> out(v["taglen"].get<std::size_t>());
    // Secret and associated data are optional in an entry, hence value() with a default where the
    // mandatory fields use operator[].
    ASSERT_TRUE(detail::argon2id(from_hex(v["password_hex"].get<std::string>()),
                                 from_hex(v["salt_hex"].get<std::string>()),
                                 from_hex(v.value("secret_hex", "")),
                                 from_hex(v.value("ad_hex", "")), params, out, GetParam()))
        << v["id"];
    EXPECT_EQ(hex(out), v["tag_hex"].get<std::string>()) << v["id"];
    ++checked;
  }
  EXPECT_GE(checked, 16);
}

// Owns the four byte inputs of one derivation, so the same draw can go to libargon2, to the code
// under test and into the failure message.
struct Argon2idInputs {
  std::vector<std::uint8_t> password;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> secret;
  std::vector<std::uint8_t> associated_data;
};

// libargon2 as the oracle: its tag, or an empty vector when it refuses.
std::vector<std::uint8_t> libargon2_tag(Argon2idInputs in, const detail::Argon2idParams& params,
                                        std::size_t tag_bytes) {
  // At least one byte is allocated, so the output pointer is not null even for a requested length
  // of 0, and a tag that libargon2 accepted cannot be mistaken for the empty vector that means
  // refusal.
  std::vector<std::uint8_t> tag(std::max<std::size_t>(tag_bytes, 1));
  // data() of an empty vector may or may not be null. Passing nullptr makes absent inputs uniform,
  // and libargon2 accepts a null password, secret or associated data when its length is 0. The
  // context's pointers are not const, which is why the inputs are taken by value.
  auto input = [](std::vector<std::uint8_t>& bytes) {
    return bytes.empty() ? nullptr : bytes.data();
  };
  // Value initialisation leaves the allocation callbacks null and the flags 0, so libargon2 uses
  // its own allocator and does not wipe the inputs.
  argon2_context ctx{};
  ctx.out = tag.data();
  ctx.outlen = static_cast<std::uint32_t>(tag_bytes);
  ctx.pwd = input(in.password);
  ctx.pwdlen = static_cast<std::uint32_t>(in.password.size());
  ctx.salt = input(in.salt);
  ctx.saltlen = static_cast<std::uint32_t>(in.salt.size());
  ctx.secret = input(in.secret);
  ctx.secretlen = static_cast<std::uint32_t>(in.secret.size());
  ctx.ad = input(in.associated_data);
  ctx.adlen = static_cast<std::uint32_t>(in.associated_data.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  ctx.threads = params.threads;
  // The version number is hashed into the initial block, so another version would give a different
  // tag for the same inputs.
  ctx.version = ARGON2_VERSION_13;
  // The different error codes all collapse into one empty result; callers only ask whether
  // libargon2 accepted the parameters.
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) {
    return {};
  }
  return tag;
}

// Prints the parameters and the full inputs in hex, enough to repeat a failing random draw by
// hand.
std::string describe(const detail::Argon2idParams& p, std::size_t tag_bytes,
                     const Argon2idInputs& in) {
  return "m=" + std::to_string(p.memory_kib) + " t=" + std::to_string(p.passes) +
         " p=" + std::to_string(p.lanes) + " threads=" + std::to_string(p.threads) +
         " tag=" + std::to_string(tag_bytes) + " password=" + hex(in.password) +
         " salt=" + hex(in.salt) + " secret=" + hex(in.secret) + " ad=" + hex(in.associated_data);
}

// Small parameter sets against libargon2, with random inputs from a fixed
// seed. The shapes cover memory that is not a whole number of segments, fewer
// threads than lanes, tags below and above one BLAKE2b output, and segments
// longer than one address block (more than 128 blocks).
TEST_P(Argon2idOnEngine, AgreesWithLibargon2) {
  struct Shape {
    detail::Argon2idParams params;
    std::size_t tag_bytes;
    std::size_t secret_bytes;
    std::size_t ad_bytes;
  };
  // Argon2 splits each lane into 4 segments and rounds memory down to a multiple of 4 * lanes
  // blocks of 1 KiB. So 37 KiB with 2 lanes fills 32 blocks, and 9 KiB with 1 lane fills 8. The
  // segment length passes 128 at 520 / 4 = 130 blocks, and at 1040 / (2 * 4) = 130 with two lanes.
  const Shape shapes[] = {
      {{8, 1, 1, 1}, 32, 0, 0},      {{9, 1, 1, 1}, 4, 0, 0},     {{16, 2, 1, 1}, 16, 0, 0},
      {{16, 3, 2, 2}, 64, 8, 0},     {{37, 2, 2, 1}, 65, 0, 12},  {{32, 4, 4, 4}, 32, 16, 16},
      {{50, 1, 3, 2}, 100, 0, 0},    {{64, 2, 4, 3}, 128, 5, 3},  {{96, 3, 3, 3}, 33, 0, 0},
      {{520, 1, 1, 1}, 32, 0, 0},    {{1040, 2, 2, 2}, 32, 0, 0}, {{2100, 1, 4, 2}, 200, 7, 7},
      {{1100, 2, 1, 1}, 31, 32, 32},
  };
  // The generator is local and its sequence is fixed by the C++ standard, so each engine gets the
  // same inputs in the same order. Adding a shape in the middle of the table changes the draws of
  // the shapes after it.
  std::mt19937 random(20240611);
  auto bytes = [&](std::size_t count) {
    std::vector<std::uint8_t> out(count);
    for (auto& b : out) {
      b = static_cast<std::uint8_t>(random());
    }
    return out;
  };
  for (const auto& shape : shapes) {
    for (int draw = 0; draw < 3; ++draw) {
      // Passwords are 0 to 79 bytes long, salts 8 to 39; 8 is the shortest salt Argon2 allows. The
      // braces fix a left-to-right evaluation, which keeps the draws the same across compilers.
      Argon2idInputs in{bytes(random() % 80), bytes(8 + random() % 32), bytes(shape.secret_bytes),
                        bytes(shape.ad_bytes)};
      const auto expected = libargon2_tag(in, shape.params, shape.tag_bytes);
      // An empty tag would mean that the shape itself is invalid, so the test stops before
      // comparing against it.
      ASSERT_FALSE(expected.empty()) << describe(shape.params, shape.tag_bytes, in);
      std::vector<std::uint8_t> ours(shape.tag_bytes);
      ASSERT_TRUE(detail::argon2id(in.password, in.salt, in.secret, in.associated_data,
                                   shape.params, ours, GetParam()))
          << describe(shape.params, shape.tag_bytes, in);
      EXPECT_EQ(hex(ours), hex(expected)) << describe(shape.params, shape.tag_bytes, in);
    }
  }
}

// Parameters Argon2 does not define are refused, as libargon2 refuses them.
TEST(Argon2id, RefusesUndefinedParameters) {
  struct Case {
    const char* what;
    detail::Argon2idParams params;
    std::size_t salt_bytes;
    std::size_t tag_bytes;
  };
  // Each row breaks one rule and keeps the others. Two lanes need 2 * 8 = 16 KiB, so 15 is one
  // short. The last row has 0x8000000 = 8 * 0x1000000 KiB, exactly enough memory for its lanes,
  // which leaves the lane limit of 2^24 - 1 as the only reason to refuse.
  const Case cases[] = {
      {"tag of 3 bytes", {8, 1, 1, 1}, 16, 3},
      {"salt of 7 bytes", {8, 1, 1, 1}, 7, 32},
      {"less than 8 KiB per lane", {15, 1, 2, 2}, 16, 32},
      {"no pass", {8, 0, 1, 1}, 16, 32},
      {"no lane", {8, 1, 0, 1}, 16, 32},
      {"no thread", {8, 1, 1, 0}, 16, 32},
      {"2^24 lanes", {0x8000000, 1, 0x1000000, 1}, 16, 32},
  };
  for (const auto& c : cases) {
    Argon2idInputs in{{1, 2, 3}, std::vector<std::uint8_t>(c.salt_bytes, 7), {}, {}};
    // Asking libargon2 first confirms that the row really is undefined, and not just something our
    // function declines.
    EXPECT_TRUE(libargon2_tag(in, c.params, c.tag_bytes).empty()) << c.what;
    std::vector<std::uint8_t> out(c.tag_bytes);
    // No engine is passed, so this runs once with the default argument and not per engine.
    EXPECT_FALSE(detail::argon2id(in.password, in.salt, {}, {}, c.params, out)) << c.what;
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
  // Exact for the same reason as in the PBKDF2 test: a flagged entry that disappears from the file
  // must not go unnoticed.
  EXPECT_EQ(checked, 9);
}

TEST(KeyDerivation, RefusesSaltsThatAreNot16Bytes) {
  // 15 and 17 sit on either side of the accepted length, 0 is the empty salt and 32 is a whole
  // multiple of 16.
  for (const std::size_t size : {0UL, 15UL, 17UL, 32UL}) {
    const std::vector<std::uint8_t> salt(size, 0x11);
    const auto password = tavrin_core::utils::as_bytes("password");
    const auto pbkdf2 = keys::derive_key_pbkdf2(password, salt);
    // error() is only defined when there is no value, so this has to stop the test before the next
    // line.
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
  // The spaces would show up any trimming of the password. 64 and 65 characters straddle the
  // SHA-256 block size: HMAC pads a key of up to 64 bytes and hashes a longer one first, so the
  // two lengths take different paths.
  for (const auto& password :
       {std::string(" password "), std::string(64, 'x'), std::string(65, 'x')}) {
    const auto pbkdf2 = keys::derive_key_pbkdf2(tavrin_core::utils::as_bytes(password), salt);
    ASSERT_TRUE(pbkdf2.has_value());
    EXPECT_EQ(hex(*pbkdf2),
              hex(velmoran_test::derive_test_key(velmoran_test::TestKdf::Pbkdf2, password, salt)))
        << "[" << password << "]";
  }
  // The HMAC block boundary does not concern Argon2id, so the password with spaces is the only one
  // tried.
  const auto argon2 = keys::derive_key_argon2id(tavrin_core::utils::as_bytes(" password "), salt);
  ASSERT_TRUE(argon2.has_value());
  EXPECT_EQ(hex(*argon2), hex(velmoran_test::derive_test_key(velmoran_test::TestKdf::Argon2id,
                                                             " password ", salt)));
}

}  // namespace
