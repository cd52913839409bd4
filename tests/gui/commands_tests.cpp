// get_file_info and decrypt_file as functions, against real documents written
// by the test encrypter.
#include <gtest/gtest.h>

// Options are written as designated initializers naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gui/commands.hpp"
#include "support/fixtures.hpp"
#include "support/hostile_archives.hpp"
#include "support/recorded_names.hpp"
#include "support/test_encrypter.hpp"
#include "tavrin_core/decrypt.hpp"
#include "tavrin_core/models/tavrin_doc.hpp"
#include "tavrin_core/zip/extract.hpp"

// Requests to operator new from a set size on can be made to fail, as when
// memory runs out (in this process: the window's commands run in it).
namespace {
// Threshold compared on each request that reaches the replaced operator new. SIZE_MAX switches the
// failures off, since ordinary requests stay below it. It is atomic because allocations can come
// from several threads at once while a test changes it. Whoever lowers it must put SIZE_MAX back,
// as the value is shared by the whole test program.
std::atomic<std::size_t> failing_allocation_bytes{SIZE_MAX};
}  // namespace

// Replaces the global allocation function for the entire program, the linked library code
// included. The standard library's default array and nothrow forms forward to this one, so they
// meet the same threshold; the forms for over-aligned types do not.
void* operator new(std::size_t size) {
  // The comparison includes the threshold itself: with 61440 set, a request for 61440 bytes fails
  // and one for 61439 passes. Throwing before malloc means that nothing has to be released.
  // Relaxed order is enough because no other data is published through this value.
  if (size >= failing_allocation_bytes.load(std::memory_order_relaxed)) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhausted memory here, while operator new
  // must give a non-null pointer even for zero bytes. Asking for one byte instead keeps the two
  // cases apart.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// Must stay paired with the malloc above: once operator new is replaced, blocks have to go back
// through free and not through the library's own delete.
void operator delete(void* block) noexcept {
  std::free(block);
}
// The sized form that compilers may call when the size is known. free needs only the pointer, so
// the size is ignored; without this overload some deletes could bypass the pairing.
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

namespace {

// Builds the password from the characters alone, with no terminating zero byte, because the view's
// range ends before one. A terminator would become part of the password and change the derived
// key.
tavrin_core::utils::SecretBytes secret(std::string_view text) {
  return {text.begin(), text.end()};
}

namespace fs = std::filesystem;
using tavrin_core::document::numbered_candidates;
using velmoran_access_lib::gui::commands::decrypt_file;
using velmoran_access_lib::gui::commands::get_file_info;
using velmoran_access_lib::gui::commands::output_base_path;
using velmoran_access_lib::gui::commands::to_json;
using velmoran_test::DocForm;
using velmoran_test::EncryptOptions;
using velmoran_test::TestCipher;
using velmoran_test::TestKdf;

// Lists one folder level by name. Names that begin with a dot are included, so hidden leftovers
// would show as well. Subfolders appear as entries but are not searched.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order. Sorting lets callers compare the result with a fixed
  // list, which must itself be written in byte order.
  std::ranges::sort(names);
  return names;
}

// Walks through PATH by hand and returns the first entry that holds an executable `name`. When
// none does, the bare name is returned, so the caller always has something to put in its argument
// list. An unset PATH falls back to two standard folders.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The bound includes the size so that an empty entry after a trailing colon is still looked at.
  // With "/a:" the size is 3: the first pass ends at 2, the second starts at 3 and tries the bare
  // name, relative to the current folder, and the third would start at 4 and stops the loop.
  while (start <= dirs.size()) {
    // For the last entry find returns npos, the largest value, so the minimum gives the end of the
    // string. That keeps `end + 1` from wrapping round to zero and starting the walk again.
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return name;
}

// Every test gets a scratch folder and its own temporary directory, so ZIP work
// directories left behind would show.
class GuiCommands : public ::testing::Test {
 protected:
  // The old TMPDIR is copied into a string before setenv, because the pointer from getenv may stop
  // being valid once the variable changes. The folder is made before the variable names it, so
  // code that looks up the temporary directory finds one that exists.
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    fs::create_directory(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
  }
  // A variable that was unset before must be unset again rather than set to an empty string, since
  // programs can tell the two apart. That is the reason for keeping the old value as an optional.
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Sits beside docs() and not inside it, so listings of the documents folder never include the
  // temporary folder and each can be checked for leftovers separately.
  [[nodiscard]] fs::path tmp() const { return dir_ / "tmp"; }
  // Creates the folder on first use and does nothing when it exists, so tests may call this in any
  // order and as often as they like. Code that removes the folder gets a new empty one on the next
  // call.
  [[nodiscard]] fs::path docs() const {
    fs::create_directories(dir_ / "docs");
    return dir_ / "docs";
  }

  // Encrypts by the given options and stores the result under docs(). Table tests pass the same
  // name for each row, so a row's document takes the place of the one before and the folder
  // listing stays predictable.
  fs::path write_doc(const std::string& name, const EncryptOptions& options) {
    const auto path = docs() / name;
    velmoran_test::encrypt_document(options).write_to(path);
    return path;
  }

  // A ZIP archive holding `members` (paths), stored under their own names.
  fs::path zip(const std::string& name, const std::vector<fs::path>& members) {
    // The archive is built under a work name outside docs() and moved afterwards. The zip program
    // adds to an archive that already exists, so building at the final path would mix new members
    // into an old archive; here the work name is free again after each rename.
    const auto work = dir_ / "zip-work.zip";
    // -j drops the folder part of each member, so a document is stored as "inner.cry" and not
    // under its full scratch path. -q keeps the program's progress text out of the output.
    std::vector<std::string> argv = {find_program("zip"), "-q", "-j", work.string()};
    for (const auto& m : members) argv.push_back(m.string());
    const auto result = velmoran_test::run_program(argv);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a path.
    EXPECT_EQ(result.status, 0) << result.err;
    const auto path = docs() / name;
    // Source and target lie under the same scratch folder, so this is a plain rename that replaces
    // an archive of the same name in one step. A `name` with a folder in it, such as
    // "sub/Pack.Zip", needs that folder to exist already.
    fs::rename(work, path);
    return path;
  }

  velmoran_test::TempDir dir_;
  // Value of TMPDIR before the test; empty when the variable was not set at all.
  std::optional<std::string> old_tmpdir_;
};

// ---- get_file_info ----

TEST_F(GuiCommands, DescribesDocuments) {
  // Four Base64 characters carry three bytes, so 1000 characters without padding stand for 1000 /
  // 4 * 3 = 750 bytes, the encrypted_size expected in the first row. The text is no real
  // ciphertext; describing a document takes no password and does not decrypt it.
  const std::string content_1000(1000, 'A');
  struct Row {
    const char* name;
    EncryptOptions options;
    std::string expected;
  };
  // Each expected string is the complete JSON, so field order and the fields that must be null are
  // checked too. Paths such as "/content" name header fields that are overwritten or removed after
  // encryption. The sizes follow from the content: "QUJD" gives 3 bytes, "QUJDRA==" gives 6 - 2 =
  // 4, and an empty content gives 0.
  const std::vector<Row>
      rows =
          {
              {"standard AES, content of 1000 Base64 characters",
               {.file_name = "report.pdf", .set = {{"/content", content_1000}}},
               R"({"version":"1.0","cipher_algo":"AES-GCM_AAD_256","encryption_mode":"PASSWORD","kdf_algo":"PBKDF2","file_name":"report.pdf","is_streaming":false,"chunk_count":null,"encrypted_size":750,"supports_certificate":false,"output_name":"report.pdf","name_refusal":null,"failure":null,"failure_message":null})"},
              {"ChaCha20 with Argon2id, a content without padding",
               {.file_name = "a.bin",
                .cipher = TestCipher::ChaCha20Poly1305,
                .kdf = TestKdf::Argon2id,
                .set = {{"/content", "QUJD"}}},
               R"({"version":"1.0","cipher_algo":"CHACHA20-POLY1305","encryption_mode":"PASSWORD","kdf_algo":"ARGON2id","file_name":"a.bin","is_streaming":false,"chunk_count":null,"encrypted_size":3,"supports_certificate":false,"output_name":"a.bin","name_refusal":null,"failure":null,"failure_message":null})"},
              {"a padded content counts the bytes it holds, not its text's three quarters",
               {.file_name = "b.bin", .set = {{"/content", "QUJDRA=="}}},
               R"({"version":"1.0","cipher_algo":"AES-GCM_AAD_256","encryption_mode":"PASSWORD","kdf_algo":"PBKDF2","file_name":"b.bin","is_streaming":false,"chunk_count":null,"encrypted_size":4,"supports_certificate":false,"output_name":"b.bin","name_refusal":null,"failure":null,"failure_message":null})"},
              {"streaming with 5 tags but the content in the header: the content's size",
               {.file_name = "big.iso",
                .set = {{"/streamingMode", true},
                        {"/chunkSize", 7},
                        {"/chunkTags",
                         {"AAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAAAAAAAA==",
                          "AAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAAAAAAAA==",
                          "AAAAAAAAAAAAAAAAAAAAAA=="}}}},
               R"({"version":"1.0","cipher_algo":"AES-GCM_AAD_256","encryption_mode":"PASSWORD","kdf_algo":"PBKDF2","file_name":"big.iso","is_streaming":true,"chunk_count":5,"encrypted_size":5,"supports_certificate":false,"output_name":"big.iso","name_refusal":null,"failure":null,"failure_message":null})"},
              {"streaming without chunkTags",
               {.file_name = "x", .set = {{"/streamingMode", true}}},
               R"({"version":"1.0","cipher_algo":"AES-GCM_AAD_256","encryption_mode":"PASSWORD","kdf_algo":"PBKDF2","file_name":"x","is_streaming":true,"chunk_count":null,"encrypted_size":5,"supports_certificate":false,"output_name":"x","name_refusal":null,"failure":null,"failure_message":null})"},
              {"a body after the header: the body's size",
               {.file_name = "y", .form = DocForm::Streaming},
               R"({"version":"1.0","cipher_algo":"AES-GCM_AAD_256","encryption_mode":"PASSWORD","kdf_algo":"PBKDF2","file_name":"y","is_streaming":true,"chunk_count":1,"encrypted_size":5,"supports_certificate":false,"output_name":"y","name_refusal":null,"failure":null,"failure_message":null})"},
              {"no pbkdf section, no streamingMode",
               {.file_name = "x",
                .set = {{"/content", ""}},
                .remove = {"/pbkdf", "/streamingMode"}},
               R"({"version":"1.0","cipher_algo":"AES-GCM_AAD_256","encryption_mode":"PASSWORD","kdf_algo":null,"file_name":"x","is_streaming":false,"chunk_count":null,"encrypted_size":0,"supports_certificate":false,"output_name":"x","name_refusal":null,"failure":null,"failure_message":null})"},
              {"certificate with kewc",
               {.file_name = "c",
                .set = {{"/content", ""},
                        {"/encryptionMode", "CERTIFICATE"},
                        {"/kewc", {{"recipient", "r"}}}}},
               R"({"version":"1.0","cipher_algo":"AES-GCM_AAD_256","encryption_mode":"CERTIFICATE","kdf_algo":"PBKDF2","file_name":"c","is_streaming":false,"chunk_count":null,"encrypted_size":0,"supports_certificate":true,"output_name":"c","name_refusal":null,"failure":null,"failure_message":null})"},
              {"certificate without kewc",
               {.file_name = "c", .set = {{"/content", ""}, {"/encryptionMode", "CERTIFICATE"}}},
               R"({"version":"1.0","cipher_algo":"AES-GCM_AAD_256","encryption_mode":"CERTIFICATE","kdf_algo":"PBKDF2","file_name":"c","is_streaming":false,"chunk_count":null,"encrypted_size":0,"supports_certificate":false,"output_name":"c","name_refusal":null,"failure":null,"failure_message":null})"},
              {"lower-case certificate with kewc",
               {.file_name = "c",
                .set = {{"/content", ""},
                        {"/encryptionMode", "certificate"},
                        {"/kewc", {{"recipient", "r"}}}}},
               R"({"version":"1.0","cipher_algo":"AES-GCM_AAD_256","encryption_mode":"certificate","kdf_algo":"PBKDF2","file_name":"c","is_streaming":false,"chunk_count":null,"encrypted_size":0,"supports_certificate":false,"output_name":"c","name_refusal":null,"failure":null,"failure_message":null})"},
          };
  for (const auto& row : rows) {
    auto options = row.options;
    // All rows share a plaintext of five bytes. Rows that leave the content alone therefore expect
    // an encrypted_size of 5: the size counts the ciphertext, which is as long as the plaintext,
    // and not the authentication tag.
    options.plaintext = "hello";
    const auto path = write_doc("doc.cry", options);
    const auto info = get_file_info(path.string());
    // ASSERT stops the test here because the next line dereferences the result, which holds no
    // value after a failure.
    ASSERT_TRUE(info) << row.name << ": " << info.error().message;
    EXPECT_EQ(to_json(*info), row.expected) << row.name;
  }
  // The bundled sample's card says what `info` says.
  const auto sample =
      get_file_info((velmoran_test::source_dir() / "examples" / "sample.cry").string());
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->encrypted_size, 254U);
}

