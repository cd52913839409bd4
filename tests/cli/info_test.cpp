// The info command: whole expected outputs for a table of documents, and its failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "cli/cli_support.hpp"
#include "cli/terminal_text.hpp"
#include "support/test_encrypter.hpp"
#include "tavrin_core/utils/base64.hpp"

namespace {

using velmoran_test::DocForm;
using velmoran_test::EncryptOptions;
using velmoran_test::listing;
using velmoran_test::run_cli;
using velmoran_test::TempDir;
using velmoran_test::write_file;

// The encoded bytes carry no meaning; what matters is that the content decodes to exactly `size`
// bytes. The sizes used around the threshold also vary the padding: 3145729 and 3145731 bytes both
// encode to 4194308 characters, the first with "==" and the second without, so a size worked out
// from the encoded length must allow for padding.
std::string base64_of_size(std::size_t size) {
  return tavrin_core::utils::base64::encode(tavrin_core::utils::Bytes(size, 0x5A));
}

// A document with fixed salt, nonce and key (no derivation needed to describe it).
EncryptOptions fixed_options(DocForm form, std::size_t plaintext_size) {
  EncryptOptions o;
  o.form = form;
  o.plaintext = std::string(plaintext_size, 'x');
  // The expected text depends on these fill bytes: sixteen 0x42 bytes encode to "QkJC" repeated,
  // and twelve 0x01 bytes to "AQEB" repeated. Changing a value here changes the salt or nonce line
  // in the streaming test's verbose output.
  o.salt = velmoran_test::TestBytes(16, 0x42);
  o.nonce = velmoran_test::TestBytes(12, 0x01);
  o.key = velmoran_test::TestBytes(32, 0x07);
  return o;
}

// One row of the summary table: `header` becomes the whole content of doc.cry, `verbose` adds -v,
// and `expected` is compared with all of stdout. `name` serves to identify the row in failure
// messages.
struct InfoCase {
  const char* name;
  std::string header;
  bool verbose;
  std::string expected;
};

// Whole outputs are compared, so a row also fixes which lines are left out. A document without
// `pbkdf` gets no KDF line and one without `salt` no salt line, while a missing version,
// algorithm, mode or file name still prints its label with nothing after it.
TEST(InfoCommand, PrintsTheSummaryAndDetailsOfEachDocument) {
  // Salt and tag are 24 characters long and are shown cut to 20. The nonce has just 16, so it
  // appears whole, but the "..." follows it all the same.
  const std::string password_doc = R"({"version":"2.1","fileName":"report.pdf",
    "cipherAlgo":"AES-GCM_AAD_256","encryptionMode":"PASSWORD",
    "pbkdf":{"algorithm":"ARGON2id","rounds":32,"memoryCost":4096,"parallelism":2},
    "salt":"c2FsdHNhbHRzYWx0c2FsdA==","keyNonce":"AAECAwQFBgcICQoL",
    "keyTag":"ABEiM0RVZneImaq7zN3u/w==","content":")" +
                                   base64_of_size(1536) + R"("})";
  // Shared by the first two rows, which ties the verbose output to being the plain summary plus a
  // details block. The size is the decoded one: 1536 / 1024 gives 1.50 KB.
  const std::string password_summary =
      "File information: doc.cry\n"
      "\n"
      "  Version:        2.1\n"
      "  Algorithm:      AES-GCM_AAD_256\n"
      "  Mode:           PASSWORD\n"
      "  KDF:            ARGON2id\n"
      "  Size:           1536 bytes (1.50 KB)\n"
      "  Streaming:      No (file < 3MB)\n";

  // Rows that pin less obvious rules: "Certificate" is recognised in mixed case, `kewc` is ignored
  // under another mode, and content that is not Base64 drops both the Size and the Streaming line.
  // The threshold is exclusive: 3145728 bytes is "No", one more is "Yes". Chunk figures are echoed
  // from the header unchecked, hence 4 tags giving "4 chunks of -7 bytes".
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

  // The same doc.cry is overwritten for each row, so the heading "File information: doc.cry" stays
  // the same throughout the table.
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
    // An empty stderr is required as well, so a warning beside correct output would also fail the
    // row.
    EXPECT_EQ(result.err, "") << c.name;
  }
}

