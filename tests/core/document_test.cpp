// The one composition of opening a document: key derivation from the header,
// the layout rule, the body, and the pending output file's publishing rules.
#include "tavrin_core/document.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/cli_support.hpp"
#include "document/steps.hpp"
#include "support/fixtures.hpp"
#include "support/recorded_names.hpp"
#include "support/test_encrypter.hpp"
#include "tavrin_core/decrypt.hpp"
#include "tavrin_core/utils/base64.hpp"
#include "zip/entry_source.hpp"

namespace {

namespace fs = std::filesystem;
namespace doc_ns = tavrin_core::document;
using tavrin_core::models::TavrinDoc;
using tavrin_core::utils::PendingFile;
using velmoran_test::TempDir;

// Encrypts a document only to get its header. The parse result is dereferenced unchecked, so the
// options must yield a header that parses.
TavrinDoc header_of(const velmoran_test::EncryptOptions& options) {
  return *TavrinDoc::parse(velmoran_test::encrypt_document(options).header);
}

velmoran_test::EncryptOptions argon_doc() {
  velmoran_test::EncryptOptions o;
  o.kdf = velmoran_test::TestKdf::Argon2id;
  o.plaintext = "hello";
  o.salt = velmoran_test::TestBytes(16, 7);
  return o;
}

TEST(Document, DerivesTheKeyOrSaysWhichCheckFailed) {
  struct Row {
    const char* name;
    std::function<void(TavrinDoc&)> edit;
    std::optional<doc_ns::KeyFailure> failure;
  };
  // The last row gets past the Base64 check: sixteen letters of 6 bits are 96 bits, a well-formed
  // 12-byte salt, so the refusal comes from the derivation itself. The three asterisks fail one
  // step earlier, at decoding.
  const Row rows[] = {
      {"derives", [](TavrinDoc&) {}, std::nullopt},
      {"no salt", [](TavrinDoc& d) { d.salt.reset(); }, doc_ns::KeyFailure::MissingSalt},
      {"salt not Base64", [](TavrinDoc& d) { d.salt = "***"; }, doc_ns::KeyFailure::InvalidSalt},
      {"no pbkdf", [](TavrinDoc& d) { d.pbkdf.reset(); }, doc_ns::KeyFailure::MissingKdf},
      {"unknown function", [](TavrinDoc& d) { d.pbkdf->kdf.reset(); },
       doc_ns::KeyFailure::UnsupportedKdf},
      {"12-byte salt", [](TavrinDoc& d) { d.salt = "AAAAAAAAAAAAAAAA"; },
       doc_ns::KeyFailure::Derivation},
  };
  const auto options = argon_doc();
  const auto document = velmoran_test::encrypt_document(options);
  for (const auto& row : rows) {
    // Parsed anew for each row, because the edit changes the document in place.
    TavrinDoc doc = *TavrinDoc::parse(document.header);
    row.edit(doc);
    const auto key = doc_ns::derive_key(doc, tavrin_core::utils::as_bytes(options.password));
    if (!row.failure) {
      ASSERT_TRUE(key.has_value()) << row.name;
      // The encrypter's own key is the reference. With both ends given, equal also compares the
      // lengths, so a key that is merely a prefix fails.
      EXPECT_TRUE(std::equal(key->begin(), key->end(), document.key.begin(), document.key.end()))
          << row.name;
      continue;
    }
    ASSERT_FALSE(key.has_value()) << row.name;
    EXPECT_EQ(key.error().failure, *row.failure) << row.name;
  }
}

TEST(Document, LayoutFollowsTheCommandLineRule) {
  auto o = argon_doc();
  const TavrinDoc standard = header_of(o);
  o.form = velmoran_test::DocForm::Streaming;
  const TavrinDoc streaming = header_of(o);
  // The threshold itself still counts as whole; one byte more makes the content chunked.
  EXPECT_EQ(doc_ns::layout_by_content(standard, 0), doc_ns::Layout::Whole);
  EXPECT_EQ(doc_ns::layout_by_content(standard, doc_ns::chunking_threshold_bytes),
            doc_ns::Layout::Whole);
  EXPECT_EQ(doc_ns::layout_by_content(standard, doc_ns::chunking_threshold_bytes + 1),
            doc_ns::Layout::ChunkedContent);
  // A streaming header leads to the body only when there is no content: with 10 bytes of content
  // the same header is opened as whole. declares_body below looks at the header alone and stays
  // true.
  EXPECT_EQ(doc_ns::layout_by_content(streaming, 0), doc_ns::Layout::Body);
  EXPECT_EQ(doc_ns::layout_by_content(streaming, 10), doc_ns::Layout::Whole);
  EXPECT_TRUE(doc_ns::declares_body(streaming));
  EXPECT_FALSE(doc_ns::declares_body(standard));
}

// The header is read once from the front of the document; the body follows
// from where it ended, whatever the header's reads took of it.
TEST(Document, ABodyDecryptsIntoThePendingFileAndReportsProgress) {
  TempDir dir;
  auto o = argon_doc();
  o.form = velmoran_test::DocForm::Streaming;
  o.plaintext = std::string(2 * 1048576 + 5, 'z');
  const auto d = velmoran_test::encrypt_document(o);
  d.write_to(dir / "doc.cry");
  auto document = doc_ns::open_document(dir / "doc.cry");
  ASSERT_TRUE(document.has_value());
  const auto header = document->header();
  ASSERT_TRUE(header.has_value());
  // The header's end is also the offset of the first body byte, which the size computed below
  // rests on.
  EXPECT_EQ((*header)->end, d.header.size());
  const std::uint64_t body_bytes = d.bytes.size() - d.header.size();
  EXPECT_EQ(document->body_size(false), body_bytes);

  auto out = PendingFile::create_in(dir.path());
  ASSERT_TRUE(out.has_value());
  std::vector<std::uint64_t> seen;
  tavrin_core::models::streaming::Observer observer;
  observer.progress = [&](std::uint64_t done, std::uint64_t total) {
    seen.push_back(done);
    EXPECT_EQ(total, body_bytes);
  };
  // Uses the encrypter's key directly, so key derivation plays no part here. The lambda returns
  // the result of write, which lets a failed write reach decrypt_body.
  ASSERT_TRUE(tavrin_core::models::streaming::decrypt_body(
                  document->body(), (*header)->doc, d.key,
                  [&](auto bytes) { return out->write(bytes); }, observer)
                  .has_value());
  EXPECT_EQ(seen.back(), body_bytes);
  ASSERT_TRUE(out->finish().has_value());
  // Compared with true because there are three outcomes: published, name taken (false), or an
  // error. The output has been finished before it is given its name.
  ASSERT_EQ(out->publish_without_replacing("plain.bin"), true);
  EXPECT_EQ(velmoran_test::read_file(dir / "plain.bin"), o.plaintext);
}

// Where a test holds an entry's decompression: at the first piece past 1 MiB.
struct DecompressionHold {
  // The state is static because the hook is set to a plain function and carries no object. The
  // mutex guards both flags; neither is set back, so another test using this hold must clear them
  // first.
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool held = false;
  static inline bool released = false;

