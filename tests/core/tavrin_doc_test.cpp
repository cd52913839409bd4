/*
 * Pins down how a document's JSON header is read, from memory and from a file. The tests cover the
 * values and defaults of members, the inputs that are refused and with which error, and the scan
 * that finds where the header ends when a binary body follows it. Small helpers write a text into
 * a temporary directory and hand it to from_file, or run the end scan alone on an open descriptor.
 * Long headers behave differently from short ones: the scan finds no end for them, and the whole
 * file has to be valid.
 */
#include "tavrin_core/models/tavrin_doc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/fixtures.hpp"

namespace {

using tavrin_core::ErrorKind;
using tavrin_core::models::TavrinDoc;
using velmoran_test::TempDir;
using velmoran_test::write_file;

// Each call overwrites the same doc.cry, so one directory serves many texts in turn, and a later
// look at that file sees only the last text written.
tavrin_core::Result<TavrinDoc> read_text(const TempDir& dir, std::string_view text) {
  const auto path = dir / "doc.cry";
  write_file(path, text);
  return TavrinDoc::from_file(path);
}

// Runs the scan alone. The outer result tells whether the scan itself worked, the inner optional
// whether it found an end. A failed scan is recorded as a test failure and then returned as
// nullopt, so a caller expecting nullopt still fails.
std::optional<std::uint64_t> json_end(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto end = TavrinDoc::find_json_end_offset(fd);
  ::close(fd);
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used in
  // a function that returns one.
  EXPECT_TRUE(end.has_value());
  return end ? *end : std::nullopt;
}

// A header that sets each member checked by ReadsEveryMember; the algorithm test also uses it as a
// base and replaces two names. The chunkSize of -1 is deliberate: the reader takes any 32-bit
// signed value, and it is the chunked decryption functions that refuse sizes below one.
const std::string full_header = R"({
  "version": "2.1",
  "fileName": "report.pdf",
  "cipherAlgo": "AES-GCM_AAD_256",
  "pbkdf": {"algorithm": "ARGON2id", "rounds": 32, "memoryCost": 4096, "parallelism": 2},
  "salt": "c2FsdHNhbHRzYWx0c2FsdA==",
  "keyNonce": "AAAAAAAAAAAAAAAA",
  "keyTag": "AAAAAAAAAAAAAAAAAAAAAA==",
  "content": "",
  "encryptionMode": "CERTIFICATE",
  "kewc": {"me": "x", "recipient": "CN=Alice"},
  "streamingMode": true,
  "chunkSize": -1,
  "chunkTags": ["QQ==", "Qg=="]
})";

// Algorithm names become enumerations as the header is read, byte for byte
// and case-sensitively; any other name is kept as text only.
TEST(TavrinDocReader, NamesTheAlgorithmsItKnows) {
  using tavrin_core::crypto::Cipher;
  using tavrin_core::crypto::Kdf;
  struct Row {
    std::string cipher_name, kdf_name;
    std::optional<Cipher> cipher;
    std::optional<Kdf> kdf;
  };
  // The last three rows differ from known names only by case, by a missing suffix or by a trailing
  // space, so matching must neither fold case, accept prefixes nor trim.
  const Row rows[] = {
      {"AES-GCM_AAD_256", "PBKDF2", Cipher::Aes256Gcm, Kdf::Pbkdf2},
      {"CHACHA20-POLY1305", "ARGON2id", Cipher::ChaCha20Poly1305, Kdf::Argon2id},
      {"chacha20-poly1305", "pbkdf2", std::nullopt, std::nullopt},
      {"AES-GCM", "ARGON2ID", std::nullopt, std::nullopt},
      {"AES-GCM_AAD_256 ", "", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cipher_name + " / " + row.kdf_name);
    // Parsed afresh for every row, so one row's names cannot leak into the next.
    auto header = nlohmann::json::parse(full_header);
    header["cipherAlgo"] = row.cipher_name;
    header["pbkdf"]["algorithm"] = row.kdf_name;
    const auto doc = TavrinDoc::parse(header.dump());
    // An unknown name is not a parse error: the document is still returned, with the enumeration
    // left empty.
    ASSERT_TRUE(doc) << doc.error().debug();
    EXPECT_EQ(doc->cipher, row.cipher);
    EXPECT_EQ(doc->pbkdf->kdf, row.kdf);
    // The text is kept for known names too, not just for unknown ones.
    EXPECT_EQ(doc->cipher_algo, row.cipher_name);
  }
}