// One document is offered in three ways, and the last extension alone decides how it is read. Only
// the archive is opened as a ZIP, with its extension matched regardless of case; other names and a
// missing extension lead to the document reader. The same recorded name must come back each time.
TEST_F(GuiCommands, ReadsByLastExtension) {
  const auto doc = write_doc("inner.cry", {.plaintext = "x", .file_name = "inner.txt"});
  // .txt after .cry: read as a document. .ZIP in capitals: opened as an archive.
  const auto txt = docs() / "report.cry.txt";
  fs::copy_file(doc, txt);
  const auto archive = zip("Archive.ZIP", {doc});
  const auto no_ext = docs() / "noext";
  fs::copy_file(doc, no_ext);
  for (const auto& path : {txt, archive, no_ext}) {
    const auto info = get_file_info(path.string());
    ASSERT_TRUE(info) << path << ": " << info.error().message;
    EXPECT_EQ(info->file_name, "inner.txt") << path;
  }
  EXPECT_TRUE(entries(tmp()).empty()) << "ZIP work directories are removed";
}

TEST_F(GuiCommands, DescribeFailures) {
  const auto not_json = docs() / "broken.cry";
  velmoran_test::write_file(not_json, "this is not a header");
  const auto not_zip = docs() / "fake.zip";
  velmoran_test::write_file(not_zip, "PK");  // too short for the signature check
  const auto text_member = docs() / "readme.txt";
  velmoran_test::write_file(text_member, "no document here");
  const auto empty_zip = zip("nothing.zip", {text_member});

  // The expected texts are taken from the core library by calling it directly. The test thus pins
  // how the command prefixes and classifies a core error, while the core's own wording can change
  // without breaking it.
  const auto parse_error = tavrin_core::models::TavrinDoc::from_file(not_json).error().message();
  // A separate target for the direct extraction call, so that anything it leaves does not count
  // against the final check that the temporary folder is empty.
  const auto elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  const auto extract_error =
      tavrin_core::zip::extract_cry_from_zip(empty_zip, elsewhere).error().message();
  struct Row {
    fs::path path;
    std::string message;
    std::string failure;
  };
  const std::vector<Row> rows = {
      {docs() / "missing.cry", "File not found", "cannot_read"},
      {docs() / "missing.zip", "File not found", "cannot_read"},
      {docs() / "dangling.cry", "File not found", "cannot_read"},
      {not_zip, "Invalid ZIP file", "not_a_document"},
      {empty_zip, "Failed to extract .cry from ZIP: " + extract_error, "archive_entries"},
      {not_json, "Failed to parse .cry file: " + parse_error, "not_a_document"},
  };
  // The rows above hold only paths, so the link can be made after them. Its target is never
  // created: the link itself exists, but following it finds nothing, and that must be answered in
  // the same way as a name that is absent.
  fs::create_symlink(docs() / "nowhere", docs() / "dangling.cry");
  for (const auto& row : rows) {
    const auto info = get_file_info(row.path.string());
    ASSERT_FALSE(info) << row.path;
    EXPECT_EQ(info.error().message, row.message) << row.path;
    EXPECT_EQ(info.error().failure, row.failure) << row.path;
  }
  EXPECT_TRUE(entries(tmp()).empty());
}

// A ZIP archive whose one entry declares `declared` bytes (central directory and local header).
void declare_entry_size(const fs::path& archive, std::uint32_t declared) {
  // Patches the raw bytes of an archive that is already complete. Only the stated size changes and
  // the stored data stays as it was, so a huge declared size costs no disk space. The archive must
  // hold exactly one entry, because only the first header of each kind is changed.
  auto bytes = velmoran_test::read_file(archive);
  // ZIP stores numbers with the lowest byte first. For 1'073'741'825, which is 0x40000001, the
  // four bytes written are 01, 00, 00, 40.
  const auto put = [&bytes, declared](std::size_t at) {
    for (std::size_t i = 0; i < 4; ++i) {
      bytes[at + i] = static_cast<char>((declared >> (8 * i)) & 0xFFU);
    }
  };
  // The uncompressed size lies 22 bytes into a local file header and 24 bytes into a central
  // directory header. Both must be changed alike: if they differed, the archive would be refused
  // for the disagreement and the size limit would not be what is tested.
  put(bytes.find("PK\x03\x04") + 22);
  put(bytes.find("PK\x01\x02") + 24);
  velmoran_test::write_file(archive, bytes);
}

