// The decrypt command, run as the real program on documents from the test encrypter.
#include <gtest/gtest.h>

#include "cli/cli_support.hpp"
#include "support/test_encrypter.hpp"

namespace {

using velmoran_test::DocForm;
using velmoran_test::EncryptOptions;
using velmoran_test::listing;
using velmoran_test::read_file;
using velmoran_test::run_cli;
using velmoran_test::TempDir;
using velmoran_test::TestCipher;
using velmoran_test::TestKdf;

// Sixteen bytes, shared by every document that options() describes. A row that needs a different
// salt replaces the /salt field instead.
const velmoran_test::TestBytes fixed_salt(16, 0x42);

// Password and recorded file name keep their EncryptOptions defaults, which the tests below expect
// to be "correct horse" and document.txt. A test that needs other values sets them on the returned
// copy.
EncryptOptions options(TestCipher cipher, TestKdf kdf, DocForm form, std::string plaintext) {
  EncryptOptions o;
  o.cipher = cipher;
  o.kdf = kdf;
  o.form = form;
  o.plaintext = std::move(plaintext);
  o.salt = fixed_salt;  // one key derivation per password in the whole suite
  return o;
}

// The bytes depend only on the index, so a test can build its expected plaintext once and compare
// the output with it. A size of 0 gives an empty string.
std::string filler(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Keeps bits 13 to 20 of the product: index 0 gives 0x00, index 1 gives 2654435761 >> 13 =
    // 324027, whose low byte is 0xBB. Bytes 1,048,576 apart differ in their top bit, so
    // neighbouring 1 MiB blocks are never equal, but the pattern repeats after 2,097,152 bytes.
    text[i] = static_cast<char>((i * 2654435761U) >> 13);
  }
  return text;
}

// GoogleTest builds a new fixture for each test, so each test starts with two folders of its own,
// while several runs inside one test share them.
class DecryptCommand : public ::testing::Test {
 protected:
  // Writes the document as doc.cry and decrypts it in the working folder.
  velmoran_test::RunResult decrypt(const EncryptOptions& o, std::vector<std::string> extra) {
    // The name is fixed and the document is written again on each call, so a test can decrypt
    // several documents in turn and still expect just one doc.cry in the folder.
    velmoran_test::encrypt_document(o).write_to(work / "doc.cry");
    std::vector<std::string> args{"decrypt", "-i", "doc.cry"};
    // With no extra arguments the program gets no password option; two tests below rely on that to
    // reach the overwrite check and the prompt.
    args.insert(args.end(), extra.begin(), extra.end());
    return run_cli(args, work.path(), tmp.path());
  }

  // Runs after the test body, while both folders still exist, so this one check covers what all
  // the runs of the test left there.
  void TearDown() override {
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{}) << "temporary files left behind";
  }

  // The program's working folder, so relative names such as doc.cry and out.txt resolve here.
  TempDir work;
  // Kept apart from work, so that a listing of work shows just the documents and outputs.
  TempDir tmp;
};

TEST_F(DecryptCommand, OpensEveryFormWithBothCiphersAndBothKeyDerivations) {
  struct Row {
    const char* name;
    TestCipher cipher;
    TestKdf kdf;
    DocForm form;
    std::size_t size;
  };
  // Each form meets both ciphers and both key derivations, though not in every combination:
  // AES-GCM with PBKDF2 and ChaCha20 with Argon2id appear in the standard form only. The sizes
  // include the edges: 0 bytes, 3 * 1,048,576 = 3,145,728 bytes as a whole, and one byte more in
  // chunks.
  const Row rows[] = {
      {"standard AES-GCM PBKDF2", TestCipher::AesGcm, TestKdf::Pbkdf2, DocForm::Standard, 1000},
      {"standard ChaCha20 Argon2id", TestCipher::ChaCha20Poly1305, TestKdf::Argon2id,
       DocForm::Standard, 0},
      {"whole at exactly 3 MiB", TestCipher::AesGcm, TestKdf::Argon2id, DocForm::Standard,
       3'145'728},
      {"in-memory chunks AES-GCM", TestCipher::AesGcm, TestKdf::Argon2id, DocForm::InMemoryChunked,
       3'145'729},
      {"in-memory chunks ChaCha20", TestCipher::ChaCha20Poly1305, TestKdf::Pbkdf2,
       DocForm::InMemoryChunked, 3'400'000},
      {"streaming body AES-GCM", TestCipher::AesGcm, TestKdf::Argon2id, DocForm::Streaming,
       2'621'440},
      {"streaming body ChaCha20", TestCipher::ChaCha20Poly1305, TestKdf::Pbkdf2, DocForm::Streaming,
       5},
  };
  for (const auto& row : rows) {
    const std::string plaintext = filler(row.size);
    const auto result =
        decrypt(options(row.cipher, row.kdf, row.form, plaintext), {"-p", "correct horse"});
    EXPECT_EQ(result.status, 0) << row.name << ": " << result.err;
    EXPECT_EQ(result.out, "Successfully decrypted to: document.txt\n") << row.name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the row's name and not megabytes of
    // binary data.
    EXPECT_TRUE(read_file(work / "document.txt") == plaintext) << row.name;
    // Without this the next row would be refused, because document.txt would already exist and no
    // row passes --force.
    std::filesystem::remove(work / "document.txt");
    EXPECT_EQ(listing(work.path()), std::vector<std::string>{"doc.cry"}) << row.name;
  }
}