// The rows show the order of the checks. missing.txt has an unsupported extension too, yet is
// reported as not found, so existence comes first; doc.txt is then refused by its extension, which
// is printed in lower case even for DOC.PDF.
TEST(InfoCommand, RefusesWhatItCannotDescribe) {
  TempDir dir;
  write_file(dir / "doc.txt", "{}");
  write_file(dir / "DOC.PDF", "{}");
  write_file(dir / "noext", "{}");
  // A name that is nothing but a leading dot and "cry" counts as having no extension, so it is
  // refused with the same bare "." as "noext" and "trailing.".
  write_file(dir / ".cry", "{}");
  write_file(dir / "trailing.", "{}");
  // Valid JSON with a version of the wrong type. Missing members are accepted elsewhere in these
  // tests, but a number where a string belongs makes decoding fail.
  write_file(dir / "bad.cry", R"({"version":1})");
  write_file(dir / "text.zip", "this is not an archive");
  // Three bytes are too few for the four-byte signature, so the failure is one of reading, with a
  // cause, and not the plain "magic bytes" refusal that text.zip gets.
  write_file(dir / "tiny.zip", "PK\x03");
  // A well-formed archive with no entries: the four-byte end-of-directory signature plus 18 zero
  // bytes makes the full 22-byte record. The explicit lengths matter because the zeros would end a
  // C string. It is refused since it does not start with a local entry signature.
  write_file(dir / "empty-archive.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  write_file(dir / "readme.txt", "hello");
  velmoran_test::make_zip(dir / "nocry.zip", {{"readme.txt", dir / "readme.txt"}});
  // A stored .cry entry whose data no longer matches its checksum: extraction fails
  // after the work directory was made, and the command must still remove it.
  velmoran_test::make_zip(dir / "badcrc.zip", {{"doc.cry", dir / "readme.txt"}});
  std::string damaged = velmoran_test::read_file(dir / "badcrc.zip");
  // Finds the second data byte of the entry: 30 bytes of fixed local header, 7 for the name
  // "doc.cry", then 1 into the data. Flipping the lowest bit turns the "e" of "hello" into "d".
  // The sum holds for an entry without an extra field; a longer entry name would need the 7
  // changed.
  damaged[damaged.find("PK\x03\x04") + 30 + 7 + 1] ^= 0x01;
  write_file(dir / "badcrc.zip", damaged);

  const std::pair<const char*, const char*> rows[] = {
      {"missing.txt", "Error: File not found: missing.txt\n"},
      {"doc.txt", "Error: Invalid file format. Expected .cry or .zip file, got .txt\n"},
      {"DOC.PDF", "Error: Invalid file format. Expected .cry or .zip file, got .pdf\n"},
      {"noext", "Error: Invalid file format. Expected .cry or .zip file, got .\n"},
      {".cry", "Error: Invalid file format. Expected .cry or .zip file, got .\n"},
      {"trailing.", "Error: Invalid file format. Expected .cry or .zip file, got .\n"},
      // With -v the core's reason follows on a line of its own.
      {"bad.cry", "Error: Failed to read .cry file\n  Cause: JSONDecoding\n"},
      {"text.zip", "Error: Invalid ZIP file (magic bytes check failed)\n"},
      {"empty-archive.zip", "Error: Invalid ZIP file (magic bytes check failed)\n"},
      {"tiny.zip", "Error: Failed to validate ZIP file\n  Cause: failed to fill whole buffer\n"},
      {"nocry.zip",
       "Error: Failed to extract .cry from ZIP\n  Cause: InvalidEncryptedFileFormat\n"},
      {"badcrc.zip", "Error: Failed to extract .cry from ZIP\n  Cause: Invalid checksum\n"},
  };
  // Kept apart from `dir`, so that the listing after the loop sees what the command left behind
  // and not the input files.
  TempDir tmp;
  for (const auto& [input, expected] : rows) {
    const auto result = run_cli({"info", input, "-v"}, dir.path(), tmp.path());
    EXPECT_EQ(result.status, 1) << input;
    EXPECT_EQ(result.err, expected) << input;
  }
  // Checked once after all rows, so a failure here tells that some input left an entry behind but
  // not which one.
  EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{}) << "the entry is read in place";
}

