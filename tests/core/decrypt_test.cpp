// The one decryption both faces call: each kind of document and failure
// ends in its stage and kind, through each sink, and nothing is left behind
// unless the plaintext was published whole.
#include "tavrin_core/decrypt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/test_encrypter.hpp"

namespace {

namespace fs = std::filesystem;
namespace doc_ns = tavrin_core::document;
using doc_ns::FailureKind;
using doc_ns::Stage;
using tavrin_core::models::TavrinDoc;
using velmoran_test::DocForm;
using velmoran_test::EncryptOptions;
using velmoran_test::TempDir;

constexpr std::size_t mib = 1'048'576;

// The salt is fixed, so the key derivation sees the same input each run. The letters a to w repeat
// every 23 bytes, which does not divide 1 MiB: byte 1048576 falls at position 6 of the cycle, the
// letter g, so parts put in the wrong order would not read back as the same text.
EncryptOptions quick_doc(DocForm form = DocForm::Standard, std::size_t size = 5) {
  EncryptOptions o;
  o.kdf = velmoran_test::TestKdf::Argon2id;
  o.salt = velmoran_test::TestBytes(16, 7);
  o.form = form;
  o.plaintext.resize(size);
  for (std::size_t i = 0; i < size; ++i) o.plaintext[i] = static_cast<char>('a' + i % 23);
  o.file_name = "plain.txt";
  return o;
}

// The part is counted from zero and stays 0 for failures that concern no part, such as those of
// the header stage.
struct Expected {
  Stage stage;
  FailureKind kind;
  std::size_t part = 0;
};

// A count of 0 shows that the document was refused before the password callback ran.
struct Run {
  doc_ns::Outcome outcome;
  int passwords_asked = 0;
};

// directory_iterator gives entries in no set order, so they are sorted to compare with a literal
// list.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the library's decryption by path with a password callback that counts its calls. The
// callback holds references to asked and password, so the request must not outlive this function;
// the count is read only after decrypt has returned.
Run decrypt(const fs::path& cry, doc_ns::Sink& sink, const std::string& password = "correct horse",
            bool refuse_certificate = false, const doc_ns::Observer& observer = {}) {
  int asked = 0;
  doc_ns::Request request{
      [&]() -> std::expected<tavrin_core::utils::SecretBytes, tavrin_core::TavrinError> {
        ++asked;
        return tavrin_core::utils::SecretBytes(password.begin(), password.end());
      }};
  request.refuse_certificate = refuse_certificate;
  auto outcome = doc_ns::decrypt(cry, request, sink, observer);
  return Run{std::move(outcome), asked};
}

// The path is captured by value because the sink is used after this function returns. The chooser
// ignores the header it is given, so the recorded file name does not affect where these tests
// write.
doc_ns::FileSink file_sink(const fs::path& output,
                           doc_ns::Publish rule = doc_ns::Publish::NoReplace) {
  return doc_ns::FileSink([output](const TavrinDoc&) { return output; }, rule);
}

TEST(Decrypt, EachDocumentEndsInItsStageAndKindAndLeavesOnlyAWholeOutput) {
  struct Row {
    const char* name;
    EncryptOptions options;
    // Receives the file's bytes and the header's length, so offsets can be counted from the start
    // of the body. Left empty, the document is written as it was encrypted.
    std::function<void(std::string& bytes, std::size_t header)> damage;
    std::optional<Expected> expected;  // nothing: success
    bool asks_password = true;
    std::string password = "correct horse";
    bool refuse_certificate = false;
  };
  // Three parts: two of 1 MiB and a last one of 5 bytes, numbered 0, 1 and 2.
  const auto streaming = quick_doc(DocForm::Streaming, 2 * mib + 5);
  auto unknown_cipher = quick_doc();
  unknown_cipher.set = {{"/cipherAlgo", "AES-CBC"}};
  auto unknown_kdf = quick_doc();
  unknown_kdf.set = {{"/pbkdf/algorithm", "scrypt"}};
  auto certificate = quick_doc();
  certificate.set = {{"/encryptionMode", "CERTIFICATE"}};
  auto no_salt = quick_doc();
  no_salt.remove = {"/salt"};
  // Damage at header + mib + 10 hits the eleventh byte of the second part, hence part 1. For an
  // incomplete body the expected part is the first that is not there in full: 1 MiB left holds
  // part 0 entirely and gives 1, while 1000 bytes give 0.
  const Row rows[] = {
      {"whole content", quick_doc(), {}, std::nullopt},
      {"chunks in memory", quick_doc(DocForm::InMemoryChunked, 3 * mib + 7), {}, std::nullopt},
      {"body", streaming, {}, std::nullopt},
      {"wrong password",
       quick_doc(),
       {},
       Expected{Stage::Decrypt, FailureKind::PasswordOrFirstPart},
       true,
       "wrong horse"},
      {"wrong password, body",
       streaming,
       {},
       Expected{Stage::Decrypt, FailureKind::PasswordOrFirstPart},
       true,
       "wrong horse"},
      {"second part damaged", streaming,
       [](std::string& b, std::size_t header) { b[header + mib + 10] ^= 1; },
       Expected{Stage::Decrypt, FailureKind::LaterPartDamaged, 1}},
      {"last part damaged", streaming, [](std::string& b, std::size_t) { b.back() ^= 1; },
       Expected{Stage::Decrypt, FailureKind::LaterPartDamaged, 2}},
      // A body shorter than the parts before its last is known from its size:
      // refused before the password.
      {"body cut after its first part", streaming,
       [](std::string& b, std::size_t header) { b.resize(header + mib); },
       Expected{Stage::Decrypt, FailureKind::IncompleteBody, 1}, false},
      {"body cut inside its first part", streaming,
       [](std::string& b, std::size_t header) { b.resize(header + 1000); },
       Expected{Stage::Decrypt, FailureKind::IncompleteBody, 0}, false},
      // A short last part may be the whole of it: only its tag tells.
      {"body cut inside its last part", streaming,
       [](std::string& b, std::size_t header) { b.resize(header + 2 * mib + 10); },
       Expected{Stage::Decrypt, FailureKind::LaterPartDamaged, 2}},
      {"empty file", quick_doc(), [](std::string& b, std::size_t) { b.clear(); },
       Expected{Stage::Header, FailureKind::NotADocument}, false},
      {"text, not JSON", quick_doc(), [](std::string& b, std::size_t) { b = "hello\n"; },
       Expected{Stage::Header, FailureKind::NotADocument}, false},
      {"no salt", no_salt, {}, Expected{Stage::Header, FailureKind::NotADocument}, false},
      {"unknown cipher",
       unknown_cipher,
       {},
       Expected{Stage::Header, FailureKind::UnsupportedAlgorithm},
       false},
      {"unknown key derivation",
       unknown_kdf,
       {},
       Expected{Stage::Header, FailureKind::UnsupportedAlgorithm},
       false},
      {"certificate where refused",
       certificate,
       {},
       Expected{Stage::Header, FailureKind::CertificateMode},
       false,
       "correct horse",
       true},
  };
  for (const auto& row : rows) {
    // A fresh folder for each row, so that the listing after an expected failure shows only what
    // that run left.
    TempDir dir;
    auto document = velmoran_test::encrypt_document(row.options);
    if (row.damage) row.damage(document.bytes, document.header.size());
    velmoran_test::write_file(dir / "doc.cry", document.bytes);
    auto sink = file_sink(dir / "out.txt");
    const auto run = decrypt(dir / "doc.cry", sink, row.password, row.refuse_certificate);
    // Checked for successes too: one password serves every part of a body, so the callback must
    // not run again for later parts.
    EXPECT_EQ(run.passwords_asked, row.asks_password ? 1 : 0) << row.name;
    if (!row.expected) {
      // ASSERT leaves the whole test here, since the outcome's value is read below; the remaining
      // rows would then not run.
      ASSERT_TRUE(run.outcome.has_value()) << row.name;
      EXPECT_EQ(run.outcome->output, dir / "out.txt") << row.name;
      EXPECT_EQ(run.outcome->file_name, "plain.txt") << row.name;
      EXPECT_EQ(run.outcome->plaintext_bytes, row.options.plaintext.size()) << row.name;
      EXPECT_EQ(velmoran_test::read_file(dir / "out.txt"), row.options.plaintext) << row.name;
      continue;
    }
    ASSERT_FALSE(run.outcome.has_value()) << row.name;
    EXPECT_EQ(run.outcome.error().stage, row.expected->stage) << row.name;
    EXPECT_EQ(run.outcome.error().kind, row.expected->kind) << row.name;
    EXPECT_EQ(run.outcome.error().part, row.expected->part) << row.name;
    // Parts that verified before the damaged one may already have been written, so this also shows
    // that no partial or temporary output remains.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"doc.cry"}) << row.name;
  }
}

TEST(Decrypt, EachSinkTakesOnlyVerifiedPlaintext) {
  TempDir dir;
  const auto options = quick_doc(DocForm::Streaming, 2 * mib + 5);
  auto document = velmoran_test::encrypt_document(options);
  velmoran_test::write_file(dir / "good.cry", document.bytes);
  // The flip happens after the intact copy is on disk, so the two files differ in one bit, inside
  // part 1.
  document.bytes[document.header.size() + mib + 10] ^= 1;
  velmoran_test::write_file(dir / "damaged.cry", document.bytes);

  // Discarded: the whole body is checked and nothing is written.
  doc_ns::DiscardSink discard;
  const auto checked = decrypt(dir / "good.cry", discard);
  ASSERT_TRUE(checked.outcome.has_value());
  EXPECT_EQ(checked.outcome->plaintext_bytes, options.plaintext.size());
  EXPECT_TRUE(checked.outcome->output.empty());
  doc_ns::DiscardSink discard_damaged;
  const auto refused = decrypt(dir / "damaged.cry", discard_damaged);
  ASSERT_FALSE(refused.outcome.has_value());
  EXPECT_EQ(refused.outcome.error().kind, FailureKind::LaterPartDamaged);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"damaged.cry", "good.cry"}));

  // Streamed: every part as it verifies; a damaged part ends the stream
  // after exactly the parts before it.
  for (const auto& [name, expected] :
       {std::pair{"good.cry", options.plaintext},
        std::pair{"damaged.cry", options.plaintext.substr(0, mib)}}) {
    const fs::path target = dir / (std::string(name) + ".stream");
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The sink gets a bare descriptor, which the test closes itself before reading the target
    // back.
    doc_ns::StreamSink stream(fd);
    const auto run = decrypt(dir / name, stream);
    ::close(fd);
    EXPECT_EQ(run.outcome.has_value(), std::string(name) == "good.cry") << name;
    // For the damaged document this is exactly the first 1048576 bytes: output already streamed
    // cannot be withdrawn, so the failure is told by the outcome alone.
    EXPECT_EQ(velmoran_test::read_file(target), expected) << name;
  }
}