// The failures the page words by kind, met when a document is described:
// nothing the user types could help, so no password is asked.
TEST_F(GuiCommands, DescribeRefusesWhatCannotBeDecrypted) {
  const auto doc = write_doc("one.cry", {.plaintext = "x", .file_name = "one.txt"});
  const auto two = write_doc("two.cry", {.plaintext = "y", .file_name = "two.txt"});
  const auto empty = docs() / "empty.cry";
  velmoran_test::write_file(empty, "");
  const auto renamed = docs() / "notes.zip";
  velmoran_test::write_file(renamed, "plain text, renamed");
  const auto too_large = zip("large.zip", {doc});
  // One byte more than 1 GiB, which is 1'073'741'824, so this is the smallest size over the limit
  // that the answer reports in size_limit.
  declare_entry_size(too_large, 1'073'741'825);
  struct Row {
    const char* name;
    fs::path path;
    std::string message;
    std::string failure;
  };
  // The documents and the two-member archive are written while this table is being built, so all
  // inputs exist before the first one is described.
  const std::vector<Row> rows = {
      {"unknown cipher",
       write_doc("c.cry", {.plaintext = "x", .set = {{"/cipherAlgo", "AES-CBC"}}}),
       "Unsupported cipher algorithm: AES-CBC", "unsupported"},
      {"unknown key derivation",
       write_doc("k.cry", {.plaintext = "x", .set = {{"/pbkdf/algorithm", "scrypt"}}}),
       "Unsupported KDF algorithm: scrypt", "unsupported"},
      {"empty file", empty, "Failed to parse .cry file: ", "not_a_document"},
      {"text renamed .zip", renamed, "Invalid ZIP file", "not_a_document"},
      {"two documents in an archive", zip("two.zip", {doc, two}),
       "Failed to extract .cry from ZIP: Invalid encrypted file format", "archive_entries"},
      {"archive over 1 GiB", too_large, "Failed to extract .cry from ZIP: File size too big",
       "archive_too_large"},
  };
  for (const auto& row : rows) {
    const auto info = get_file_info(row.path.string());
    ASSERT_FALSE(info) << row.name;
    // Only the beginning is compared, because the row for the empty file leaves out the parser's
    // own explanation that follows the prefix.
    EXPECT_TRUE(info.error().message.starts_with(row.message))
        << row.name << ": " << info.error().message;
    EXPECT_EQ(info.error().failure, row.failure) << row.name;
    if (row.failure == "archive_too_large") {
      EXPECT_EQ(info.error().size_limit, 1'073'741'824U);
    }
  }
  EXPECT_TRUE(entries(tmp()).empty());
}

// An archive that lies about its document is refused when it is described
// and when it is decrypted, before the password is used, nothing written: an
// entry with less data than it declares as an incomplete document, one
// whose directory and local header disagree as an archive it cannot use.
TEST_F(GuiCommands, ArchivesThatLieAboutTheirDocumentAreRefused) {
  const auto doc = write_doc("doc.cry", {.plaintext = std::string(3 * 1048576, 'z'),
                                         .file_name = "out.bin",
                                         .kdf = TestKdf::Argon2id,
                                         .form = DocForm::Streaming});
  velmoran_test::write_hostile_archives(doc, docs());
  // Once the archives are made the document is removed, so the listing taken next holds archives
  // only. Any file that a refused call writes then shows up as a difference from that listing.
  fs::remove(doc);
  const auto written = entries(docs());
  for (const auto& name : velmoran_test::lying_archives()) {
    SCOPED_TRACE(name);
    const auto path = docs() / (name + ".zip");
    // The kind of lie is read from the archive's name: the ones that start with "short-" hold less
    // data than declared and count as incomplete documents, the others as unusable archives.
    const std::string failure = name.starts_with("short-") ? "incomplete" : "archive_entries";
    const auto info = get_file_info(path.string());
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().message.starts_with("Failed to extract .cry from ZIP: "))
        << info.error().message;
    EXPECT_EQ(info.error().failure, failure);
    // A wrong password would be answered "password": it is never tried.
    const auto response = decrypt_file(path.string(), secret("not the password"), std::nullopt);
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.failure, failure) << to_json(response);
    EXPECT_EQ(entries(docs()), written);
  }
  // The counterpart to the refusals: this archive made from the same document must be described
  // and decrypted. It shows that the checks above do not simply turn down whatever the helper
  // writes.
  const auto path = docs() / (std::string(velmoran_test::descriptor_archive) + ".zip");
  ASSERT_TRUE(get_file_info(path.string()));
  const auto response = decrypt_file(path.string(), secret("correct horse"), std::nullopt);
  EXPECT_TRUE(response.success) << to_json(response);
  EXPECT_EQ(fs::file_size(docs() / "out.bin"), 3U * 1048576);
  EXPECT_TRUE(entries(tmp()).empty());
}

// Memory that runs out while an archive's directory is read is named as
// memory, not as an archive the window cannot use.
TEST_F(GuiCommands, MemoryRunningOutForAnArchivesDirectoryIsNamedAsSuch) {
  // The document and the archive are made before the threshold is lowered, so that the failing
  // requests belong to the two calls under test and not to the fixture.
  const auto doc = write_doc("one.cry", {.plaintext = "x", .file_name = "one.txt"});
  const auto archive = zip("one.zip", {doc});
  // The archive's tail, where its directory is looked for, is read into 64 KiB.
  failing_allocation_bytes = 60 * 1024;
  // With the threshold at 61440 bytes, the 65536-byte buffer is refused while smaller requests
  // still succeed. Both results are kept in variables and examined later, so that the test
  // framework does not allocate under the lowered threshold.
  const auto info = get_file_info(archive.string());
  const auto response = decrypt_file(archive.string(), secret("correct horse"), std::nullopt);
  // Restored before the first ASSERT. A failed ASSERT leaves the test at once, and the lowered
  // threshold would then stay in force for the tests that run after it.
  failing_allocation_bytes = SIZE_MAX;
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().failure, "out_of_memory");
  EXPECT_EQ(info.error().message,
            "Failed to extract .cry from ZIP: I/O error: Cannot allocate memory (os error 12)");
  EXPECT_EQ(
      to_json(response),
      R"({"success":false,"output_path":"","file_name":"","error_key":"TAVRIN_ERROR_OUT_OF_MEMORY",)"
      R"("error_message":"Out of memory","failure":"out_of_memory","damaged_at":null,)"
      R"("size_limit":null,"name_refusal":null})");
  EXPECT_EQ(entries(docs()), (std::vector<std::string>{"one.cry", "one.zip"}));
}

// A path that leads to anything but a regular file is refused before it is
// opened, as the command line refuses it.
TEST_F(GuiCommands, InputsThatAreNoFilesAreRefused) {
  // Symbolic links to devices: the check has to judge what the link leads to and not the link
  // itself. Opening the first would allocate a new terminal, which is an effect of its own and a
  // reason to refuse before opening.
  fs::create_symlink("/dev/ptmx", docs() / "terminal.cry");
  fs::create_symlink("/dev/null", docs() / "null.zip");
  // Opening a pipe for reading normally blocks until someone opens it for writing. Nobody does
  // here, so code that opened first and checked afterwards could hang this test.
  ASSERT_EQ(::mkfifo((docs() / "fifo.cry").c_str(), 0600), 0);
  // Binding is what makes the socket appear as a file. Nothing ever listens or connects, as the
  // test needs only a name of that type.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (docs() / "socket.cry").string();
  // sun_path is a small fixed array and the scratch path may be long. The strict comparison leaves
  // room for the terminating zero byte, which the copy below includes through size() + 1.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  for (const char* name : {"terminal.cry", "null.zip", "fifo.cry", "socket.cry"}) {
    SCOPED_TRACE(name);
    const auto path = (docs() / name).string();
    const auto info = get_file_info(path);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().failure, "cannot_read") << info.error().message;
    const auto response = decrypt_file(path, secret("correct horse"), std::nullopt);
    EXPECT_EQ(response.failure, "cannot_read") << to_json(response);
    EXPECT_NE(response.error_message->find("not a regular file"), std::string::npos)
        << to_json(response);
  }
  ::close(listener);
  // All four names are still there and nothing was added. Closing the socket does not remove its
  // name, so "socket.cry" belongs in the list.
  EXPECT_EQ(entries(docs()),
            (std::vector<std::string>{"fifo.cry", "null.zip", "socket.cry", "terminal.cry"}));
}