// Both the archive's extension and the entry's are in upper case, and the entry sits in a
// subfolder, so finding it depends on ignoring case and looking below the top level. The heading
// names the archive, not the entry.
TEST(InfoCommand, DescribesTheDocumentInsideAnArchiveInPlace) {
  TempDir dir;
  TempDir tmp;
  write_file(dir / "inner.cry", R"({"version":"1","cipherAlgo":"AES-GCM_AAD_256"})");
  velmoran_test::make_zip(dir / "Archive.ZIP", {{"docs/Inner.CRY", dir / "inner.cry"}});

  // Without -v the output starts directly at the heading, with no progress lines about the
  // archive.
  const auto plain = run_cli({"info", "Archive.ZIP"}, dir.path(), tmp.path());
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "File information: Archive.ZIP\n\n  Version:        1\n"
            "  Algorithm:      AES-GCM_AAD_256\n  Mode:           \n"
            "  Size:           0 bytes (0.00 KB)\n  Streaming:      No (file < 3MB)\n");

  const auto verbose = run_cli({"info", "-v", "Archive.ZIP"}, dir.path(), tmp.path());
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  // Matches the progress lines and the heading, then accepts whatever follows. `regex_match` must
  // consume the whole text and "." does not match a newline, hence the `(.|\n)*` at the end.
  const std::regex expected_start(
      "Detected ZIP archive, validating\\.\\.\\.\n"
      "Extracting \\.cry file from ZIP\\.\\.\\.\n"
      "Reading entry: docs/Inner\\.CRY\n"
      "\n"
      "File information: Archive\\.ZIP\n(.|\n)*");
  EXPECT_TRUE(std::regex_match(verbose.out, expected_start)) << verbose.out;
  EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{}) << "work directories left behind";
}