TEST(TavrinDocReader, ReadsEveryMember) {
  TempDir dir;
  const auto doc = read_text(dir, full_header);
  ASSERT_TRUE(doc) << doc.error().debug();
  EXPECT_EQ(doc->version, "2.1");
  EXPECT_EQ(doc->file_name, "report.pdf");
  EXPECT_EQ(doc->cipher_algo, "AES-GCM_AAD_256");
  ASSERT_TRUE(doc->pbkdf);
  EXPECT_EQ(doc->pbkdf->algorithm, "ARGON2id");
  EXPECT_EQ(doc->pbkdf->rounds, 32U);
  EXPECT_EQ(doc->pbkdf->memory_cost, 4096U);
  EXPECT_EQ(doc->pbkdf->parallelism, 2U);
  // salt is an optional, and an empty optional never equals a value, so this one comparison checks
  // both presence and content.
  EXPECT_EQ(doc->salt, "c2FsdHNhbHRzYWx0c2FsdA==");
  EXPECT_EQ(doc->key_nonce, "AAAAAAAAAAAAAAAA");
  EXPECT_EQ(doc->key_tag, "AAAAAAAAAAAAAAAAAAAAAA==");
  EXPECT_EQ(doc->content, "");
  EXPECT_EQ(doc->encryption_mode, "CERTIFICATE");
  ASSERT_TRUE(doc->kewc);
  EXPECT_EQ(doc->kewc->me, "x");
  EXPECT_EQ(doc->kewc->recipient, "CN=Alice");
  EXPECT_EQ(doc->streaming_mode, true);
  EXPECT_EQ(doc->chunk_size, -1);
  EXPECT_EQ(doc->chunk_tags, (std::vector<std::string>{"QQ==", "Qg=="}));
}

TEST(TavrinDocReader, AbsentAndNullMembersTakeTheirDefaults) {
  TempDir dir;
  const auto empty = read_text(dir, "{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, "");
  // version is plain text and falls back to an empty string, while these members stay unset, which
  // lets later code tell absent from empty.
  EXPECT_FALSE(empty->pbkdf || empty->salt || empty->kewc || empty->streaming_mode ||
               empty->chunk_size || empty->chunk_tags);

  // For these members an explicit null means the same as leaving the member out.
  const auto nulls = read_text(dir, R"({"pbkdf":null,"salt":null,"kewc":null,"streamingMode":null,
      "chunkSize":null,"chunkTags":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->pbkdf || nulls->salt || nulls->kewc || nulls->streaming_mode ||
               nulls->chunk_size || nulls->chunk_tags);

  // Inside pbkdf, a missing rounds becomes 0, while a null memoryCost counts as absent. A null
  // rounds is different: the table of refused headers below lists it as an error.
  const auto inner = read_text(dir, R"({"pbkdf":{"algorithm":"ARGON2id","memoryCost":null},
      "kewc":{"me":null}})");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->pbkdf->algorithm, "ARGON2id");
  EXPECT_EQ(inner->pbkdf->rounds, 0U);
  EXPECT_FALSE(inner->pbkdf->memory_cost || inner->pbkdf->parallelism);
  EXPECT_FALSE(inner->kewc->me);
  EXPECT_EQ(inner->kewc->recipient, "");
}

TEST(TavrinDocReader, SkipsUnknownMembersAtEveryDepth) {
  TempDir dir;
  // Member names match exactly, so FileName and file_name are unknown and their number and null
  // are ignored instead of breaking the text rule. The "}" inside a string must not count as a
  // closing brace, and the nested recipient must not overwrite the outer one.
  const auto doc = read_text(dir, R"({"extra":{"a":[1,{"b":[null,true,"}"]}],"c":2.5e3},
      "fileName":"x.txt","FileName":7,"file_name":null,
      "pbkdf":{"algorithm":"PBKDF2","iterations":[1,2],"rounds":5},
      "kewc":{"recipient":"r","nested":{"recipient":1}},"tail":[[[]]]})");
  ASSERT_TRUE(doc) << doc.error().debug();
  EXPECT_EQ(doc->file_name, "x.txt");
  EXPECT_EQ(doc->pbkdf->rounds, 5U);
  EXPECT_EQ(doc->kewc->recipient, "r");
}