// The description names the file that decrypting would write; a recorded
// name that would hide what is written is refused when decrypting, and the
// user names the output instead.
// The recorded name is the output's name when the core's rule allows it;
// otherwise the description says so (no output name) and decrypting without
// Save to… is refused.
TEST_F(GuiCommands, RecordedNames) {
  // In each row `written` holds the output name that is expected, or nothing when the recorded
  // name must be refused. That one optional drives both the check of the description and the
  // branch taken after decrypting.
  const auto& rows = velmoran_test::recorded_names();
  for (const auto& row : rows) {
    const auto input = write_doc(
        "doc.cry",
        {.plaintext = "named", .file_name = row.recorded.c_str(), .kdf = TestKdf::Argon2id});
    const auto info = get_file_info(input.string());
    ASSERT_TRUE(info) << row.recorded;
    EXPECT_EQ(info->output_name, row.written) << row.recorded;
    const auto response = decrypt_file(input.string(), secret("correct horse"), std::nullopt);
    if (row.written) {
      EXPECT_EQ(response.output_path, (docs() / *row.written).string()) << row.recorded;
      // The output is removed so that the next row finds its name free. A leftover would push a
      // later output to a numbered name and also break the listing checked for refused names.
      fs::remove(docs() / *row.written);
      continue;
    }
    EXPECT_EQ(response.error_key, "TAVRIN_ERROR_WRITE_FAILED") << row.recorded;
    EXPECT_EQ(response.failure, "name_refused") << row.recorded;
    // Both answers say which rule refused the name.
    EXPECT_TRUE(info->name_refusal.has_value()) << row.recorded;
    EXPECT_EQ(response.name_refusal, info->name_refusal) << row.recorded;
    // A refusal must happen without creating anything, so the input is the only entry. This relies
    // on earlier rows having removed their outputs.
    EXPECT_EQ(entries(docs()), std::vector<std::string>{"doc.cry"}) << row.recorded;
    // Save to…: the name the user chose is written.
    const auto chosen = docs() / "chosen.txt";
    // The same document and password now succeed with an explicit path, which shows that only the
    // recorded name stood in the way.
    EXPECT_TRUE(decrypt_file(input.string(), secret("correct horse"), chosen.string()).success);
    EXPECT_EQ(velmoran_test::read_file(chosen), "named");
    fs::remove(chosen);
  }
}

// A document is a password document unless it is in certificate mode: one
// without a mode, or with "password" in lower case, is described and
// decrypted as the command line decrypts it.
TEST_F(GuiCommands, EveryDocumentNotInCertificateModeIsAPasswordDocument) {
  // The empty optional stands for a header without the field, which is removed below; the other
  // value sets it in lower case. Both go through the same checks and must yield the same file.
  for (const auto& mode : {std::optional<std::string>(), std::optional<std::string>("password")}) {
    EncryptOptions o{.plaintext = "plain", .file_name = "out.txt", .kdf = TestKdf::Argon2id};
    if (mode) {
      o.set = {{"/encryptionMode", *mode}};
    } else {
      o.remove = {"/encryptionMode"};
    }
    const auto input = write_doc("doc.cry", o);
    ASSERT_TRUE(get_file_info(input.string())) << mode.value_or("(none)");
    const auto response = decrypt_file(input.string(), secret("correct horse"), std::nullopt);
    EXPECT_TRUE(response.success) << to_json(response);
    EXPECT_EQ(velmoran_test::read_file(docs() / "out.txt"), "plain");
    fs::remove(docs() / "out.txt");
  }
}

// ---- decrypt_file ----

std::string success_json(const fs::path& output, const std::string& file_name) {
  // ordered_json keeps the fields in the order written here, whereas the plain json type sorts
  // them by name. The text is compared as a whole with to_json, so this order is part of what is
  // checked.
  nlohmann::ordered_json j = {
      {"success", true},       {"output_path", output.string()}, {"file_name", file_name},
      {"error_key", nullptr},  {"error_message", nullptr},       {"failure", nullptr},
      {"damaged_at", nullptr}, {"size_limit", nullptr},          {"name_refusal", nullptr}};
  return j.dump();
}

// A failed answer: the key and English text, and the short name the page words it by.
std::string failure_json(const std::string& file_name, const std::string& key,
                         const std::string& message, const std::string& failure,
                         std::optional<std::uint64_t> damaged_at = std::nullopt) {
  // Starts with the three detail fields as null, which suits most failures. Cases that report a
  // size limit have to change the field afterwards.
  nlohmann::ordered_json j = {
      {"success", false},      {"output_path", ""},        {"file_name", file_name},
      {"error_key", key},      {"error_message", message}, {"failure", failure},
      {"damaged_at", nullptr}, {"size_limit", nullptr},    {"name_refusal", nullptr}};
  // Assigning to a key that already exists changes its value and keeps its place, so the field
  // order still matches.
  if (damaged_at) j["damaged_at"] = *damaged_at;
  return j.dump();
}

// Makes repeatable data that shows misplaced parts. The term i * 131 alone would repeat every 256
// bytes; i / 7 shifts it, so byte 0 is 0 but byte 256 is 36. A second part that starts at 1048576
// also begins with 36 and not 0, so parts that were swapped or written twice would not compare
// equal.
std::string plaintext_of(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return text;
}

TEST_F(GuiCommands, DecryptsEveryForm) {
  struct Row {
    const char* name;
    EncryptOptions options;
  };
  // The lengths sit at the edges of the 1048576-byte chunks: two full chunks with a short third of
  // 1234 bytes, exactly one chunk, and no plaintext at all. The file names differ from row to row
  // because outputs are kept until the end and a repeated name would be numbered.
  const std::vector<Row> rows = {
      {"standard AES-GCM, PBKDF2", {.plaintext = "standard text", .file_name = "a.txt"}},
      {"standard ChaCha20, Argon2id",
       {.plaintext = plaintext_of(5000),
        .file_name = "b.bin",
        .cipher = TestCipher::ChaCha20Poly1305,
        .kdf = TestKdf::Argon2id}},
      {"streaming AES-GCM, three chunks",
       {.plaintext = plaintext_of(2 * 1048576 + 1234),
        .file_name = "c.bin",
        .kdf = TestKdf::Argon2id,
        .form = DocForm::Streaming}},
      {"streaming ChaCha20, exactly one chunk",
       {.plaintext = plaintext_of(1048576),
        .file_name = "d.bin",
        .cipher = TestCipher::ChaCha20Poly1305,
        .kdf = TestKdf::Argon2id,
        .form = DocForm::Streaming}},
      {"streaming, empty plaintext",
       {.plaintext = "",
        .file_name = "e.bin",
        .kdf = TestKdf::Argon2id,
        .form = DocForm::Streaming}},
      {"streamingMode without chunkTags decrypts content",
       {.plaintext = "from content",
        .file_name = "f.txt",
        .kdf = TestKdf::Argon2id,
        .set = {{"/streamingMode", true}}}},
      // The ciphertext is in `content`, so the header's streamingMode and
      // chunkTags do not point at a body: decrypted as the command line does.
      {"chunks in content with streamingMode",
       {.plaintext = plaintext_of(3 * 1048576 + 77),
        .file_name = "g.bin",
        .kdf = TestKdf::Argon2id,
        .form = DocForm::InMemoryChunked,
        .set = {{"/streamingMode", true}}}},
      {"chunks in content",
       {.plaintext = plaintext_of(3 * 1048576 + 5),
        .file_name = "h.bin",
        .cipher = TestCipher::ChaCha20Poly1305,
        .kdf = TestKdf::Argon2id,
        .form = DocForm::InMemoryChunked}},
  };
  for (const auto& row : rows) {
    const auto input = write_doc(std::string(row.options.file_name) + ".cry", row.options);
    const auto expected_output = docs() / row.options.file_name;
    const auto response = decrypt_file(input.string(), secret(row.options.password), std::nullopt);
    EXPECT_EQ(to_json(response), success_json(expected_output, row.options.file_name)) << row.name;
    ASSERT_TRUE(fs::exists(expected_output)) << row.name;
    // Compared inside EXPECT_TRUE so that a mismatch reports the row's name and does not print
    // megabytes of binary data, as EXPECT_EQ would.
    EXPECT_TRUE(velmoran_test::read_file(expected_output) == row.options.plaintext) << row.name;
  }
  // Only inputs and outputs: no temporary files left.
  EXPECT_EQ(entries(docs()).size(), 2 * rows.size());
}

