/*
 * Holds the Base64 codec to one canonical text per byte string: fixed pairs are checked both ways,
 * malformed texts must give no value, and seeded random bytes must come back unchanged.
 */
#include "tavrin_core/utils/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

namespace b64 = tavrin_core::utils::base64;

// Turns a refusal into a marker text, so that a refused decode differs from one that yields zero
// bytes.
std::string decoded_text(std::string_view text) {
  const auto bytes = b64::decode(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<rejected>";
}

TEST(Base64, DecodesTheRfcVectors) {
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [encoded, plain] : rows) {
    EXPECT_EQ(decoded_text(encoded), plain) << encoded;
    EXPECT_EQ(b64::encode(tavrin_core::utils::as_bytes(plain)), encoded) << encoded;
  }
}

TEST(Base64, RejectsEverythingButCanonicalPaddedStandardText) {
  // Zh== shows the trailing-bits rule: h is 33, or 100001, and only its top two bits complete the
  // byte f, so the low 0001 is refused where the 0000 of g in Zg== is accepted.
  const char* rejected[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zh==",      // non-zero trailing bits
      "Zm9=",      // non-zero trailing bits
      "Zm9v\n",    // line break
      "Zm 9v",     // space
      " Zm9v",     // leading whitespace
      "Zm9v====",  // padding only quad
      "Z===",      // three padding characters
      "Zg==Zm9v",  // padding in the middle
      "Zm-_",      // URL-safe alphabet
      "Zm9v\xff",  // non-ASCII
      "=Zm9",      // padding first
      "Zm=v",      // padding inside a quad
  };
  for (const char* text : rejected) {
    EXPECT_FALSE(b64::decode(text).has_value()) << '"' << text << '"';
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::mt19937 rng(7);
  // Lengths 0 to 299 meet each remainder modulo 3, hence no, two and one padding characters.
  for (std::size_t length = 0; length < 300; ++length) {
    tavrin_core::utils::Bytes bytes(length);
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(rng());
    }
    const auto text = b64::encode(bytes);
    const auto back = b64::decode(text);
    ASSERT_TRUE(back.has_value()) << length;
    EXPECT_EQ(*back, bytes) << length;
  }
}

}  // namespace