// For a streaming document the size is that of the body after the header, and the line says "Yes"
// however small the body is: even 1536 bytes are reported as streaming, though far below the 3 MB
// limit that applies to `content`.
TEST(InfoCommand, ReportsTheBodyOfAStreamingDocument) {
  const std::string head =
      "File information: doc.cry\n\n  Version:        1.0\n  Algorithm:      AES-GCM_AAD_256\n"
      "  Mode:           PASSWORD\n  KDF:            PBKDF2\n";
  struct Row {
    const char* name;
    EncryptOptions options;
    std::string expected_size_lines;
  };
  // The chunk size is merely displayed, so without it the document still counts as streaming and
  // shows "1 chunks of 0 bytes".
  EncryptOptions no_chunk_size = fixed_options(DocForm::Streaming, 5);
  no_chunk_size.remove = {"/chunkSize"};
  // Without tags the body is no longer recognised as streaming. The size then comes from
  // `content`, which this form lacks, so 5 bytes of plaintext are reported as 0.
  EncryptOptions no_tags = fixed_options(DocForm::Streaming, 5);
  no_tags.remove = {"/chunkTags"};
  // The streaming mark alone does not decide the form: content in the header is still what gets
  // measured. 3145729 bytes are three full chunks of 1048576 and one byte more, hence 4 chunks.
  EncryptOptions in_memory_marked_streaming = fixed_options(DocForm::InMemoryChunked, 3'145'729);
  in_memory_marked_streaming.set = {{"/streamingMode", true}};
  // 2621440 bytes are two and a half chunks of 1048576, so the first row expects 3 chunks, the
  // last of them half full.
  const Row rows[] = {
      {"three chunks", fixed_options(DocForm::Streaming, 2'621'440),
       "  Size:           2621440 bytes (2560.00 KB)\n"
       "  Streaming:      Yes (3 chunks of 1048576 bytes)\n"},
      {"one short chunk", fixed_options(DocForm::Streaming, 1536),
       "  Size:           1536 bytes (1.50 KB)\n"
       "  Streaming:      Yes (1 chunks of 1048576 bytes)\n"},
      {"without chunkSize", no_chunk_size,
       "  Size:           5 bytes (0.00 KB)\n"
       "  Streaming:      Yes (1 chunks of 0 bytes)\n"},
      // Not a streaming body: today's lines, measured on `content`.
      {"without chunkTags", no_tags,
       "  Size:           0 bytes (0.00 KB)\n"
       "  Streaming:      No (file < 3MB)\n"},
      {"content in the header", in_memory_marked_streaming,
       "  Size:           3145729 bytes (3072.00 KB)\n"
       "  Streaming:      Yes (4 chunks of 1048576 bytes)\n"},
  };
  TempDir dir;
  for (const auto& row : rows) {
    velmoran_test::encrypt_document(row.options).write_to(dir / "doc.cry");
    const auto result = run_cli({"info", "doc.cry"}, dir.path(), dir.path());
    EXPECT_EQ(result.status, 0) << row.name << "\n" << result.err;
    EXPECT_EQ(result.out, head + row.expected_size_lines) << row.name;
    EXPECT_EQ(result.err, "") << row.name;
  }
  // A body cut short before its last part is said so, before any password.
  const auto whole = velmoran_test::encrypt_document(fixed_options(DocForm::Streaming, 2'621'440));
  // Keeps the whole header and 1000 bytes of body. The first part alone would need 1048576 bytes,
  // so part 1 is already missing, while the total of 3 still comes from the intact header.
  velmoran_test::write_file(dir / "doc.cry", whole.bytes.substr(0, whole.header.size() + 1000));
  const auto cut = run_cli({"info", "doc.cry"}, dir.path(), dir.path());
  // A truncated body is a finding to report, not a failure, so the exit status remains 0.
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_EQ(cut.out, head +
                         "  Size:           1000 bytes (0.98 KB)\n"
                         "  Streaming:      Yes (3 chunks of 1048576 bytes)\n"
                         "  Incomplete:     the body ends before part 1 of 3\n");
  // The JSON form counts parts from 1, as the text does.
  const auto cut_json = run_cli({"info", "doc.cry", "--json"}, dir.path(), dir.path());
  EXPECT_EQ(nlohmann::json::parse(cut_json.out)["missing_part"], 1);

  // The technical details stay as they are.
  velmoran_test::encrypt_document(fixed_options(DocForm::Streaming, 2'621'440))
      .write_to(dir / "doc.cry");
  // Run on the complete document again, since the truncated copy was overwritten just above. The
  // rounds and the file name in the expected text are not set by `fixed_options`; they come from
  // the defaults of the test encrypter.
  const auto verbose = run_cli({"info", "-v", "doc.cry"}, dir.path(), dir.path());
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(verbose.out, head +
                             "  Size:           2621440 bytes (2560.00 KB)\n"
                             "  Streaming:      Yes (3 chunks of 1048576 bytes)\n"
                             "\n"
                             "  Technical details:\n"
                             "    \u2022 Salt (Base64):   QkJCQkJCQkJCQkJCQkJC...\n"
                             "    \u2022 Nonce (Base64):  AQEBAQEBAQEBAQEB...\n"
                             "    \u2022 Tag (Base64):    ...\n"
                             "    \u2022 KDF rounds:      1000000\n"
                             "    \u2022 Original file:   document.txt\n");
}