TEST_F(GuiCommands, DecryptsZipNextToTheArchive) {
  const auto doc = write_doc(
      "inner.cry", {.plaintext = "zipped", .file_name = "zipped.txt", .kdf = TestKdf::Argon2id});
  // The archive lies in a subfolder while the document it was made from lies in docs(). The output
  // is expected in the subfolder, which shows that it follows the archive's place. The folder has
  // to exist before zip() renames the archive into it.
  const auto sub = docs() / "sub";
  fs::create_directory(sub);
  const auto archive = zip("sub/Pack.Zip", {doc});
  const auto response = decrypt_file(archive.string(), secret("correct horse"), std::nullopt);
  EXPECT_EQ(to_json(response), success_json(sub / "zipped.txt", "zipped.txt"));
  EXPECT_EQ(velmoran_test::read_file(sub / "zipped.txt"), "zipped");
  EXPECT_TRUE(entries(tmp()).empty()) << "the work directory is removed";
}

TEST_F(GuiCommands, DecryptFailures) {
  const EncryptOptions base{
      .plaintext = "secret", .file_name = "out.txt", .kdf = TestKdf::Argon2id};
  // Gives back a changed copy, so each row starts from the same valid document and differs only in
  // what its function touches. `base` itself stays valid and serves as the row for a wrong
  // password.
  const auto with = [&](std::function<void(EncryptOptions&)> change) {
    auto o = base;
    change(o);
    return o;
  };
  struct Row {
    const char* name;
    EncryptOptions options;
    std::string password;
    std::string expected;
  };
  const std::string f = "out.txt";
  const std::string invalid_format = "TAVRIN_ERROR_INVALID_ENCRYPTED_FILE_FORMAT";
  const std::string certificate = "TAVRIN_ERROR_CERTIFICATE_MODE_NOT_SUPPORTED";
  const std::string cert_message = "Certificate mode not yet supported in GUI";
  const std::vector<Row> rows = {
      {"certificate mode", with([](auto& o) {
         o.set = {{"/encryptionMode", "CERTIFICATE"}};
       }),
       "correct horse", failure_json(f, certificate, cert_message, "certificate")},
      {"certificate mode in lower case", with([](auto& o) {
         o.set = {{"/encryptionMode", "certificate"}};
       }),
       "correct horse", failure_json(f, certificate, cert_message, "certificate")},
      {"no pbkdf", with([](auto& o) { o.remove = {"/pbkdf"}; }), "correct horse",
       failure_json(f, invalid_format, "Missing PBKDF configuration or salt", "not_a_document")},
      {"no salt", with([](auto& o) { o.remove = {"/salt"}; }), "correct horse",
       failure_json(f, invalid_format, "Missing PBKDF configuration or salt", "not_a_document")},
      {"salt not Base64", with([](auto& o) {
         // A salt that cannot be decoded is reported as an encoding error. It differs from the row
         // with a 12-byte salt, which decodes well and is refused one step later.
         o.set = {{"/salt", "not base64!"}};
       }),
       "correct horse", failure_json(f, invalid_format, "Invalid salt encoding", "not_a_document")},
      {"unknown KDF", with([](auto& o) {
         // Algorithm names are matched with their exact case: "ARGON2id" is the spelling that
         // accepted documents carry, so this one is unknown. The encryption mode differs, as the
         // row with lower-case "certificate" is still recognised.
         o.set = {{"/pbkdf/algorithm", "argon2id"}};
       }),
       "correct horse",
       failure_json(f, invalid_format, "Unsupported KDF algorithm: argon2id", "unsupported")},
      {"12-byte salt", with([](auto& o) {
         // Sixteen Base64 characters decode to 16 / 4 * 3 = 12 bytes. The encoding is valid, so
         // the error comes from key derivation, which does not accept this length.
         o.set = {{"/salt", "AAAAAAAAAAAAAAAA"}};
       }),
       "correct horse",
       failure_json(f, "TAVRIN_ERROR_KEY_DERIVATION",
                    tavrin_core::TavrinError(tavrin_core::ErrorKind::KeyDerivation).message(),
                    "not_a_document")},
      {"content not Base64", with([](auto& o) {
         // Four characters are a valid length for Base64, but '@' is not in its alphabet, so it is
         // the characters that get refused and not the length.
         o.set = {{"/content", "@@@@"}};
       }),
       "correct horse",
       failure_json(f, invalid_format, "Invalid content encoding", "not_a_document")},
      {"unknown cipher, standard", with([](auto& o) {
         o.set = {{"/cipherAlgo", "AES-CBC"}};
       }),
       "correct horse",
       failure_json(f, "TAVRIN_ERROR_UNSUPPORTED_CIPHER_ALGORITHM",
                    "Unsupported cipher algorithm: AES-CBC", "unsupported")},
      {"unknown cipher, streaming", with([](auto& o) {
         o.form = DocForm::Streaming;
         o.set = {{"/cipherAlgo", "AES-CBC"}};
       }),
       "correct horse",
       failure_json(f, "TAVRIN_ERROR_UNSUPPORTED_CIPHER_ALGORITHM",
                    "Unsupported cipher algorithm: AES-CBC", "unsupported")},
      {"wrong password, standard", base, "wrong horse",
       failure_json(f, "TAVRIN_ERROR_INVALID_PASSWORD", "Invalid password", "password")},
      {"wrong password, streaming", with([](auto& o) {
         o.form = DocForm::Streaming;
         // Three chunks, all encrypted under another key. The very first one fails its check, and
         // with no chunk verified the answer is "password" and carries no position.
         o.plaintext = plaintext_of(3 * 1048576);
       }),
       "wrong horse",
       failure_json(f, "TAVRIN_ERROR_DECRYPT_CONTENT", "Decryption failed", "password")},
      {"newline between header and body", with([](auto& o) {
         o.form = DocForm::Streaming;
         // The extra byte shifts the whole body by one, so the first chunk is checked against the
         // wrong bytes. That cannot be told from a wrong key, which is why the right password is
         // answered with "password" here.
         o.after_header = "\n";
       }),
       "correct horse",
       failure_json(f, "TAVRIN_ERROR_DECRYPT_CONTENT", "Decryption failed", "password")},
      {"damaged last chunk, streaming", with([](auto& o) {
         o.form = DocForm::Streaming;
         // Two full chunks and a third of 10 bytes. The third starts at 2 * 1048576 = 2097152, the
         // position expected in damaged_at.
         o.plaintext = plaintext_of(2 * 1048576 + 10);
         // Index 2 is the tag of the last chunk; the replacement still decodes to 16 bytes, so
         // only its value is wrong. The two chunks before it verify, which proves the password
         // right, and so the answer is "damaged" and not "password". Their plaintext must not be
         // left on disk either.
         o.edit = [](nlohmann::ordered_json& h) { h["chunkTags"][2] = "AAAAAAAAAAAAAAAAAAAAAA=="; };
       }),
       "correct horse",
       failure_json(f, "TAVRIN_ERROR_DECRYPT_CONTENT", "Decryption failed", "damaged",
                    2 * 1048576)},
  };
  for (const auto& row : rows) {
    const auto input = write_doc("doc.cry", row.options);
    const auto response = decrypt_file(input.string(), secret(row.password), std::nullopt);
    EXPECT_EQ(to_json(response), row.expected) << row.name;
    // No output, complete or partial, and no temporary file.
    EXPECT_EQ(entries(docs()), std::vector<std::string>{"doc.cry"}) << row.name;
  }
}