TEST(TavrinDocReader, RejectsHeadersThatBreakTheRules) {
  // Each row breaks one rule, and all must give the same kind. Integers are judged by form as well
  // as by value: 1048576.0 is refused although it is whole. The range rows lie one step outside:
  // 2147483648 is INT32_MAX + 1 and 4294967296 is UINT32_MAX + 1. A key repeated after null still
  // counts as repeated. In the ill-formed row, C3 opens a two-byte sequence but 28 is no
  // continuation byte.
  const std::pair<const char*, const char*> rows[] = {
      {"", "empty file"},
      {"[]", "not an object"},
      {R"({"version":null})", "null text member"},
      {R"({"pbkdf":{"algorithm":null}})", "null algorithm"},
      {R"({"pbkdf":{"rounds":null}})", "null rounds"},
      {R"({"kewc":{"recipient":null}})", "null recipient"},
      {R"({"version":"a","version":"a"})", "repeated key"},
      {R"({"salt":null,"salt":"QQ=="})", "repeated key after null"},
      {R"({"pbkdf":{"rounds":1,"rounds":1}})", "repeated inner key"},
      {R"({"version":1})", "number as text"},
      {R"({"fileName":true})", "boolean as text"},
      {R"({"streamingMode":"true"})", "string as flag"},
      {R"({"streamingMode":1})", "number as flag"},
      {R"({"chunkSize":1048576.0})", "fraction"},
      {R"({"chunkSize":1e6})", "exponent"},
      {R"({"chunkSize":2147483648})", "chunkSize above range"},
      {R"({"chunkSize":-2147483649})", "chunkSize below range"},
      {R"({"chunkSize":"5"})", "string as integer"},
      {R"({"pbkdf":{"rounds":4294967296}})", "rounds above range"},
      {R"({"pbkdf":{"rounds":-1}})", "negative rounds"},
      {R"({"pbkdf":{"memoryCost":1.5}})", "fractional memory cost"},
      {R"({"chunkTags":["QQ==",1]})", "number in chunkTags"},
      {R"({"chunkTags":[null]})", "null in chunkTags"},
      {R"({"chunkTags":"QQ=="})", "string as chunkTags"},
      {R"({"pbkdf":"PBKDF2"})", "string as pbkdf"},
      {R"({"kewc":[]})", "array as kewc"},
      {R"({"fileName":"\ud800"})", "lone surrogate"},
      {"{\"fileName\":\"\xC3\x28\"}", "ill-formed UTF-8"},
      {R"({"fileName":"a",})", "trailing comma"},
      {R"({'fileName':'a'})", "single quotes"},
  };
  TempDir dir;
  for (const auto& [text, why] : rows) {
    const auto doc = read_text(dir, text);
    ASSERT_FALSE(doc) << why;
    EXPECT_EQ(doc.error().kind(), ErrorKind::JSONDecoding) << why;
  }
}

TEST(TavrinDocReader, AcceptsTheEdgesOfIntegerRanges) {
  TempDir dir;
  // The outermost accepted values, one step inside the refused ones above. A memoryCost of 0 also
  // passes, so the reader checks only that a number fits its type.
  const auto doc = read_text(dir, R"({"chunkSize":-2147483648,"pbkdf":{"rounds":4294967295,
      "memoryCost":0,"parallelism":4294967295}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->chunk_size, INT32_MIN);
  EXPECT_EQ(doc->pbkdf->rounds, UINT32_MAX);
  EXPECT_EQ(doc->pbkdf->memory_cost, 0U);
}

TEST(TavrinDocReader, HeaderFollowedByBinaryBodyEndsAtItsClosingBrace) {
  TempDir dir;
  // Whitespace before the object counts towards the end offset.
  std::string header = R"( {"fileName":"a } b \" } c","version":"1")";
  // The text so far lacks its closing brace. Padding to 149 bytes and adding the brace puts it at
  // index 149, so the end offset, one past the brace, is 150.
  header += std::string(149 - header.size(), ' ') + "}";
  ASSERT_EQ(header.size(), 150U);
  std::string body(1'000'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    // 131 is odd, so every run of 256 bytes holds each byte value once.
    body[i] = static_cast<char>(i * 131 + 7);  // not UTF-8, full of braces and quotes
  }
  const auto path = dir / "stream.cry";
  write_file(path, header + body);

  // Stopping at a brace inside the file name would give a smaller offset, and running on into the
  // body a larger one or none.
  EXPECT_EQ(json_end(path), 150U);
  const auto doc = TavrinDoc::from_file(path);
  ASSERT_TRUE(doc) << doc.error().debug();
  EXPECT_EQ(doc->file_name, "a } b \" } c");
}

TEST(TavrinDocReader, HeaderCostDoesNotDependOnTheBodySize) {
  // A 16 GiB sparse body: reading it, or falling back to the whole file, would fail.
  TempDir dir;
  const auto path = dir / "huge.cry";
  write_file(path, R"({"fileName":"big.bin","streamingMode":true,"chunkTags":[]})");
  // Growing the file this way adds zeros without writing them, so on a file system with sparse
  // files the test needs little disk space.
  std::filesystem::resize_file(path, 16ULL << 30);
  const auto doc = TavrinDoc::from_file(path);
  ASSERT_TRUE(doc) << doc.error().debug();
  EXPECT_EQ(doc->file_name, "big.bin");
}