TEST(InfoCommand, ShowsControlCharactersFromTheDocumentAsEscapes) {
  TempDir dir;
  write_file(dir / "doc\x1b.cry",
             R"({"version":"1\u001b]0;title\u0007","fileName":"a\nb\u009b\u00e9.txt",
                 "cipherAlgo":"AES\u007f","encryptionMode":"certificate",
                 "pbkdf":{"algorithm":"PBKDF2\r"},"kewc":{"recipient":"CN=\u001b[31mx"},
                 "salt":"\u001b\u001b\u001b\u001b\u001b\u001b\u001b\u001b\u001b\u001b\u001b\u001b",
                 "keyNonce":"\t","keyTag":"\u0000x","content":"YWJj"})");
  const auto result = run_cli({"info", "-v", "doc\x1b.cry"}, dir.path(), dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "File information: doc\\x1b.cry\n"
            "\n"
            "  Version:        1\\x1b]0;title\\x07\n"
            "  Algorithm:      AES\\x7f\n"
            "  Mode:           certificate\n"
            "  KDF:            PBKDF2\\x0d\n"
            "  Size:           3 bytes (0.00 KB)\n"
            "  Streaming:      No (file < 3MB)\n"
            "\n"
            "  Technical details:\n"
            "    \u2022 Salt (Base64):   "
            "\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b...\n"
            "    \u2022 Nonce (Base64):  \\x09...\n"
            "    \u2022 Tag (Base64):    \\x00x...\n"
            "    \u2022 Certificate:     CN=\\x1b[31mx\n"
            "    \u2022 KDF rounds:      0\n"
            "    \u2022 Original file:   a\\x0ab\\u009b\u00e9.txt\n");
  EXPECT_EQ(result.err, "");

  // Error messages repeat the argument too, so a name that does not exist must be escaped on
  // stderr in the same way.
  const auto missing = run_cli({"info", "gone\x1b[2K.cry"}, dir.path(), dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: File not found: gone\\x1b[2K.cry\n");
}

// The text form as label -> value ("File information", "Version", ..., "Original file").
std::map<std::string, std::string> text_fields(const std::string& text) {
  // Handles one line per pass. For example, "    • Memory cost:     4096 KB" loses its indent and
  // bullet and is stored as "Memory cost" -> "4096 KB". A repeated label would overwrite the
  // earlier value.
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // On a last line without a newline `end` is npos; the huge length is then clamped by `substr`
    // to the rest of the text.
    std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    // For a line that is empty or all spaces the search gives npos, which erases everything, and
    // the `line.empty()` test below then skips it.
    line.erase(0, line.find_first_not_of(' '));
    if (line.rfind("\u2022 ", 0) == 0) {
      line.erase(0, std::string("\u2022 ").size());
    }
    // Splits at the first colon, so a value may contain colons itself. "Technical details:" is a
    // section title; kept as a field, it would turn up as a label without a JSON counterpart.
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos || line == "Technical details:") {
      continue;
    }
    // A label with nothing after it is stored as an empty string, which keeps "shown but empty"
    // distinct from "line not shown".
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

// The first `count` characters of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  // Counts bytes that start a character, skipping UTF-8 continuation bytes (10xxxxxx), and stops
  // at the start of character `count` + 1. For "éa" and a count of 1, byte 0 is the first
  // character, byte 1 is skipped, and byte 2 stops the loop, so both bytes of "é" are returned.
  // Shorter text comes back whole.
  for (std::size_t seen = 0; end < text.size() && seen <= count; ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && ++seen > count) {
      break;
    }
  }
  return text.substr(0, end);
}