TEST_F(DecryptCommand, VerboseReportsEachStage) {
  auto o = options(TestCipher::ChaCha20Poly1305, TestKdf::Argon2id, DocForm::Standard, "hello");
  const auto standard = decrypt(o, {"-p", "correct horse", "-v", "-o", "out.txt"});
  EXPECT_EQ(standard.status, 0) << standard.err;
  // The whole output is compared, so the order of the stages counts too. The encrypted size is 5,
  // the length of "hello": the authentication tag is not counted.
  EXPECT_EQ(standard.out,
            "Reading file: doc.cry\n"
            "  Version: 1.0\n"
            "  Algorithm: CHACHA20-POLY1305\n"
            "  Mode: PASSWORD\n"
            "  Output: out.txt\n"
            "Deriving encryption key...\n"
            "  KDF: ARGON2id\n"
            "Decrypting...\n"
            "  Encrypted size: 5 bytes\n"
            "  Mode: Standard\n"
            "  Algorithm: CHACHA20-POLY1305\n"
            "  Decrypted size: 5 bytes\n"
            "Successfully decrypted to: out.txt\n");

  // The same options are reused with a new form and plaintext; cipher and key derivation stay, so
  // the algorithm line below is unchanged.
  o.form = DocForm::Streaming;
  o.plaintext = filler(1'048'577);
  // A second output name is needed, since out.txt from the first run is still there and would stop
  // this one.
  const auto streaming = decrypt(o, {"-p", "correct horse", "-v", "-o", "big.bin"});
  EXPECT_EQ(streaming.status, 0) << streaming.err;
  // Only the lines that depend on the form are looked for. The body is one byte over 1,048,576,
  // and both sizes are still reported as the plaintext's length.
  EXPECT_NE(streaming.out.find("  Encrypted size: 1048577 bytes\n  Mode: Streaming (body)\n"
                               "  Algorithm: CHACHA20-POLY1305\n  Decrypted size: 1048577 bytes\n"),
            std::string::npos)
      << streaming.out;
}