TEST_F(GuiCommands, DecryptFailuresBeforeTheHeader) {
  const auto not_json = docs() / "broken.cry";
  // JSON that breaks off after a key, so the parser fails before any field is available.
  velmoran_test::write_file(not_json, "{\"version\":");
  const auto text_member = docs() / "readme.txt";
  velmoran_test::write_file(text_member, "no document here");
  const auto empty_zip = zip("nothing.zip", {text_member});
  // Key and message are taken from the core's own error objects, so the table checks that the
  // command passes both on unchanged.
  const auto parse_error = tavrin_core::models::TavrinDoc::from_file(not_json).error();
  const auto extract_error = tavrin_core::zip::extract_cry_from_zip(empty_zip, tmp()).error();
  // The direct extraction above was given the temporary folder as its target. Emptying it here
  // means that the last check speaks only of what decrypt_file leaves.
  fs::remove_all(tmp());
  fs::create_directory(tmp());

  const auto one_doc = write_doc("one.cry", {.plaintext = "x"});
  const auto too_large = zip("large.zip", {one_doc});
  declare_entry_size(too_large, 1'073'741'825);
  // The archive keeps its own copy of the document, so the loose file is no longer needed.
  fs::remove(one_doc);
  // Parsed into the ordered type so that filling in size_limit keeps the field order. failure_json
  // has no parameter for this field.
  auto too_large_json = nlohmann::ordered_json::parse(
      failure_json("", "TAVRIN_ERROR_FILE_SIZE_TOO_BIG", "File size too big", "archive_too_large"));
  too_large_json["size_limit"] = 1'073'741'824U;
  const std::vector<std::pair<fs::path, std::string>> rows = {
      {too_large, too_large_json.dump()},
      {docs() / "missing.cry",
       failure_json("", "TAVRIN_ERROR_FILE_NOT_FOUND", "File not found", "cannot_read")},
      {empty_zip, failure_json("", std::string(extract_error.localization_key()),
                               extract_error.message(), "archive_entries")},
      {not_json, failure_json("", std::string(parse_error.localization_key()),
                              parse_error.message(), "not_a_document")},
  };
  for (const auto& [path, expected] : rows) {
    // The recorded name is empty in these answers because no header could be read. The password
    // plays no part, as the failures come before it is used.
    EXPECT_EQ(to_json(decrypt_file(path.string(), secret("pw"), std::nullopt)), expected) << path;
  }
  EXPECT_TRUE(entries(tmp()).empty());
}

// A streaming body cut short, as by an interrupted download, shorter than the
// parts before its last: the description shows the document and says it is
// incomplete, and decrypting says so whatever the password, since that is
// known before the key.
TEST_F(GuiCommands, IncompleteBody) {
  // 3 * 1048576 + 10 bytes make four parts: three full ones and a last of 10 bytes.
  const auto input = write_doc("doc.cry", {.plaintext = plaintext_of(3 * 1048576 + 10),
                                           .kdf = TestKdf::Argon2id,
                                           .form = DocForm::Streaming});
  // The body ends the file, so shortening the file takes the bytes from the body and leaves the
  // header whole. What remains is 2 * 1048576 + 10 bytes: two full parts and 10 bytes of the
  // third, hence "before part 3 of 4".
  fs::resize_file(input, fs::file_size(input) - 1048576);
  const auto info = get_file_info(input.string());
  // The call itself succeeds. A shortened document can still be described, and the problem is
  // carried in the failure fields of the description and not as an error.
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->failure, "incomplete");
  EXPECT_EQ(info->failure_message, "The body ends before part 3 of 4");
  EXPECT_EQ(info->chunk_count, 4U);
  EXPECT_EQ(info->encrypted_size, 2U * 1048576 + 10);
  // The right and the wrong password must get the same answer, because the lengths already show
  // that the body is incomplete.
  for (const char* password : {"correct horse", "wrong horse"}) {
    const auto response = decrypt_file(input.string(), secret(password), std::nullopt);
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.failure, "incomplete") << to_json(response);
    EXPECT_EQ(response.damaged_at, std::nullopt);
  }
  EXPECT_EQ(entries(docs()), std::vector<std::string>{"doc.cry"});
}

TEST_F(GuiCommands, WriteFailureNamesTheSystemError) {
  const auto input = write_doc("doc.cry", {.plaintext = "x", .kdf = TestKdf::Argon2id});
  // The parent folder is missing, so no output can be created there. The answer still gives the
  // document's recorded name, here the encrypter's default, and not the chosen path.
  const auto target = (docs() / "no-such-folder" / "out.txt").string();
  EXPECT_EQ(to_json(decrypt_file(input.string(), secret("correct horse"), target)),
            failure_json("document.txt", "TAVRIN_ERROR_WRITE_FAILED",
                         "Failed to write output file: No such file or directory (os error 2)",
                         "cannot_write"));
}

TEST(OutputNaming, NumberedAlternatives) {
  struct Row {
    std::string file_path;
    std::string header_name;
    std::optional<std::string> output_path;
    std::string base;
    std::string first_alternative;
  };
  // `first_alternative` shows where the number goes: before the last extension, or at the end of a
  // name without one. A path from the user is taken as it stands, while a recorded name is cut to
  // its last usable part. One literal is split because a hex escape would otherwise take in the
  // digit after it, and one has an explicit length because it contains a zero byte.
  const std::vector<Row> rows = {
      {"/d/in.cry", "report.pdf", {}, "/d/report.pdf", "/d/report-1.pdf"},
      {"/d/in.cry", "archive.tar.gz", {}, "/d/archive.tar.gz", "/d/archive.tar-1.gz"},
      {"/d/in.cry", "notes", {}, "/d/notes", "/d/notes-1"},
      // Hidden names and names with C0, DEL or C1 controls are not used.
      {"/d/in.cry", ".profile", {}, "/d/file", "/d/file-1"},
      {"/d/in.cry", "tab\there.txt", {}, "/d/file", "/d/file-1"},
      {"/d/in.cry", "del\x7f.txt", {}, "/d/file", "/d/file-1"},
      {"/d/in.cry",
       "csi\xc2\x9b"
       "2J.txt",
       {},
       "/d/file",
       "/d/file-1"},
      {"/d/in.cry", "caf\xc3\xa9.txt", {}, "/d/caf\xc3\xa9.txt", "/d/caf\xc3\xa9-1.txt"},
      {"/d/in.cry", "ignored", "/out/.hidden\x7f", "/out/.hidden\x7f", "/out/.hidden\x7f-1"},
      {"/d/in.cry", "../../etc/evil.txt", {}, "/d/evil.txt", "/d/evil-1.txt"},
      {"/d/in.cry", "/etc/passwd", {}, "/d/passwd", "/d/passwd-1"},
      {"/d/in.cry", "a/b/./", {}, "/d/b", "/d/b-1"},
      {"/d/in.cry", "", {}, "/d/file", "/d/file-1"},
      {"/d/in.cry", ".", {}, "/d/file", "/d/file-1"},
      {"/d/in.cry", "x/..", {}, "/d/file", "/d/file-1"},
      {"/d/in.cry", std::string("..\0x", 4), {}, "/d/file", "/d/file-1"},
      {"in.cry", "r.txt", {}, "./r.txt", "./r-1.txt"},
      {"/d/in.cry", "ignored.txt", "/out/chosen.md", "/out/chosen.md", "/out/chosen-1.md"},
      {"/d/in.cry", "ignored.txt", "plain", "plain", "./plain-1"},
  };
  for (const auto& row : rows) {
    const auto base = output_base_path(row.file_path, row.header_name, row.output_path);
    EXPECT_EQ(base.string(), row.base) << row.header_name;
    const auto candidates = numbered_candidates(base);
    // The first candidate is the name itself and the other 999 carry the numbers 1 to 999, so
    // index and number agree, as the last check with 999 confirms.
    ASSERT_EQ(candidates.size(), 1000U);
    EXPECT_EQ(candidates[0], base);
    EXPECT_EQ(candidates[1].string(), row.first_alternative) << row.header_name;
  }
  const auto candidates = numbered_candidates("/d/report.pdf");
  EXPECT_EQ(candidates[999].string(), "/d/report-999.pdf");
}

TEST_F(GuiCommands, TakesTheFirstFreeName) {
  // The recorded name has a folder part that must not influence where the output goes. The answer
  // reports it unchanged in file_name, while output_path uses only "report.pdf", numbered.
  const auto input = write_doc(
      "doc.cry", {.plaintext = "new", .file_name = "../report.pdf", .kdf = TestKdf::Argon2id});
  // Two names are taken, so the search has to pass "report.pdf" and "report-1.pdf" and settle on
  // "report-2.pdf". The old content is read again afterwards to show that it was left alone.
  velmoran_test::write_file(docs() / "report.pdf", "old");
  velmoran_test::write_file(docs() / "report-1.pdf", "old 1");
  const auto response = decrypt_file(input.string(), secret("correct horse"), std::nullopt);
  EXPECT_EQ(to_json(response), success_json(docs() / "report-2.pdf", "../report.pdf"));
  EXPECT_EQ(velmoran_test::read_file(docs() / "report.pdf"), "old");
  EXPECT_EQ(velmoran_test::read_file(docs() / "report-2.pdf"), "new");
}

TEST_F(GuiCommands, RefusesWhenAllNamesAreTaken) {
  const auto input =
      write_doc("doc.cry", {.plaintext = "x", .file_name = "n.txt", .kdf = TestKdf::Argon2id});
  // Occupies each name the search may try, using the same function that produces the candidates.
  for (const auto& c : numbered_candidates(docs() / "n.txt")) velmoran_test::write_file(c, "");
  EXPECT_EQ(to_json(decrypt_file(input.string(), secret("correct horse"), std::nullopt)),
            failure_json("n.txt", "TAVRIN_ERROR_WRITE_FAILED",
                         "Too many existing files with same name", "cannot_write"));
  // The 1000 occupied names and the document itself. One more would be an output or a temporary
  // file left behind.
  EXPECT_EQ(entries(docs()).size(), 1001U);
}