  // Runs on the thread that decompresses. Pieces below 1048576 bytes pass, and so do those after
  // the first hold, since held is then true. wait gives up the mutex while it sleeps, so the test
  // can take it to set released, and the predicate covers a spurious wakeup.
  static void at_piece(std::uint64_t done) {
    std::unique_lock lock(mutex);
    if (done < 1048576 || held) return;
    held = true;
    changed.notify_all();
    changed.wait(lock, [] { return released; });
  }
};

// A stop that comes while an archive entry is decompressed ahead of the
// decryption ends it there, and nothing is published.
TEST(Document, ACancelWhileAnEntryIsDecompressedEndsTheDecryption) {
  TempDir dir;
  auto o = argon_doc();
  o.form = velmoran_test::DocForm::Streaming;
  // Well above the 1 MiB at which the hold starts: a smaller entry would never set held, and the
  // wait below has no timeout.
  o.plaintext = std::string(3 * 1048576 + 5, 'q');
  velmoran_test::encrypt_document(o).write_to(dir / "doc.cry");
  velmoran_test::make_zip(dir / "doc.zip", {{"doc.cry", dir / "doc.cry"}});
  auto document = doc_ns::open_document(dir / "doc.zip");
  ASSERT_TRUE(document.has_value());

  std::atomic<bool> cancel{false};
  doc_ns::Observer observer;
  observer.cancel = &cancel;
  doc_ns::FileSink sink([&](const TavrinDoc&) { return dir / "out.bin"; },
                        doc_ns::Publish::NoReplace);
  const doc_ns::Request request{
      [&] { return tavrin_core::utils::SecretBytes(o.password.begin(), o.password.end()); }};
  // Set before the thread starts and cleared after it is joined, so that the hook is not changed
  // while a run may call it. Being static, it would otherwise act on later tests as well.
  tavrin_core::zip::detail::EntrySource::before_piece = &DecompressionHold::at_piece;
  std::optional<doc_ns::Outcome> outcome;
  std::thread decrypting([&] { outcome = doc_ns::decrypt(*document, request, sink, observer); });
  {
    // cancel is set before the release, while decompression is stopped inside the entry. When it
    // resumes, the stop is already visible, so the result does not depend on which thread is
    // faster.
    std::unique_lock lock(DecompressionHold::mutex);
    DecompressionHold::changed.wait(lock, [] { return DecompressionHold::held; });
    cancel = true;
    DecompressionHold::released = true;
    DecompressionHold::changed.notify_all();
  }
  decrypting.join();
  tavrin_core::zip::detail::EntrySource::before_piece = nullptr;
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().kind, doc_ns::FailureKind::Cancelled);
  EXPECT_EQ(velmoran_test::listing(dir.path()), (std::vector<std::string>{"doc.cry", "doc.zip"}));
}

