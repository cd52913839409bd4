// The info command: whole expected outputs for a table of documents, and its failures.
#include <gtest/gtest.h>

#include <regex>

#include "cli/cli_support.hpp"
#include "tavrin_core/utils/base64.hpp"

namespace {

using velmoran_test::listing;
using velmoran_test::run_cli;
using velmoran_test::TempDir;
using velmoran_test::write_file;

std::string base64_of_size(std::size_t size) {
  return tavrin_core::utils::base64::encode(tavrin_core::utils::Bytes(size, 0x5A));
}

struct InfoCase {
  const char* name;
  std::string header;
  bool verbose;
  std::string expected;
};

TEST(InfoCommand, PrintsTheSummaryAndDetailsOfEachDocument) {
  const std::string password_doc = R"({"version":"2.1","fileName":"report.pdf",
    "cipherAlgo":"AES-GCM_AAD_256","encryptionMode":"PASSWORD",
    "pbkdf":{"algorithm":"ARGON2id","rounds":32,"memoryCost":4096,"parallelism":2},
    "salt":"c2FsdHNhbHRzYWx0c2FsdA==","keyNonce":"AAECAwQFBgcICQoL",
    "keyTag":"ABEiM0RVZneImaq7zN3u/w==","content":")" +
                                   base64_of_size(1536) + R"("})";
  const std::string password_summary =
      "File information: doc.cry\n"
      "\n"
      "  Version:        2.1\n"
      "  Algorithm:      AES-GCM_AAD_256\n"
      "  Mode:           PASSWORD\n"
      "  KDF:            ARGON2id\n"
      "  Size:           1536 bytes (1.50 KB)\n"
      "  Streaming:      No (file < 3MB)\n";

  const InfoCase cases[] = {
      {"password document", password_doc, false, password_summary},
      {"password document, verbose", password_doc, true,
       password_summary + "\n"
                          "  Technical details:\n"
                          "    \u2022 Salt (Base64):   c2FsdHNhbHRzYWx0c2Fs...\n"
                          "    \u2022 Nonce (Base64):  AAECAwQFBgcICQoL...\n"
                          "    \u2022 Tag (Base64):    ABEiM0RVZneImaq7zN3u...\n"
                          "    \u2022 KDF rounds:      32\n"
                          "    \u2022 Memory cost:     4096 KB\n"
                          "    \u2022 Parallelism:     2\n"
                          "    \u2022 Original file:   report.pdf\n"},
      {"certificate document in other letter case, verbose",
       R"({"version":"3","fileName":"x.bin","cipherAlgo":"CHACHA20-POLY1305",
           "encryptionMode":"Certificate","kewc":{"recipient":"CN=Ada \u00e9"},
           "keyNonce":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})",
       true,
       "File information: doc.cry\n"
       "\n"
       "  Version:        3\n"
       "  Algorithm:      CHACHA20-POLY1305\n"
       "  Mode:           Certificate\n"
       "  Size:           0 bytes (0.00 KB)\n"
       "  Streaming:      No (file < 3MB)\n"
       "\n"
       "  Technical details:\n"
       "    \u2022 Nonce (Base64):  \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9...\n"
       "    \u2022 Tag (Base64):    ...\n"
       "    \u2022 Certificate:     CN=Ada \u00e9\n"
       "    \u2022 Original file:   x.bin\n"},
      {"kewc without certificate mode", R"({"encryptionMode":"PASSWORD","kewc":{"recipient":"r"},
           "content":"not base64!","pbkdf":{"algorithm":"PBKDF2"}})",
       true,
       "File information: doc.cry\n"
       "\n"
       "  Version:        \n"
       "  Algorithm:      \n"
       "  Mode:           PASSWORD\n"
       "  KDF:            PBKDF2\n"
       "\n"
       "  Technical details:\n"
       "    \u2022 Nonce (Base64):  ...\n"
       "    \u2022 Tag (Base64):    ...\n"
       "    \u2022 KDF rounds:      0\n"
       "    \u2022 Original file:   \n"},
      {"content at the chunking threshold", R"({"content":")" + base64_of_size(3'145'728) + "\"}",
       false,
       "File information: doc.cry\n\n  Version:        \n  Algorithm:      \n  Mode:           \n"
       "  Size:           3145728 bytes (3072.00 KB)\n"
       "  Streaming:      No (file < 3MB)\n"},
      {"content above the chunking threshold",
       R"({"chunkSize":-7,"chunkTags":["a","b","c","d"],"content":")" + base64_of_size(3'145'729) +
           "\"}",
       false,
       "File information: doc.cry\n\n  Version:        \n  Algorithm:      \n  Mode:           \n"
       "  Size:           3145729 bytes (3072.00 KB)\n"
       "  Streaming:      Yes (4 chunks of -7 bytes)\n"},
      {"above the threshold without chunk data",
       R"({"content":")" + base64_of_size(3'145'731) + "\"}", false,
       "File information: doc.cry\n\n  Version:        \n  Algorithm:      \n  Mode:           \n"
       "  Size:           3145731 bytes (3072.00 KB)\n"
       "  Streaming:      Yes (0 chunks of 0 bytes)\n"},
  };

  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "doc.cry", c.header);
    std::vector<std::string> args{"info", "doc.cry"};
    if (c.verbose) {
      args.emplace_back("-v");
    }
    const auto result = run_cli(args, dir.path(), dir.path());
    EXPECT_EQ(result.status, 0) << c.name << "\n" << result.err;
    EXPECT_EQ(result.out, c.expected) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
  }
}