// The steps share one folder and build on each other: out.txt exists from the start, numbering
// must leave it alone, and replacing comes last of the three because it overwrites the old text.
TEST(Decrypt, TheFileSinkNamesTheOutputByItsRule) {
  TempDir dir;
  const auto options = quick_doc();
  velmoran_test::encrypt_document(options).write_to(dir / "doc.cry");
  velmoran_test::write_file(dir / "out.txt", "old");
  ::chmod((dir / "out.txt").c_str(), 0640);

  auto refuse = file_sink(dir / "out.txt");
  const auto refused = decrypt(dir / "doc.cry", refuse);
  ASSERT_FALSE(refused.outcome.has_value());
  EXPECT_EQ(refused.outcome.error().stage, Stage::Output);
  EXPECT_EQ(refused.outcome.error().reason, doc_ns::Reason::OutputExists);
  EXPECT_EQ(refused.passwords_asked, 0);  // refused before the password is asked

  auto numbered = file_sink(dir / "out.txt", doc_ns::Publish::Numbered);
  ASSERT_TRUE(decrypt(dir / "doc.cry", numbered).outcome.has_value());
  EXPECT_EQ(numbered.output(), dir / "out-1.txt");
  EXPECT_EQ(velmoran_test::read_file(dir / "out-1.txt"), options.plaintext);

  auto replace = file_sink(dir / "out.txt", doc_ns::Publish::Replace);
  ASSERT_TRUE(decrypt(dir / "doc.cry", replace).outcome.has_value());
  EXPECT_EQ(velmoran_test::read_file(dir / "out.txt"), options.plaintext);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "out.txt").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode. The replaced file had 0640, and its successor
  // must have it too, not the mode of a newly created file.
  EXPECT_EQ(info.st_mode & 07777, 0640U);

  // A cancel seen before the name is given wins; nothing is published.
  std::atomic<bool> cancel{false};
  doc_ns::Observer observer;
  observer.cancel = &cancel;
  // The flag is raised from inside the run, by the flushed callback, so the request to stop comes
  // at a fixed point instead of depending on timing.
  observer.flushed = [&cancel] { cancel = true; };
  auto cancelled = file_sink(dir / "late.txt");
  const auto stopped = decrypt(dir / "doc.cry", cancelled, "correct horse", false, observer);
  ASSERT_FALSE(stopped.outcome.has_value());
  EXPECT_EQ(stopped.outcome.error().kind, FailureKind::Cancelled);
  EXPECT_FALSE(fs::exists(dir / "late.txt"));

  // A folder that cannot take the output.
  auto nowhere = file_sink(dir / "missing" / "out.txt");
  // The parent folder does not exist and is not created on the way; the run ends in an error.
  const auto unwritable = decrypt(dir / "doc.cry", nowhere);
  ASSERT_FALSE(unwritable.outcome.has_value());
  EXPECT_EQ(unwritable.outcome.error().kind, FailureKind::CannotWrite);
}

}  // namespace