// Checks that the JSON object says what the text form says, field by field
// (the text form shows control characters escaped).
void expect_same_description(const std::string& text, const nlohmann::ordered_json& json,
                             const std::string& name) {
  auto fields = text_fields(text);
  // Removes each label it returns, so whatever is left in `fields` at the end was never compared.
  // A missing line gives nullopt, which must pair with a null in the JSON.
  const auto take = [&](const std::string& label) -> std::optional<std::string> {
    const auto found = fields.find(label);
    if (found == fields.end()) {
      return std::nullopt;
    }
    std::string value = found->second;
    fields.erase(found);
    return value;
  };
  using velmoran_access::cli::escape_control;
  // Strings are escaped here because the JSON carries the real characters while the text shows
  // them escaped. Numbers are compared through their JSON spelling, such as 32 as "32".
  const auto text_or_null = [](const nlohmann::ordered_json& v) -> std::optional<std::string> {
    if (v.is_null()) {
      return std::nullopt;
    }
    return v.is_string() ? escape_control(v.get<std::string>()) : v.dump();
  };
  const auto prefix = [&](const nlohmann::ordered_json& v) -> std::optional<std::string> {
    if (v.is_null()) {
      return std::nullopt;
    }
    // Cuts first and escapes afterwards, as the command does; the other order would count one
    // control character as four and could split an escape.
    return escape_control(first_chars(v.get<std::string>(), 20)) + "...";
  };

  // The order counts as well, which is why the object is parsed as `ordered_json`; the plain type
  // would sort its keys. All keys must be present, with null for what does not apply.
  const std::vector<std::string> keys = {"file",
                                         "version",
                                         "algorithm",
                                         "mode",
                                         "kdf",
                                         "size_bytes",
                                         "streaming",
                                         "chunk_count",
                                         "chunk_size_bytes",
                                         "missing_part",
                                         "salt",
                                         "nonce",
                                         "tag",
                                         "certificate",
                                         "kdf_rounds",
                                         "memory_cost_kb",
                                         "parallelism",
                                         "original_file"};
  std::vector<std::string> actual_keys;
  for (const auto& item : json.items()) {
    actual_keys.push_back(item.key());
  }
  EXPECT_EQ(actual_keys, keys) << name;

  EXPECT_EQ(take("File information"), text_or_null(json["file"])) << name;
  EXPECT_EQ(take("Version"), text_or_null(json["version"])) << name;
  EXPECT_EQ(take("Algorithm"), text_or_null(json["algorithm"])) << name;
  EXPECT_EQ(take("Mode"), text_or_null(json["mode"])) << name;
  EXPECT_EQ(take("KDF"), text_or_null(json["kdf"])) << name;
  // Rebuilds the text line from the raw byte count, so 1536 must give "1536 bytes (1.50 KB)". A
  // null size means the text has no Size line.
  std::optional<std::string> size;
  if (!json["size_bytes"].is_null()) {
    const auto n = json["size_bytes"].get<std::uint64_t>();
    char kb[64];
    std::snprintf(kb, sizeof kb, "%.2f", static_cast<double>(n) / 1024.0);
    size = std::to_string(n) + " bytes (" + kb + " KB)";
  }
  EXPECT_EQ(take("Size"), size) << name;
  // Three states: true rebuilds the line from the chunk figures, false requires both figures to be
  // null, and a null leaves nullopt, meaning no Streaming line at all.
  std::optional<std::string> streaming;
  if (json["streaming"] == true) {
    streaming = "Yes (" + json["chunk_count"].dump() + " chunks of " +
                json["chunk_size_bytes"].dump() + " bytes)";
  } else if (json["streaming"] == false) {
    streaming = "No (file < 3MB)";
    EXPECT_TRUE(json["chunk_count"].is_null() && json["chunk_size_bytes"].is_null()) << name;
  }
  EXPECT_EQ(take("Streaming"), streaming) << name;
  EXPECT_EQ(take("Incomplete"),
            json["missing_part"].is_null()
                ? std::nullopt
                : std::optional("the body ends before part " + json["missing_part"].dump() +
                                " of " + json["chunk_count"].dump()))
      << name;
  EXPECT_EQ(take("Salt (Base64)"), prefix(json["salt"])) << name;
  EXPECT_EQ(take("Nonce (Base64)"), prefix(json["nonce"])) << name;
  EXPECT_EQ(take("Tag (Base64)"), prefix(json["tag"])) << name;
  EXPECT_EQ(take("Certificate"), text_or_null(json["certificate"])) << name;
  EXPECT_EQ(take("KDF rounds"), text_or_null(json["kdf_rounds"])) << name;
  const auto memory = text_or_null(json["memory_cost_kb"]);
  EXPECT_EQ(take("Memory cost"), memory ? std::optional(*memory + " KB") : std::nullopt) << name;
  EXPECT_EQ(take("Parallelism"), text_or_null(json["parallelism"])) << name;
  EXPECT_EQ(take("Original file"), text_or_null(json["original_file"])) << name;
  // Catches the opposite gap: a line in the text form that none of the comparisons above took. A
  // new text line therefore needs a JSON key and a `take` call here.
  for (const auto& [label, value] : fields) {
    ADD_FAILURE() << name << ": the JSON form has no counterpart of " << label;
  }
}