TEST_F(DecryptCommand, ReportsEachFailureAndLeavesNoFileBehind) {
  struct Row {
    const char* name;
    EncryptOptions options;
    std::vector<std::string> args;
    std::string error;
  };
  // Called with no arguments it describes a small standard AES-GCM document, which most rows then
  // damage in a single place.
  const auto base = [](TestCipher cipher = TestCipher::AesGcm, DocForm form = DocForm::Standard,
                       std::string plaintext = "secret text") {
    return options(cipher, TestKdf::Argon2id, form, std::move(plaintext));
  };
  // One byte over 3 MiB, built once for the four rows with in-memory chunks.
  const std::string big = filler(3'145'729);
  // Takes the options by value, so each row edits its own copy. Fields are named by path, as in
  // /pbkdf/algorithm, and are either given a new value or removed.
  auto with = [](EncryptOptions o, std::vector<std::pair<std::string, nlohmann::ordered_json>> set,
                 std::vector<std::string> remove = {}) {
    o.set = std::move(set);
    o.remove = std::move(remove);
    return o;
  };
  // Rows with the password "x" fail before a key exists, so its value does not matter; rows with
  // "correct horse" get past the key and fail at a later step. Two chunked rows also name the
  // unknown cipher "X": their message is still about the missing field, which shows that this is
  // checked before the cipher. The short salt has 20 Base64 characters without padding, which make
  // 15 bytes; the nonce has 20 with two padding signs, which make 13.
  const std::vector<Row> rows = {
      {"wrong password AES", base(), {"-p", "wrong"}, "AES-GCM decryption error: InvalidPassword"},
      {"wrong password ChaCha",
       base(TestCipher::ChaCha20Poly1305),
       {"-p", "wrong"},
       "ChaCha20 decryption error: InvalidPassword"},
      {"wrong password in-memory chunks",
       base(TestCipher::AesGcm, DocForm::InMemoryChunked, big),
       {"-p", "wrong"},
       "AES-GCM decryption error: InvalidPassword"},
      {"wrong password streaming body",
       base(TestCipher::AesGcm, DocForm::Streaming, "abc"),
       {"-p", "wrong"},
       "AES-GCM decryption error: DecryptContent"},
      {"missing salt in certificate mode",
       with(base(), {{"/encryptionMode", "CERTIFICATE"}}, {"/salt"}),
       {"-p", "x"},
       "Missing salt in .cry file"},
      {"salt not Base64",
       with(base(), {{"/salt", "QUJD\n"}}),
       {"-p", "x"},
       "Invalid salt (Base64)"},
      {"missing pbkdf",
       with(base(), {}, {"/pbkdf"}),
       {"-p", "x"},
       "Missing PBKDF config in .cry file"},
      {"lower-case KDF",
       with(base(), {{"/pbkdf/algorithm", "pbkdf2"}}),
       {"-p", "x"},
       "Unsupported KDF: pbkdf2"},
      {"Argon2id spelled otherwise",
       with(base(), {{"/pbkdf/algorithm", "Argon2id"}}),
       {"-p", "x"},
       "Unsupported KDF: Argon2id"},
      {"short salt, PBKDF2",
       with(base(), {{"/salt", "AAAAAAAAAAAAAAAAAAAA"}, {"/pbkdf/algorithm", "PBKDF2"}}),
       {"-p", "x"},
       "PBKDF2 error: KeyDerivation"},
      {"short salt, Argon2id",
       with(base(), {{"/salt", "AAAAAAAAAAAAAAAAAAAA"}}),
       {"-p", "x"},
       "Argon2id error: KeyDerivation"},
      {"content not Base64",
       with(base(), {{"/content", "@@@@"}}),
       {"-p", "correct horse"},
       "Failed to decode encrypted content (Base64)"},
      {"unsupported cipher",
       with(base(), {{"/cipherAlgo", "AES-256-GCM"}}),
       {"-p", "correct horse"},
       "Unsupported algorithm: AES-256-GCM"},
      {"chunked without tags",
       with(base(TestCipher::AesGcm, DocForm::InMemoryChunked, big), {{"/cipherAlgo", "X"}},
            {"/chunkTags"}),
       {"-p", "correct horse"},
       "Missing chunk_tags for streaming mode"},
      {"chunked without chunk size",
       with(base(TestCipher::AesGcm, DocForm::InMemoryChunked, big), {{"/cipherAlgo", "X"}},
            {"/chunkSize"}),
       {"-p", "correct horse"},
       "Missing chunk_size for streaming mode"},
      {"chunked with zero chunk size",
       with(base(TestCipher::AesGcm, DocForm::InMemoryChunked, big), {{"/chunkSize", 0}}),
       {"-p", "correct horse"},
       "AES-GCM decryption error: InvalidEncryptedFileFormat"},
      {"empty content with a tag for something else",
       with(base(), {{"/content", ""}}),
       {"-p", "correct horse"},
       "AES-GCM decryption error: InvalidPassword"},
      {"nonce of 13 bytes",
       with(base(), {{"/keyNonce", "AAAAAAAAAAAAAAAAAA=="}}),
       {"-p", "correct horse"},
       "AES-GCM decryption error: Base64Decoding"},
      {"file name without a final component",
       with(base(), {{"/fileName", "docs/.."}}),
       {"-p", "correct horse"},
       "Failed to write file: docs/.. (the recorded file name is not usable; choose one with -o)"},
      {"output folder missing",
       base(),
       {"-p", "correct horse", "-o", "no/such/dir/out.txt"},
       "Failed to write file: no/such/dir/out.txt"},
  };
  for (const auto& row : rows) {
    const auto result = decrypt(row.options, row.args);
    EXPECT_EQ(result.status, 1) << row.name;
    // The whole error stream is compared, so an extra line or a second message fails the row.
    EXPECT_EQ(result.err, "Error: " + row.error + "\n") << row.name;
    // Checked after every row, because an output left by one row would also change the result of
    // the next ones.
    EXPECT_EQ(listing(work.path()), std::vector<std::string>{"doc.cry"}) << row.name;
  }
}