TEST(InfoCommand, RefusesWhatItCannotDescribe) {
  TempDir dir;
  write_file(dir / "doc.txt", "{}");
  write_file(dir / "DOC.PDF", "{}");
  write_file(dir / "noext", "{}");
  write_file(dir / ".cry", "{}");
  write_file(dir / "trailing.", "{}");
  write_file(dir / "bad.cry", R"({"version":1})");
  write_file(dir / "text.zip", "this is not an archive");
  write_file(dir / "tiny.zip", "PK\x03");
  write_file(dir / "empty-archive.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  write_file(dir / "readme.txt", "hello");
  velmoran_test::make_zip(dir / "nocry.zip", {{"readme.txt", dir / "readme.txt"}});
  // A stored .cry entry whose data no longer matches its checksum: extraction fails
  // after the work directory was made, and the command must still remove it.
  velmoran_test::make_zip(dir / "badcrc.zip", {{"doc.cry", dir / "readme.txt"}});
  std::string damaged = velmoran_test::read_file(dir / "badcrc.zip");
  damaged[damaged.find("PK\x03\x04") + 30 + 7 + 1] ^= 0x01;
  write_file(dir / "badcrc.zip", damaged);

  const std::pair<const char*, const char*> rows[] = {
      {"missing.txt", "Error: File not found: missing.txt\n"},
      {"doc.txt", "Error: Invalid file format. Expected .cry or .zip file, got .txt\n"},
      {"DOC.PDF", "Error: Invalid file format. Expected .cry or .zip file, got .pdf\n"},
      {"noext", "Error: Invalid file format. Expected .cry or .zip file, got .\n"},
      {".cry", "Error: Invalid file format. Expected .cry or .zip file, got .\n"},
      {"trailing.", "Error: Invalid file format. Expected .cry or .zip file, got .\n"},
      {"bad.cry", "Error: Failed to read .cry file\n"},
      {"text.zip", "Error: Invalid ZIP file (magic bytes check failed)\n"},
      {"empty-archive.zip", "Error: Invalid ZIP file (magic bytes check failed)\n"},
      {"tiny.zip", "Error: Failed to validate ZIP file\n"},
      {"nocry.zip", "Error: Failed to extract .cry from ZIP\n"},
      {"badcrc.zip", "Error: Failed to extract .cry from ZIP\n"},
  };
  TempDir tmp;
  for (const auto& [input, expected] : rows) {
    const auto result = run_cli({"info", input, "-v"}, dir.path(), tmp.path());
    EXPECT_EQ(result.status, 1) << input;
    EXPECT_EQ(result.err, expected) << input;
  }
  EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{}) << "work directories left behind";
}

TEST(InfoCommand, DescribesTheDocumentInsideAnArchiveAndCleansUp) {
  TempDir dir;
  TempDir tmp;
  write_file(dir / "inner.cry", R"({"version":"1","cipherAlgo":"AES-GCM_AAD_256"})");
  velmoran_test::make_zip(dir / "Archive.ZIP", {{"docs/Inner.CRY", dir / "inner.cry"}});

  const auto plain = run_cli({"info", "Archive.ZIP"}, dir.path(), tmp.path());
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "File information: Archive.ZIP\n\n  Version:        1\n"
            "  Algorithm:      AES-GCM_AAD_256\n  Mode:           \n"
            "  Size:           0 bytes (0.00 KB)\n  Streaming:      No (file < 3MB)\n");

  const auto verbose = run_cli({"info", "-v", "Archive.ZIP"}, dir.path(), tmp.path());
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  const std::regex expected_start(
      "Detected ZIP archive, validating\\.\\.\\.\n"
      "Extracting \\.cry file from ZIP\\.\\.\\.\n"
      "Extracted to: " +
      tmp.path().string() +
      "/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/docs/Inner\\.CRY\n"
      "\n"
      "File information: Archive\\.ZIP\n(.|\n)*");
  EXPECT_TRUE(std::regex_match(verbose.out, expected_start)) << verbose.out;
  EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{}) << "work directories left behind";
}

}  // namespace