// A refused recorded name says which rule refused it; a name that is used has no reason.
TEST(RecordedName, SaysWhichRuleRefusesIt) {
  using R = tavrin_core::utils::NameRefusal;
  // The two answers must be opposites: a row has a written name exactly when there is no refusal.
  for (const auto& row : velmoran_test::recorded_names()) {
    EXPECT_EQ(tavrin_core::utils::recorded_name_refusal(row.recorded).has_value(),
              !row.written.has_value())
        << row.recorded;
  }
  const std::vector<std::pair<std::string, R>> rows = {
      {"", R::NoName},
      {"a/..", R::NoName},
      {"/", R::NoName},
      {"a/.profile", R::Hidden},
      {"red\x1b[31m.txt", R::Control},
      {"del\x7f", R::Control},
      {"c1\xc2\x9b.txt", R::Control},
      {"invoice\xe2\x80\xae"
       "fdp.sh",
       R::Disguising},
      {"zero\xe2\x80\x8bwidth.txt", R::Disguising},
      {"bom\xef\xbb\xbf.txt", R::Disguising},
      {"line\xe2\x80\xa8sep.txt", R::LineBreak},
      {"para\xe2\x80\xa9sep.txt", R::LineBreak},
  };
  // The last component decides: a/.profile is refused as hidden, and a/.. leaves no name at all.
  // Escape, DEL and U+009B are control characters, while the invisible or direction-changing ones
  // have a reason of their own.
  for (const auto& [recorded, reason] : rows) {
    EXPECT_EQ(tavrin_core::utils::recorded_name_refusal(recorded), reason) << recorded;
  }
}

TEST(PendingOutput, PublishesWithoutReplacingAndNeverFollowsAPlantedLink) {
  TempDir dir;
  velmoran_test::write_file(dir / "victim", "keep me");
  fs::create_symlink(dir / "victim", dir / "out.txt");
  auto out = PendingFile::create_in(dir.path());
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->write(tavrin_core::utils::as_bytes("plaintext")).has_value());
  ASSERT_TRUE(out->finish().has_value());
  // false means that the name is taken, as opposed to an error. The link itself occupies out.txt,
  // and the refusal leaves the pending file usable, so the next call can publish it under a free
  // name.
  EXPECT_EQ(out->publish_without_replacing("out.txt"), false);  // the name is taken
  EXPECT_EQ(out->publish_without_replacing("free.txt"), true);
  EXPECT_EQ(velmoran_test::read_file(dir / "victim"), "keep me");
  EXPECT_EQ(velmoran_test::read_file(dir / "free.txt"), "plaintext");
}