TEST(InfoCommand, JsonSaysWhatTheTextSaysForEveryForm) {
  TempDir dir;
  TempDir tmp;
  // The one input set to Argon2id, the KDF that comes with memory cost and parallelism figures.
  EncryptOptions argon = fixed_options(DocForm::Standard, 1536);
  argon.kdf = velmoran_test::TestKdf::Argon2id;
  velmoran_test::encrypt_document(argon).write_to(dir / "standard.cry");
  velmoran_test::encrypt_document(fixed_options(DocForm::InMemoryChunked, 3'145'729))
      .write_to(dir / "chunked.cry");
  velmoran_test::encrypt_document(fixed_options(DocForm::Streaming, 2'621'440))
      .write_to(dir / "streaming.cry");
  // Content that is not Base64 makes the size and streaming values null. The recipient mixes a
  // printable é with U+009B, U+2062 and U+E0067, the last written as a surrogate pair; the raw
  // byte search below looks for the UTF-8 forms of those three.
  write_file(dir / "certificate.cry",
             R"({"version":"3","fileName":"x.bin","cipherAlgo":"CHACHA20-POLY1305",
                 "encryptionMode":"Certificate","kewc":{"recipient":"CN=Ada \u00e9\u009b\u2062\udb40\udc67"},
                 "keyNonce":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
                 "content":"not Base64"})");
  velmoran_test::make_zip(dir / "archive.zip", {{"inner/doc.cry", dir / "streaming.cry"}});

  for (const char* input :
       {"standard.cry", "chunked.cry", "streaming.cry", "certificate.cry", "archive.zip"}) {
    // The text side needs -v because the JSON object includes the technical details without being
    // asked.
    const auto text = run_cli({"info", "-v", input}, dir.path(), tmp.path());
    const auto json = run_cli({"info", "--json", input}, dir.path(), tmp.path());
    ASSERT_EQ(text.status, 0) << input << "\n" << text.err;
    EXPECT_EQ(json.status, 0) << input << "\n" << json.err;
    EXPECT_EQ(json.err, "") << input;
    // Raw C1 controls and invisible characters never reach the terminal, not
    // even inside JSON strings.
    for (const char* raw : {"\xc2\x9b", "\xe2\x81\xa2", "\xf3\xa0\x81\xa7"}) {
      EXPECT_EQ(json.out.find(raw), std::string::npos) << input;
    }
    // With -v an archive prints progress lines first. "Reading entry: ..." contains a colon and
    // would be taken for a field, so the text is cut to start at the heading.
    const std::string summary = std::string(input) == "archive.zip"
                                    ? text.out.substr(text.out.find("File information"))
                                    : text.out;
    expect_same_description(summary, nlohmann::ordered_json::parse(json.out), input);
    // -v adds nothing to the object, and no progress lines before it.
    EXPECT_EQ(run_cli({"info", "--json", "-v", input}, dir.path(), tmp.path()).out, json.out)
        << input;
  }
  // Parsing the output gives back the original characters, which shows that the JSON escapes lose
  // nothing, unlike the text form's visible escapes.
  EXPECT_EQ(
      nlohmann::json::parse(run_cli({"info", "--json", "certificate.cry"}, dir.path(), tmp.path())
                                .out)["certificate"],
      "CN=Ada \u00e9\u009b\u2062\U000E0067");
  EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{}) << "work directories left behind";
}

TEST(InfoCommand, JsonFailsLikeTheTextForm) {
  TempDir dir;
  write_file(dir / "bad.cry", "{not json");
  write_file(dir / "doc.txt", "{}");
  // Three different points of failure: a file that does not exist, one that cannot be parsed, and
  // an unsupported extension.
  for (const char* input : {"missing.cry", "bad.cry", "doc.txt"}) {
    const auto text = run_cli({"info", input}, dir.path(), dir.path());
    const auto json = run_cli({"info", "--json", input}, dir.path(), dir.path());
    EXPECT_EQ(json.status, 1) << input;
    // Errors stay plain text on stderr even with --json, and stdout stays empty, so a caller that
    // parses it gets no partial object.
    EXPECT_EQ(json.out, "") << input;
    EXPECT_EQ(json.err, text.err) << input;
  }
}

}  // namespace