TEST_F(DecryptCommand, NeverOverwritesWithoutForce) {
  const auto o = options(TestCipher::AesGcm, TestKdf::Argon2id, DocForm::Standard, "new text");
  velmoran_test::write_file(work / "document.txt", "old text");

  const auto refused = decrypt(o, {});  // refused before the password is asked for
  EXPECT_EQ(refused.status, 1);
  // The prompt goes to standard output, so an empty output proves that the refusal came first.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: Output file 'document.txt' already exists. Use --force to overwrite.\n");

  // Even with --force the old file must survive a failed decryption: it may be replaced only once
  // the content has been authenticated.
  const auto wrong = decrypt(o, {"-p", "wrong", "--force"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(read_file(work / "document.txt"), "old text");

  const auto forced = decrypt(o, {"-p", "correct horse", "-f"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(read_file(work / "document.txt"), "new text");
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // two macro arguments.
  EXPECT_EQ(listing(work.path()), (std::vector<std::string>{"doc.cry", "document.txt"}));
}

TEST_F(DecryptCommand, WritesOnlyTheLastComponentOfTheRecordedName) {
  auto o = options(TestCipher::AesGcm, TestKdf::Argon2id, DocForm::Standard, "q3");
  // The folders in the recorded name are dropped: the file must appear as q3.pdf in the working
  // folder, not in a reports folder beside it.
  o.file_name = "../reports/q3.pdf";
  const auto result = decrypt(o, {"-p", "correct horse"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Successfully decrypted to: q3.pdf\n");
  EXPECT_EQ(read_file(work / "q3.pdf"), "q3");
}

TEST_F(DecryptCommand, EmptyPasswordOptionNeverPrompts) {
  auto o = options(TestCipher::ChaCha20Poly1305, TestKdf::Argon2id, DocForm::Standard, "e");
  o.password = "";
  // An empty value still counts as a given password. Were it taken as absent, the output would
  // begin with the prompt and the run would fail for lack of a terminal.
  const auto result = decrypt(o, {"-p", ""});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Successfully decrypted to: document.txt\n");
}

TEST_F(DecryptCommand, WithoutATerminalThePromptFails) {
  const auto o = options(TestCipher::AesGcm, TestKdf::Argon2id, DocForm::Standard, "x");
  const auto result = decrypt(o, {});
  EXPECT_EQ(result.status, 1);
  // The prompt is written before the read is tried, so it appears even though the read fails.
  EXPECT_EQ(result.out, "Enter password: ");
  EXPECT_EQ(result.err, "Error: Failed to read password\n");
}

TEST_F(DecryptCommand, DecryptsTheDocumentInsideAnArchive) {
  const auto o = options(TestCipher::AesGcm, TestKdf::Argon2id, DocForm::Streaming, "zipped");
  velmoran_test::encrypt_document(o).write_to(work / "inner.cry");
  velmoran_test::make_zip(work / "bundle.zip", {{"inner.cry", work / "inner.cry"}});
  // With the loose document gone, the archive is the only place the program can read it from.
  std::filesystem::remove(work / "inner.cry");

  const auto result = run_cli({"decrypt", "-v", "-i", "bundle.zip", "-p", "correct horse"},
                              work.path(), tmp.path());
  EXPECT_EQ(result.status, 0) << result.err;
  // The entry is read in place: the lines name it, not a copy.
  const std::string prefix =
      "Detected ZIP archive, validating...\nExtracting .cry file from ZIP...\n"
      "Reading entry: inner.cry\nReading file: bundle.zip\n";
  // Only the beginning is compared, since the verbose lines of the decryption itself follow.
  EXPECT_EQ(result.out.substr(0, prefix.size()), prefix);
  // The output takes its name from the document's recorded name, not from the entry or the
  // archive.
  EXPECT_EQ(read_file(work / "document.txt"), "zipped");
}

TEST_F(DecryptCommand, ReadsThePasswordFromTheFirstLineOfAFile) {
  const std::string password = " p\xC3\xA4ss word\t";  // spaces and tabs belong to it
  auto o = options(TestCipher::AesGcm, TestKdf::Argon2id, DocForm::Standard, "from a file");
  o.password = password;
  // Written once for all rows, which call run_cli directly and differ only in where the password
  // comes from.
  velmoran_test::encrypt_document(o).write_to(work / "doc.cry");
  velmoran_test::write_file(work / "lf.txt", password + "\nsecond line\n");
  velmoran_test::write_file(work / "crlf.txt", password + "\r\nsecond line\r\n");
  velmoran_test::write_file(work / "no-line-end.txt", password);
  velmoran_test::write_file(work / "lone-cr.txt", password + "\r");
  velmoran_test::write_file(work / "empty.txt", "");
  std::filesystem::create_directory(work / "folder");
  // The first line may take 64 KiB, its line end aside; a byte more is refused.
  const std::string longest(64 * 1024, 'w');
  // Exactly 65,536 bytes before the line end. Its row expects a wrong-password error, which shows
  // that the line was accepted and tried as a password; one byte more gives the length error
  // instead.
  velmoran_test::write_file(work / "longest.txt", longest + "\r\n");
  velmoran_test::write_file(work / "too-long.txt", longest + "w");

  struct Row {
    const char* file;
    // No value means that the run is given no input text, which differs from an empty text; both
    // must end with the same message.
    std::optional<std::string> stdin_text;
    int status;
    std::string err;
  };
  const Row rows[] = {
      {"lf.txt", std::nullopt, 0, ""},
      {"crlf.txt", std::nullopt, 0, ""},
      {"no-line-end.txt", std::nullopt, 0, ""},
      {"-", password + "\n", 0, ""},
      {"-", password + "\r\nmore", 0, ""},
      // Only LF and CRLF end a line.
      {"lone-cr.txt", std::nullopt, 1, "Error: AES-GCM decryption error: InvalidPassword\n"},
      {"missing.txt", std::nullopt, 1, "Error: Failed to read password file: missing.txt\n"},
      {"folder", std::nullopt, 1, "Error: Failed to read password file: folder\n"},
      {"empty.txt", std::nullopt, 1, "Error: Password file is empty: empty.txt\n"},
      {"-", "", 1, "Error: No password on standard input\n"},
      {"-", std::nullopt, 1, "Error: No password on standard input\n"},
      {"longest.txt", std::nullopt, 1, "Error: AES-GCM decryption error: InvalidPassword\n"},
      {"too-long.txt", std::nullopt, 1,
       "Error: Password file is too long (the limit is 64 KiB): too-long.txt\n"},
      {"-", longest + "w\n", 1,
       "Error: Password on standard input is too long (the limit is 64 KiB)\n"},
  };
  for (const auto& row : rows) {
    // Several rows use "-", so the label also says whether input was given. The test is for
    // presence, so an empty text counts as input.
    const std::string name = std::string(row.file) + (row.stdin_text ? " with input" : "");
    const auto result = run_cli({"decrypt", "-i", "doc.cry", "--password-file", row.file},
                                work.path(), tmp.path(), row.stdin_text);
    EXPECT_EQ(result.status, row.status) << name;
    EXPECT_EQ(result.err, row.err) << name;
    if (row.status == 0) {
      EXPECT_EQ(result.out, "Successfully decrypted to: document.txt\n") << name;
      EXPECT_EQ(read_file(work / "document.txt"), "from a file") << name;
      // Clears the way for the next successful row, which would otherwise be refused because the
      // file exists.
      std::filesystem::remove(work / "document.txt");
    } else {
      // A password source that fails must not fall back to the prompt, which would show up here.
      EXPECT_EQ(result.out, "") << name;
      EXPECT_FALSE(std::filesystem::exists(work / "document.txt")) << name;
    }
  }
  // The nine are doc.cry, the seven password files written above and the folder; missing.txt is
  // never created.
  EXPECT_EQ(listing(work.path()).size(), 9U) << "only the document and the password files";
}

}  // namespace