TEST(TavrinDocReader, LongHeadersAreReadWholeUpToTheSizeLimit) {
  TempDir dir;
  const std::string content(3'000'000, 'A');
  const std::string doc_text = R"({"fileName":"big.txt","content":")" + content + "\"}";

  const auto plain = read_text(dir, doc_text);
  ASSERT_TRUE(plain) << plain.error().debug();
  EXPECT_EQ(plain->content.size(), content.size());
  // Looks at the file read_text has just written, so it must stay ahead of the next call. No end
  // is found although the object is closed, yet the document above was read: long documents are
  // parsed as a whole.
  EXPECT_EQ(json_end(dir / "doc.cry"), std::nullopt);

  // Because the whole file is parsed, white space after the object is fine but a single other
  // character is an error. After a short header, as in the tests above, the following bytes are
  // left alone.
  EXPECT_TRUE(read_text(dir, doc_text + "\r\n \t"));
  const auto trailing = read_text(dir, doc_text + "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind(), ErrorKind::JSONDecoding);

  // Exactly at the limit is still read; one byte more is refused unparsed.
  std::string at_limit = R"({"content":")";
  // Two bytes are kept back for the closing quote and brace, which brings the total to exactly
  // 4,718,592 bytes, or 4.5 MiB.
  at_limit += std::string(4'718'592 - at_limit.size() - 2, 'A') + "\"}";
  ASSERT_EQ(at_limit.size(), 4'718'592U);
  EXPECT_TRUE(read_text(dir, at_limit));
  // A run of opening brackets is not valid JSON either, so getting this kind instead of
  // JSONDecoding shows that the size is judged first.
  const auto over = read_text(dir, std::string(5'000'000, '['));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::InvalidEncryptedFileFormat);
}

TEST(TavrinDocReader, UnclosedStreamingHeaderMeetsItsBinaryBody) {
  TempDir dir;
  std::string text = R"({"streamingMode":true,"chunkTags":[)";
  // The prefix has 35 bytes and each entry 27, so the loop stops after 7,777 entries at 210,014
  // bytes; the ending brings the text to 210,022.
  while (text.size() < 210'000) {
    text += "\"QUFBQUFBQUFBQUFBQUFBQQ==\",";
  }
  text += "\"QQ==\"]}";
  // The header is closed, but at this length the reader does not stop at its brace and takes the
  // body as text too. The byte FF never occurs in UTF-8, so the encoding error comes up; a body of
  // plain letters gets as far as the JSON parser and fails there.
  const auto with_binary = read_text(dir, text + std::string(1000, '\xFF'));
  ASSERT_FALSE(with_binary);
  EXPECT_EQ(with_binary.error().message(), "I/O error: stream did not contain valid UTF-8");

  const auto with_text = read_text(dir, text + "garbage");
  ASSERT_FALSE(with_text);
  EXPECT_EQ(with_text.error().kind(), ErrorKind::JSONDecoding);
}

TEST(TavrinDocReader, ScanStateCarriesAcrossReads) {
  // The escape and the string both straddle the 8,192-byte read boundary.
  TempDir dir;
  std::string text = R"({"fileName":")";
  // The opening takes 13 bytes, so 8,178 letters bring the text to 8,191 and the backslash lands
  // on index 8191, the last byte of the first read. The quote it escapes is the first byte of the
  // second read. If the escape were forgotten in between, that quote would close the string and
  // the next brace would end the scan too early.
  text += std::string(8192 - text.size() - 1, 'a');
  text += R"(\"}\\"})";
  ASSERT_EQ(text[8191], '\\');
  const auto path = dir / "doc.cry";
  write_file(path, text + "\n{}");
  EXPECT_EQ(json_end(path), text.size());
  const auto doc = TavrinDoc::from_file(path);
  ASSERT_TRUE(doc) << doc.error().debug();
  EXPECT_EQ(doc->file_name, std::string(8192 - 14, 'a') + "\"}\\");
}

TEST(TavrinDocReader, StrayClosingBraceShiftsTheDepth) {
  TempDir dir;
  const auto path = dir / "doc.cry";
  write_file(path, "}{\"a\":{}}tail");
  // Depth goes -1, 0 (opening seen), 1, 0: the inner closing brace ends the scan.
  EXPECT_EQ(json_end(path), 8U);
}

TEST(TavrinDocReader, DirectoriesAndMissingFilesAreIoErrors) {
  TempDir dir;
  const auto missing = TavrinDoc::from_file(dir / "missing.cry");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");
  // Linux lets a directory be opened for reading, so a successful open proves nothing; error 21 is
  // EISDIR, which read gives.
  const auto directory = TavrinDoc::from_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "I/O error: Is a directory (os error 21)");
}

}  // namespace