// A file that appears at the chosen name while the document is being
// decrypted is kept; the output takes the next free name.
TEST_F(GuiCommands, NeverReplacesAFileThatAppearsMeanwhile) {
  const auto input = docs() / "big.cry";
  // 48 MiB take many chunks, so progress is reported while much of the body is still to be
  // decrypted and the name can be taken in between.
  velmoran_test::write_large_streaming_document(
      input, {.file_name = "big.bin", .kdf = TestKdf::Argon2id, .form = DocForm::Streaming},
      48ULL * 1048576);
  // Someone takes the name while the body is being decrypted.
  bool squatted = false;
  velmoran_access_lib::gui::commands::Watch observer;
  observer.progress = [&](velmoran_access_lib::gui::commands::Phase phase, std::uint64_t done,
                          std::uint64_t) {
    // Reports from key derivation and the one with no bytes done are passed over, so the name is
    // taken only after decryption has really produced something.
    if (phase != velmoran_access_lib::gui::commands::Phase::Decrypting || done == 0) return;
    if (!squatted) velmoran_test::write_file(docs() / "big.bin", "someone else's");
    squatted = true;
  };
  const auto response =
      decrypt_file(input.string(), secret("correct horse"), std::nullopt, observer);
  // Without any report the file would never have been put in the way, and the checks below would
  // not be about a name taken meanwhile.
  ASSERT_TRUE(squatted) << "no progress was reported";
  EXPECT_EQ(to_json(response), success_json(docs() / "big-1.bin", "big.bin"));
  EXPECT_EQ(velmoran_test::read_file(docs() / "big.bin"), "someone else's");
  EXPECT_EQ(fs::file_size(docs() / "big-1.bin"), 48ULL * 1048576);
}

// Swaps made while the window derives the key or decrypts: the document is
// the one opened when the work began, the output goes to the folder opened
// then, wherever that folder is by now, and the page is told where that is; a
// link put at the chosen name is never written through.
TEST_F(GuiCommands, SwapsDuringTheWorkNeitherRedirectNorFollow) {
  using velmoran_access_lib::gui::commands::Phase;
  struct Row {
    const char* name;
    Phase phase;
    bool save_to;  // the user chose inbox/out.bin in Save to…
    // A plain function pointer is enough because the lambdas in the table capture nothing; the
    // folder they work on is passed in when the swap is made.
    void (*swap)(const fs::path& docs);
    bool success;
  };
  const Row rows[] = {
      {"folder replaced by a link", Phase::Deriving, false,
       [](const fs::path& d) {
         // Afterwards the old path leads to "elsewhere" and the folder that was opened carries
         // another name. Output created by path would land in "elsewhere", output created through
         // the opened folder in "inbox.real".
         fs::rename(d / "inbox", d / "inbox.real");
         fs::create_directory_symlink("elsewhere", d / "inbox");
       },
       true},
      {"document replaced by another", Phase::Deriving, false,
       [](const fs::path& d) {
         // The other document is written beside the first and renamed over it, so the path changes
         // to a different file in one step while a file already open keeps the old content. Its
         // different plaintext would show which one was decrypted.
         velmoran_test::encrypt_document({.plaintext = "someone else's", .file_name = "out.bin"})
             .write_to(d / "inbox" / "other.cry");
         fs::rename(d / "inbox" / "other.cry", d / "inbox" / "doc.cry");
         fs::rename(d / "inbox", d / "inbox.real");
       },
       true},
      {"chosen name replaced by a link", Phase::Decrypting, true,
       [](const fs::path& d) {
         fs::remove(d / "inbox" / "out.bin");
         // The target does not exist, so writing through the link would create it and the listing
         // of "elsewhere" would no longer be empty. The relative path still holds after the folder
         // is renamed, because both folders stay side by side.
         fs::create_symlink("../elsewhere/target", d / "inbox" / "out.bin");
         fs::rename(d / "inbox", d / "inbox.real");
       },
       false},
  };
  const std::string plaintext(2 * 1048576 + 5, 's');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts each row from nothing. After the first row "inbox" is a symbolic link, and remove_all
    // deletes the link itself without touching what it points to.
    for (const char* folder : {"inbox", "inbox.real", "elsewhere"}) fs::remove_all(docs() / folder);
    fs::create_directory(docs() / "inbox");
    fs::create_directory(docs() / "elsewhere");
    velmoran_test::encrypt_document({.plaintext = plaintext,
                                     .file_name = "out.bin",
                                     .kdf = TestKdf::Argon2id,
                                     .form = DocForm::Streaming})
        .write_to(docs() / "inbox" / "doc.cry");
    std::optional<std::string> chosen;
    if (row.save_to) {
      // Stands for the file the user agreed to replace in Save to…. The swap later removes it and
      // puts a link in its place.
      velmoran_test::write_file(docs() / "inbox" / "out.bin", "old");
      chosen = (docs() / "inbox" / "out.bin").string();
    }
    bool swapped = false;
    velmoran_access_lib::gui::commands::Watch watch;
    watch.progress = [&](Phase phase, std::uint64_t, std::uint64_t) {
      // The swap is made on the first report of the wanted phase only. The renames cannot be
      // repeated, since the folders have already moved by then.
      if (phase == row.phase && !swapped) row.swap(docs());
      swapped = swapped || phase == row.phase;
    };
    const auto response = decrypt_file((docs() / "inbox" / "doc.cry").string(),
                                       secret("correct horse"), chosen, watch);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(response.success, row.success) << to_json(response);
    EXPECT_EQ(entries(docs() / "elsewhere"), std::vector<std::string>{}) << "written through";
    // Only the docs folder is resolved, because the answer gives the real location even if the
    // scratch folder is reached through links. The last part is appended unresolved, since in one
    // row it is itself the link to be examined.
    const auto real = fs::canonical(docs()) / "inbox.real" / "out.bin";
    if (row.success) {
      EXPECT_EQ(response.output_path, real.string());
      EXPECT_EQ(velmoran_test::read_file(real), plaintext);
    } else {
      EXPECT_EQ(response.failure, "cannot_write") << to_json(response);
      // The link must still be there: the refused write neither followed it nor put a file in its
      // place.
      EXPECT_TRUE(fs::is_symlink(real));
    }
  }
}

// A cancel is seen at every check: before the key, between body chunks, and
// after an in-memory decryption; each leaves nothing behind.
TEST_F(GuiCommands, CancelLeavesNothing) {
  using velmoran_access_lib::gui::commands::Phase;
  const auto body = docs() / "big.cry";
  velmoran_test::write_large_streaming_document(
      body, {.file_name = "big.bin", .kdf = TestKdf::Argon2id, .form = DocForm::Streaming},
      16ULL * 1048576);
  const auto content = write_doc(
      "small.cry", {.plaintext = "short", .file_name = "small.txt", .kdf = TestKdf::Argon2id});
  const std::string cancelled_key = "TAVRIN_ERROR_CANCELLED";
  struct Row {
    const char* name;
    fs::path input;
    Phase phase;
    std::uint64_t after_bytes;  // cancel once this many bytes of the phase are done
    std::string file_name;
  };
  // after_bytes of 0 cancels at the first report of the phase. The middle row waits for 3 MiB out
  // of 16, so some output has already been produced that has to be cleaned up again.
  const std::vector<Row> rows = {
      {"while deriving", body, Phase::Deriving, 0, "big.bin"},
      {"mid-body", body, Phase::Decrypting, 3 * 1048576, "big.bin"},
      {"in-memory content", content, Phase::Decrypting, 0, "small.txt"},
  };
  for (const auto& row : rows) {
    // A new flag for each row, since a flag that is already set would stop the next row before it
    // reached its phase. It is declared before the call and outlives it, as the watch holds only a
    // pointer.
    std::atomic<bool> cancel{false};
    velmoran_access_lib::gui::commands::Watch watch;
    watch.cancel = &cancel;
    std::vector<Phase> phases;
    watch.progress = [&](Phase phase, std::uint64_t done, std::uint64_t total) {
      EXPECT_LE(done, total) << row.name;
      // Records a phase only when it changes, so many reports from the same phase leave one entry
      // and front() is the phase reported first.
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
      if (phase == row.phase && done >= row.after_bytes) cancel = true;
    };
    const auto response =
        decrypt_file(row.input.string(), secret("correct horse"), std::nullopt, watch);
    EXPECT_EQ(to_json(response),
              failure_json(row.file_name, cancelled_key, "Cancelled", "cancelled"))
        << row.name;
    EXPECT_EQ(phases.front(), Phase::Deriving) << row.name;
    // The inputs of all rows are kept throughout, so the same two names must be listed after each
    // cancel.
    EXPECT_EQ(entries(docs()), (std::vector<std::string>{"big.cry", "small.cry"})) << row.name;
  }
}