TEST(PendingOutput, ReplacingKeepsTheModeAndRefusesWhatIsNotARegularFile) {
  TempDir dir;
  velmoran_test::write_file(dir / "private.txt", "old");
  ASSERT_EQ(::chmod((dir / "private.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const char* target : {"private.txt", "pipe"}) {
    auto out = PendingFile::create_in(dir.path());
    ASSERT_TRUE(out->write(tavrin_core::utils::as_bytes("new")).has_value());
    // The regular file is replaced and its mode 0600 is kept; the pipe is refused, and its pending
    // file goes away with out at the end of the iteration.
    const auto replaced = out->publish_replacing(target);
    EXPECT_EQ(replaced.has_value(), std::string_view(target) == "private.txt") << target;
  }
  EXPECT_EQ(velmoran_test::read_file(dir / "private.txt"), "new");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "private.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  ASSERT_EQ(::lstat((dir / "pipe").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  // Nothing unpublished stays behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The two are private.txt and pipe.
  EXPECT_EQ(entries, 2U);
}

}  // namespace

namespace {

// One description for every form: the layout, the exact size, the chunks, the
// window's estimate and the certificate rules of both faces.
TEST(Describe, GivesEveryFactOnceForEachForm) {
  using velmoran_test::DocForm;
  using Layout = doc_ns::Layout;
  struct Row {
    const char* name;
    DocForm form;
    std::size_t plaintext_bytes;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> set;
    Layout layout;
    std::uint64_t size_bytes;
    std::size_t chunk_count;
    // The first two flags need a kewc entry, and exact also the upper-case spelling. password is
    // not their opposite: with certificate mode but no kewc, all three are false.
    bool any_case, exact, password;
  };
  const std::size_t mib = 1'048'576;
  // The chunk count is the size divided by 1 MiB, rounded up: 3 MiB + 1 gives 4, 2 MiB + 5 gives
  // 3. It is 0 where the content is whole.
  const Row rows[] = {
      {"whole", DocForm::Standard, 100, {}, Layout::Whole, 100, 0, false, false, true},
      {"chunks in content",
       DocForm::InMemoryChunked,
       3 * mib + 1,
       {},
       Layout::ChunkedContent,
       3 * mib + 1,
       4,
       false,
       false,
       true},
      {"body",
       DocForm::Streaming,
       2 * mib + 5,
       {},
       Layout::Body,
       2 * mib + 5 + 0,
       3,
       false,
       false,
       true},
      {"certificate",
       DocForm::Standard,
       10,
       {{"/encryptionMode", "CERTIFICATE"}, {"/kewc", {{"recipient", "CN=A"}}}},
       Layout::Whole,
       10,
       0,
       true,
       true,
       false},
      {"certificate in lower case",
       DocForm::Standard,
       10,
       {{"/encryptionMode", "certificate"}, {"/kewc", {{"recipient", "CN=A"}}}},
       Layout::Whole,
       10,
       0,
       true,
       false,
       false},
      {"certificate without kewc",
       DocForm::Standard,
       10,
       {{"/encryptionMode", "CERTIFICATE"}},
       Layout::Whole,
       10,
       0,
       false,
       false,
       false},
  };
  TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    velmoran_test::EncryptOptions o;
    o.form = row.form;
    o.plaintext = std::string(row.plaintext_bytes, 'x');
    o.key = velmoran_test::TestBytes(32, 1);
    o.set = row.set;
    const auto doc = velmoran_test::encrypt_document(o);
    doc.write_to(dir / "doc.cry");
    const auto d = doc_ns::describe(dir / "doc.cry");
    ASSERT_TRUE(d) << d.error().error.debug();
    EXPECT_EQ(d->layout, row.layout);
    // Sealed chunks carry no tag in the body, so the body is the plaintext's size.
    EXPECT_EQ(d->size_bytes, row.size_bytes);
    EXPECT_EQ(d->chunk_count, row.chunk_count);
    EXPECT_EQ(d->certificate_any_case, row.any_case);
    EXPECT_EQ(d->certificate_exact, row.exact);
    EXPECT_EQ(d->password_mode, row.password);
    // From the header alone, a content's size is exact, its padding included.
    const auto expected_estimate =
        row.form == DocForm::Streaming ? row.chunk_count * mib : row.size_bytes;
    // A body's estimate is in full chunks: 3 chunks give 3145728 bytes for a plaintext of 2097157.
    EXPECT_EQ(d->estimated_size, expected_estimate);
  }
  // A file that cannot be opened is reported under the header stage.
  const auto missing = doc_ns::describe(dir / "missing.cry");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, doc_ns::DescribeError::Stage::Header);
}

}  // namespace