// An archive is read in place: describing and decrypting it write nothing
// to the temporary folder, and each call reads the archive as it is now.
TEST_F(GuiCommands, ReadsAnArchiveInPlaceEachTime) {
  const auto doc = write_doc(
      "inner.cry", {.plaintext = "kept", .file_name = "kept.txt", .kdf = TestKdf::Argon2id});
  const auto archive = zip("pack.zip", {doc});
  ASSERT_TRUE(get_file_info(archive.string()));
  EXPECT_TRUE(entries(tmp()).empty());
  // Replaced between the description and the decryption: the new archive is read.
  const auto other = write_doc(
      "inner.cry", {.plaintext = "fresh", .file_name = "fresh.txt", .kdf = TestKdf::Argon2id});
  // The new document has the same member name and the archive the same path, so only the content
  // differs. Because zip() renames a finished archive into place, the path now leads to a new
  // file, and an answer with "kept" would mean that something was remembered from the first call.
  zip("pack.zip", {other});
  const auto fresh = decrypt_file(archive.string(), secret("correct horse"), std::nullopt);
  EXPECT_EQ(to_json(fresh), success_json(docs() / "fresh.txt", "fresh.txt"));
  EXPECT_EQ(velmoran_test::read_file(docs() / "fresh.txt"), "fresh");
  EXPECT_TRUE(entries(tmp()).empty());
}

TEST_F(GuiCommands, ConcurrentCallsOnTheSameZip) {
  const auto doc = write_doc(
      "inner.cry",
      {.plaintext = plaintext_of(70000), .file_name = "same.bin", .kdf = TestKdf::Argon2id});
  const auto archive = zip("shared.zip", {doc});
  fs::remove(doc);
  // Eight descriptions and three decryptions run at once on one archive. All three decryptions
  // want the same output name, so they compete for it as well.
  constexpr int infos = 8;
  constexpr int decrypts = 3;
  // The result vectors get their full size before any thread starts. Each thread writes to its own
  // element and the vectors never grow, so no lock is needed.
  std::vector<std::string> info_results(infos);
  std::vector<velmoran_access_lib::gui::commands::DecryptionResponse> decrypt_results(decrypts);
  std::vector<std::thread> threads;
  for (int i = 0; i < infos; ++i) {
    // The index is captured by value because the loop changes it while threads are starting; the
    // rest is captured by reference and stays alive until the join.
    threads.emplace_back([&, i] {
      const auto r = get_file_info(archive.string());
      info_results[static_cast<std::size_t>(i)] = r ? r->file_name : "error: " + r.error().message;
    });
  }
  for (int i = 0; i < decrypts; ++i) {
    threads.emplace_back([&, i] {
      decrypt_results[static_cast<std::size_t>(i)] =
          decrypt_file(archive.string(), secret("correct horse"), std::nullopt);
    });
  }
  // Results are read only after all threads have ended, which also keeps the checks on the main
  // thread.
  for (auto& t : threads) t.join();
  for (const auto& r : info_results) EXPECT_EQ(r, "same.bin");
  std::set<std::string> outputs;
  for (const auto& r : decrypt_results) {
    EXPECT_TRUE(r.success) << to_json(r);
    outputs.insert(r.output_path);
  }
  // Which thread gets which name is left open, so the paths are compared as a set. Three different
  // names also prove that no two calls claimed the same one, as a duplicate would shrink the set.
  EXPECT_EQ(outputs,
            (std::set<std::string>{(docs() / "same.bin").string(), (docs() / "same-1.bin").string(),
                                   (docs() / "same-2.bin").string()}));
  for (const auto& o : outputs)
    EXPECT_TRUE(velmoran_test::read_file(o) == plaintext_of(70000)) << o;
  EXPECT_TRUE(entries(tmp()).empty());
}

}  // namespace

namespace {

// The window's decryption under failing system calls. The fault-injection
// library must be preloaded, so each case runs in a child copy of this test
// program that does one decryption and prints its answer.
constexpr const char* fault_child_dir = "VELMORAN_WINDOW_FAULT_DIR";

TEST(WindowFaultChild, DecryptsOnce) {
  // In an ordinary run the variable is not set and the test skips itself. Only the child process
  // started by WindowFaults gets it, along with the folder that holds the document.
  const char* dir = std::getenv(fault_child_dir);
  if (dir == nullptr) GTEST_SKIP() << "run by WindowFaults with a fault injected";
  const auto response =
      decrypt_file((fs::path(dir) / "doc.cry").string(), secret("correct horse"), std::nullopt, {});
  // The marker lets the parent find the answer among the test framework's own output. The JSON is
  // printed on one line, and that line's end is where the parent stops reading.
  std::printf("ANSWER %s\n", to_json(response).c_str());
}

TEST(WindowFaults, FailingSystemCallsEndWithAnErrorAndLeaveNothing) {
  // One system call to fail, given by its kind, by which occurrence fails and by the error number
  // it reports. An empty `key` marks a case where decryption must succeed in spite of the failure.
  struct Case {
    const char* call;
    const char* at;
    int error;
    std::string key;
    std::string message;  // a part of the answer's message; empty: the error's system text
  };
  const Case cases[] = {
      {"write", "1", ENOSPC, "TAVRIN_ERROR_WRITE_FAILED"},
      {"write", "3", EFBIG, "TAVRIN_ERROR_WRITE_FAILED"},
      {"fsync", "1", EIO, "TAVRIN_ERROR_WRITE_FAILED"},
      {"fsync", "2", EIO, "TAVRIN_ERROR_WRITE_FAILED"},  // the folder, after the name appeared
      {"link", "1", ENOSPC, "TAVRIN_ERROR_WRITE_FAILED"},
      {"read", "1", EIO, "TAVRIN_ERROR_IO"},
      // The pending output cannot be made: a descriptor limit reached.
      {"create", "1", EMFILE, "TAVRIN_ERROR_WRITE_FAILED"},
      // The worker threads cannot start: the work is done on the threads there are.
      {"thread", "1", EAGAIN, ""},
      // A worker's cipher cannot be set up: memory, not the key.
      {"cipher", "1", ENOMEM, "TAVRIN_ERROR_OUT_OF_MEMORY", "Out of memory"},
  };
  velmoran_test::TempDir dir;
  // Three full chunks, so that there are several writes to fail and work for more than one thread.
  // The document is written once and shared by all cases.
  EncryptOptions o{.plaintext = std::string(3 * 1048576, 'w'),
                   .file_name = "out.bin",
                   .kdf = TestKdf::Argon2id,
                   .form = DocForm::Streaming};
  velmoran_test::encrypt_document(o).write_to(dir / "doc.cry");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.at + " " + std::strerror(c.error));
    velmoran_test::RunOptions options;
    options.env =
        velmoran_test::fault_environment({{"VELMORAN_FAULT_CALL", c.call},
                                          {"VELMORAN_FAULT_AT", c.at},
                                          {"VELMORAN_FAULT_ERRNO", std::to_string(c.error)},
                                          {fault_child_dir, dir.path().string()}});
    // Runs this same executable, found through /proc, with a filter that selects only the child
    // test. Without the filter the child would run the parent test too and start children of its
    // own.
    const auto run = velmoran_test::run_program(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=WindowFaultChild.*"},
        options);
    // The child makes no assertion about its answer, so a decryption that ends with an error still
    // exits with 0. Another status means that the process itself did not finish normally.
    ASSERT_EQ(run.status, 0) << run.err;
    const auto at = run.out.find("ANSWER ");
    ASSERT_NE(at, std::string::npos) << run.out;
    // The marker is 7 characters long and the JSON runs up to the next newline. With the marker at
    // 10 and the newline at 40, the text starts at 17 and has 40 - 10 - 7 = 23 characters.
    const auto answer =
        nlohmann::json::parse(run.out.substr(at + 7, run.out.find('\n', at) - at - 7));
    if (c.key.empty()) {
      EXPECT_EQ(answer["success"], true) << answer;
      EXPECT_TRUE(velmoran_test::read_file(dir / "out.bin") == o.plaintext);
      // Frees the name for the next case and lets the listing below be the same for successes and
      // failures.
      fs::remove(dir / "out.bin");
    } else {
      EXPECT_EQ(answer["success"], false);
      EXPECT_EQ(answer["error_key"], c.key);
      // Without a text of its own a case expects the system's description of the injected error,
      // which shows that the real cause reaches the user and is not replaced by a general message.
      const std::string message = c.message.empty() ? std::strerror(c.error) : c.message;
      EXPECT_NE(answer["error_message"].get<std::string>().find(message), std::string::npos)
          << answer;
    }
    // Holds even when the second fsync fails, at which point the output already had its final
    // name: it has to be taken away again.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"doc.cry"});
  }
}

}  // namespace
