// The ZIP container: archives written by real tools for every method, the
// edge cases of the .cry rules, and hostile archives (traversal, symbolic
// links, lying sizes, overlapping entries, deep names, greedy decoders,
// inputs that are no files). Archives are generated once per run by
// make_archives.py.
#include "tavrin_core/zip/extract.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "tavrin_core/models/tavrin_doc.hpp"

// The largest single request to operator new since it was last reset shows
// that a size claimed by an archive is refused before memory is taken for it;
// requests from a set size on can be made to fail as if memory ran out.
namespace {
// Process-wide, so requests made by the test framework and by the helpers count too; a test that
// reads it sets it to 0 right before the call it measures.
std::atomic<std::size_t> largest_allocation_bytes{0};
// SIZE_MAX is the resting value that leaves ordinary requests alone; a test lowers it for a single
// call and puts it back before it checks anything.
std::atomic<std::size_t> failing_allocation_bytes{SIZE_MAX};
}  // namespace

// Replaces the global operator new for the whole test binary, so the extraction code under test is
// observed without being changed. The standard library's default new[] forwards here as well.
void* operator new(std::size_t size) {
  std::size_t seen = largest_allocation_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends as soon as another thread has recorded
  // something at least as large. With seen 100 and size 300, a rival store of 500 makes the
  // exchange fail, seen becomes 500, and 300 is no longer written.
  while (size > seen && !largest_allocation_bytes.compare_exchange_weak(seen, size)) {
  }
  // Checked after the size is recorded, so a request that is made to fail still counts towards the
  // largest one.
  if (size >= failing_allocation_bytes.load(std::memory_order_relaxed)) {
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhausted memory here, while operator new
  // must return a distinct pointer even for size 0; hence the one byte.
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}
// Blocks come from malloc above, so both forms of delete have to be replaced as well and hand them
// to free.
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

namespace {

namespace fs = std::filesystem;
using tavrin_core::ErrorKind;
using tavrin_core::zip::extract_cry_from_zip;
using tavrin_core::zip::extract_cry_owned;
using tavrin_core::zip::ExtractLimits;
using tavrin_core::zip::is_valid_zip_file;
using tavrin_core::zip::WorkDirectory;
using velmoran_test::read_file;
using velmoran_test::TempDir;
using velmoran_test::write_file;

// Accepts the lowercase 8-4-4-4-12 form with version digit 4 at index 14 and variant digit 8, 9, a
// or b at index 19. The length is tested first because the two lookups after it index into the
// name. For example 0f8c1d2e-3b4a-4c5d-8e6f-7a8b9c0d1e2f passes.
bool is_uuid_v4(const std::string& name) {
  if (name.size() != 36 || name[14] != '4' ||
      std::string("89ab").find(name[19]) == std::string::npos) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = name[i];
    // The first half refuses both a missing hyphen and one in the wrong place; the second half
    // refuses anything but lowercase hex digits, so an uppercase UUID fails.
    if (hyphen != (c == '-') ||
        (!hyphen && std::string("0123456789abcdef").find(c) == std::string::npos)) {
      return false;
    }
  }
  return true;
}

// Every path below `root`, relative to it, links included (never followed).
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

// Holds one folder of generated archives and the expected payload for the whole suite. The tests
// share them, so a test must not change these files and extracts into a TempDir of its own.
class ZipArchives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that TearDownTestSuite can delete the folder at a known moment instead of
    // leaving it to static destruction.
    dir_ = new TempDir();
    const std::string command =
        "/usr/bin/python3 '" +
        (velmoran_test::source_dir() / "tests/zip/make_archives.py").string() + "' '" +
        dir_->path().string() + "'";
    // A failed assertion returns from this function at once, so payload_ stays empty; the message
    // shows the command to run by hand.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Read after the script has run, because the script fills the new, empty folder.
    payload_ = read_file(dir_->path() / "payload.bin");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path archive(const std::string& name) { return dir_->path() / name; }

  static TempDir* dir_;
  static std::string payload_;
};

TempDir* ZipArchives::dir_ = nullptr;
std::string ZipArchives::payload_;

// What a failed extraction leaves in the base folder: nothing at all, one work directory without
// content, or one work directory whose content is not checked.
enum class WorkDir { Removed, StaysEmpty, Stays };

// The expected result of one extraction. `extracted` decides which half counts: when it is set,
// kind, io_text and work_dir are ignored; when it is absent, they describe the failure.
struct Outcome {
  std::optional<std::string> extracted;  // the path below the work directory, on success
  ErrorKind kind = ErrorKind::Io;
  // Absent means that the error's text is not compared, only its kind.
  std::optional<std::string> io_text;
  WorkDir work_dir = WorkDir::Stays;
};

Outcome ok(std::string name) {
  return {std::move(name), ErrorKind::Io, std::nullopt, WorkDir::Stays};
}
Outcome fails(ErrorKind kind, WorkDir work_dir, std::optional<std::string> text = std::nullopt) {
  return {std::nullopt, kind, std::move(text), work_dir};
}

// Extracts into <scratch>/tmp/base and checks the result, the work directory
// and that nothing appeared anywhere else in the scratch folder.
void check_extraction(const fs::path& archive, const Outcome& expected,
                      const std::string& expected_content, const ExtractLimits& limits = {}) {
  // Names the archive in each failure message below, since the callers run this function in loops
  // over many archives.
  SCOPED_TRACE(archive.filename().string());
  const TempDir scratch;
  // Neither `tmp` nor `base` exists yet, so the extraction has to create both, even when it fails
  // later; otherwise walking `base` below would throw.
  const fs::path base = scratch / "tmp" / "base";
  const auto result = extract_cry_from_zip(archive, base, limits);

  // The 2 stands for `tmp` and `tmp/base` themselves. After a good extraction of doc.cry the
  // scratch folder holds 4 paths (tmp, base, the work directory, the file) and base holds 2, so 4
  // = 2 + 2; a file written beside base would make it 5.
  EXPECT_EQ(tree(scratch.path()).size(), tree(base).size() + 2)
      << "something was written outside the base folder";
  // Looks for the target of an entry with an absolute name, which the scratch folder's count would
  // miss. symlink_status also finds a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/velmoran-zip-test-abs.cry")));
  std::vector<fs::path> work_dirs;
  for (const auto& entry : fs::directory_iterator(base)) {
    work_dirs.push_back(entry.path());
  }

  if (expected.extracted) {
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    // An ASSERT rather than an EXPECT, because the lines below index work_dirs[0].
    ASSERT_EQ(work_dirs.size(), 1u);
    EXPECT_TRUE(is_uuid_v4(work_dirs[0].filename().string())) << work_dirs[0];
    EXPECT_EQ(*result, work_dirs[0] / *expected.extracted);
    // symlink_status does not follow links, so a link that points to a regular file fails here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*result)));
    EXPECT_EQ(read_file(*result), expected_content);
    // Other users can neither enter the work directory nor read the copy.
    EXPECT_EQ(fs::status(work_dirs[0]).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(*result).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Only the .cry file and its folders are written.
    std::set<std::string> wanted;
    // Walks from the file up to its topmost folder. For a/doc.cry it collects "a/doc.cry" and "a";
    // the parent of "a" is the empty path, which ends the loop.
    for (fs::path p = *expected.extracted; !p.empty(); p = p.parent_path()) {
      wanted.insert(p.string());
    }
    // Exact equality means that other entries of the archive, such as neighbours or links, must
    // not appear on disk.
    EXPECT_EQ(tree(work_dirs[0]), wanted);
    return;
  }

  ASSERT_FALSE(result.has_value()) << "extracted to " << *result;
  EXPECT_EQ(result.error().kind(), expected.kind) << result.error().debug();
  if (expected.io_text) {
    EXPECT_EQ(result.error().io_description(), *expected.io_text);
  }
  switch (expected.work_dir) {
    case WorkDir::Removed:
      EXPECT_TRUE(work_dirs.empty());
      break;
    case WorkDir::StaysEmpty:
      ASSERT_EQ(work_dirs.size(), 1u);
      EXPECT_TRUE(tree(work_dirs[0]).empty());
      break;
    case WorkDir::Stays:
      // Only the directory's presence is checked, since a copy that failed midway may leave a
      // partial file in it.
      EXPECT_EQ(work_dirs.size(), 1u);
      break;
  }
}

TEST_F(ZipArchives, ExtractsEveryMethodWrittenByRealTools) {
  for (const char* name : {"stored.zip", "deflate.zip", "deflate64.zip", "bzip2.zip", "lzma.zip",
                           "lzma-7zz.zip", "lzma-sized.zip", "xz.zip", "zstd.zip", "zip64.zip",
                           "zip64-infozip.zip", "trailing-garbage.zip"}) {
    // This archive holds just the first 1000 bytes of the payload, so its expected content is cut
    // to match.
    const bool small = std::string(name) == "trailing-garbage.zip";
    check_extraction(archive(name), ok("doc.cry"), small ? payload_.substr(0, 1000) : payload_);
  }
}

TEST_F(ZipArchives, NamesAndCryRules) {
  const std::string small = payload_.substr(0, 1000);
  // Each case is archive, outcome and expected content; the content is not looked at for failures.
  // In backslash-name.zip the backslashes are ordinary characters on this platform, so the whole
  // name is one file directly in the work directory and climbs nowhere.
  const std::vector<std::tuple<std::string, Outcome, std::string>> cases = {
      {"upper.zip", ok("DOC.CRY"), payload_},
      {"nested.zip", ok("docs/report.pdf.cry"), payload_},
      {"dot-dot-inside.zip", ok("a/doc.cry"), payload_},
      {"cp437.zip", ok("r\u00e9sum\u00e9.cry"), payload_},
      {"utf8.zip", ok("\u00e9t\u00e9/doc.cry"), payload_},
      {"unicode-path.zip", ok("real.cry"), payload_},
      {"unicode-path-bad-crc.zip", ok("doc.cry"), payload_},
      {"backslash-name.zip", ok("..\\..\\win.cry"), small},
      {"symlink-beside.zip", ok("doc.cry"), payload_},
      {"symlink-then-through.zip", ok("lnk/doc.cry"), payload_},
      {"symlink-then-same-name.zip", ok("doc.cry"), payload_},
      {"many-empty.zip", ok("doc.cry"), small},
      {"deep-64.zip", ok([] {
         // Builds 63 folders plus the file, 64 name parts in all, which must still be accepted;
         // deep-200.zip in the next test is the refused counterpart.
         std::string name;
         for (int i = 0; i < 63; ++i) {
           name += "a/";
         }
         return name + "d.cry";
       }()),
       small},
      {"empty.zip", fails(ErrorKind::InvalidEncryptedFileFormat, WorkDir::Removed), ""},
      {"two-cry.zip", fails(ErrorKind::InvalidEncryptedFileFormat, WorkDir::Removed), ""},
      {"no-cry.zip", fails(ErrorKind::InvalidEncryptedFileFormat, WorkDir::Removed), ""},
      {"directory-only.zip", fails(ErrorKind::InvalidEncryptedFileFormat, WorkDir::Removed), ""},
      {"symlink-only.zip", fails(ErrorKind::InvalidEncryptedFileFormat, WorkDir::Removed), ""},
      {"declares-over-1gib.zip", fails(ErrorKind::FileSizeTooBig, WorkDir::Removed), ""},
      // Within the total, but 1 GiB declared for 1000 stored bytes inflates too much.
      {"declares-1gib-total.zip", fails(ErrorKind::InvalidEncryptedFileFormat, WorkDir::Removed),
       ""},
      // 7zz lists the plain doc.cry first: it is written before the encrypted notes.txt is met.
      {"encrypted-zipcrypto.zip", fails(ErrorKind::InvalidEncryptedFileFormat, WorkDir::Stays), ""},
      {"encrypted-aes.zip", fails(ErrorKind::InvalidEncryptedFileFormat, WorkDir::Stays), ""},
      {"ppmd.zip", fails(ErrorKind::InvalidEncryptedFileFormat, WorkDir::StaysEmpty), ""},
      // The .cry entry is written before the unreadable entry after it is met.
      {"cry-then-ppmd.zip", fails(ErrorKind::InvalidEncryptedFileFormat, WorkDir::Stays), ""},
  };
  for (const auto& [name, outcome, content] : cases) {
    check_extraction(archive(name), outcome, content);
  }
}

TEST_F(ZipArchives, HostileArchivesFailWithoutWritingOutside) {
  // The work directory is gone again: the archive is expected to be refused on its listing, before
  // any entry is written.
  const auto invalid_removed = fails(ErrorKind::InvalidEncryptedFileFormat, WorkDir::Removed);
  // The work directory was made and remains, but holds nothing. missing.zip below ends the same
  // way, which shows that the directory is created before the archive is opened.
  const auto invalid_empty = fails(ErrorKind::InvalidEncryptedFileFormat, WorkDir::StaysEmpty);
  const std::vector<std::pair<std::string, Outcome>> cases = {
      {"traversal-0.zip", invalid_removed},
      {"traversal-1.zip", invalid_removed},
      {"traversal-2.zip", invalid_removed},
      {"traversal-3.zip", invalid_removed},
      {"traversal-4.zip", invalid_removed},
      {"unicode-path-traversal.zip", invalid_removed},
      {"nul-name.zip", invalid_removed},
      {"deep-200.zip", invalid_removed},  // refused before a single folder is made
      {"overlap-full.zip", invalid_empty},
      {"overlap-quoted.zip", invalid_empty},
      {"name-mismatch.zip", invalid_empty},
      {"count-too-high.zip", invalid_empty},
      {"placeholder-without-zip64.zip", invalid_empty},
      {"not-a-zip.zip", invalid_empty},
      {"missing.zip",
       fails(ErrorKind::Io, WorkDir::StaysEmpty, "No such file or directory (os error 2)")},
      {"understated-deflate.zip",
       fails(ErrorKind::Io, WorkDir::Stays, "entry is larger than its declared size")},
      {"understated-stored.zip", invalid_empty},  // stored, with two sizes that differ
      {"bad-crc.zip", fails(ErrorKind::Io, WorkDir::Stays, "Invalid checksum")},
      // More than 100 times the compressed size plus 1 MiB: refused before a byte is written.
      {"inflates-deflate.zip", invalid_removed},
      {"inflates-bzip2.zip", invalid_removed},
  };
  for (const auto& [name, outcome] : cases) {
    check_extraction(archive(name), outcome, "");
  }
}

TEST_F(ZipArchives, DictionariesAndWindowsAreHeldToTheMemoryLimit) {
  const std::string small = payload_.substr(0, 1000);
  // StaysEmpty requires that the refusal comes before an output file is created, not after some
  // output.
  const auto refused = fails(ErrorKind::InvalidEncryptedFileFormat, WorkDir::StaysEmpty);
  // Pins the limit from both sides: the 64m archives must extract, the 384m and 512m ones must
  // not.
  const std::vector<std::pair<std::string, Outcome>> cases = {
      {"xz-dict-64m.zip", ok("doc.cry")},
      {"zstd-window-64m.zip", ok("doc.cry")},
      {"xz-dict-384m.zip", refused},
      {"lzma-dict-384m.zip", refused},
      {"zstd-window-512m.zip", refused},
      // doc.cry is written before the greedy neighbour is opened.
      {"xz-dict-384m-beside.zip", fails(ErrorKind::InvalidEncryptedFileFormat, WorkDir::Stays)},
  };
  for (const auto& [name, outcome] : cases) {
    check_extraction(archive(name), outcome, name == "lzma-dict-384m.zip" ? payload_ : small);
  }
}

TEST_F(ZipArchives, DirectorySizeIsCheckedBeforeAllocating) {
  // The claims: beyond the file; 2 GiB in a sparse 3 GiB file; more than one
  // entry can fill; beyond the fixed cap with entries enough to fill it.
  for (const char* name : {"directory-beyond-file.zip", "directory-2gib-sparse.zip",
                           "directory-beyond-entries.zip", "directory-beyond-cap.zip"}) {
    // Reset for each archive, so that the generator's payload and earlier cases do not count.
    largest_allocation_bytes = 0;
    check_extraction(archive(name),
                     fails(ErrorKind::InvalidEncryptedFileFormat, WorkDir::StaysEmpty), "");
    // The bound is 1 MiB (1,048,576 bytes) for any single request, and it covers the checking
    // helper's own requests too. Memory reserved for a claimed 2 GiB directory would exceed it
    // even if the extraction then failed cleanly.
    EXPECT_LT(largest_allocation_bytes.load(), 1u << 20) << name;

    // The owner holds the work directory from the start and removes it.
    const TempDir scratch;
    {
      WorkDirectory owner;
      ASSERT_FALSE(extract_cry_owned(archive(name), scratch.path(), owner).has_value());
      // The path is set although the extraction failed, so the caller can still clean up. The
      // removal itself happens at the end of this block, which is why the folder is examined after
      // it.
      EXPECT_FALSE(owner.path().empty()) << name;
    }
    EXPECT_TRUE(tree(scratch.path()).empty()) << name;
  }
}

TEST_F(ZipArchives, RunningOutOfMemoryIsAnError) {
  // The directory's tail buffer (64 KiB) cannot be had, or the copy buffer (256 KiB).
  const std::vector<std::tuple<std::size_t, ErrorKind, std::string>> cases = {
      {60 * 1024, ErrorKind::InvalidEncryptedFileFormat, ""},
      {200 * 1024, ErrorKind::Io, "Cannot allocate memory (os error 12)"},
  };
  // 60 KiB (61,440) is below the 64 KiB tail buffer, so reading the directory already fails. 200
  // KiB (204,800) lets that buffer through but stops the 256 KiB copy buffer, so the failure comes
  // later and has another kind.
  for (const auto& [failing_bytes, kind, text] : cases) {
    const TempDir scratch;
    {
      WorkDirectory owner;
      // Set after the TempDir and the owner exist, so that the failure falls within the
      // extraction.
      failing_allocation_bytes = failing_bytes;
      const auto extracted = extract_cry_owned(archive("deflate.zip"), scratch.path(), owner);
      // Restored before the first assertion: an ASSERT that fails returns from the test, and the
      // low limit would then stay in force for the tests after it.
      failing_allocation_bytes = SIZE_MAX;
      ASSERT_FALSE(extracted.has_value()) << failing_bytes;
      EXPECT_EQ(extracted.error().kind(), kind) << failing_bytes;
      EXPECT_EQ(extracted.error().io_description(), text);
    }
    EXPECT_TRUE(tree(scratch.path()).empty()) << failing_bytes;
  }
}

TEST_F(ZipArchives, LyingSizeStopsAtTheDeclaredBytes) {
  const TempDir scratch;
  ASSERT_FALSE(
      extract_cry_from_zip(archive("understated-deflate.zip"), scratch.path()).has_value());
  const auto work_dirs = fs::directory_iterator(scratch.path());
  // file_size throws when the file is missing, so this also requires that the partial file is
  // there. At most the 1000 declared bytes may be on disk, although the compressed stream yields
  // more.
  EXPECT_LE(fs::file_size(work_dirs->path() / "doc.cry"), 1000u);
}

TEST_F(ZipArchives, DamagedOrCutDataIsAReadError) {
  // Runs 14 archives, each method once truncated and once damaged. The error text is left open;
  // the kind must be Io and the work directory must remain.
  for (const char* method : {"deflate", "deflate64", "bzip2", "lzma", "lzma-7zz", "xz", "zstd"}) {
    for (const char* kind : {"truncated-", "damaged-"}) {
      check_extraction(archive(std::string(kind) + method + ".zip"),
                       fails(ErrorKind::Io, WorkDir::Stays), "");
    }
  }
}

TEST_F(ZipArchives, LargeEntryIsWrittenWhileDecompressing) {
  const std::string large = read_file(dir_->path() / "large.bin");
  check_extraction(archive("large.zip"), ok("doc.cry"), large);
  // The checksum is complete only after the last byte, and by then the data has been written;
  // hence the work directory stays in this case.
  check_extraction(archive("large-bad-crc.zip"),
                   fails(ErrorKind::Io, WorkDir::Stays, "Invalid checksum"), "");
}

TEST_F(ZipArchives, ACancelStopsTheCopyAndTheOwnerRemovesEverything) {
  for (const char* name : {"large.zip", "stored.zip"}) {
    TempDir base;
    // Declared before `limits`, which keeps a pointer to it, so the flag outlives its user.
    std::atomic<bool> cancel{false};
    std::uint64_t reported = 0;
    ExtractLimits limits;
    limits.cancel = &cancel;
    // The callback runs during the extraction and raises the same flag the extraction watches, so
    // the cancel arrives in mid-copy without a second thread.
    limits.progress = [&](std::uint64_t done, std::uint64_t total) {
      reported = total;
      // A report with done == 0 does not cancel, so some data has been copied by the time the flag
      // is raised.
      if (done > 0) cancel = true;  // stop after the first piece
    };
    WorkDirectory owner;
    const auto extracted = extract_cry_owned(archive(name), base.path(), owner, limits);
    ASSERT_FALSE(extracted.has_value()) << name;
    EXPECT_EQ(extracted.error().io_description(), "cancelled") << name;
    EXPECT_GT(reported, 0U) << name;
    // Called explicitly rather than left to the destructor, so that a failed removal is seen; the
    // base folder itself must survive, empty.
    ASSERT_TRUE(owner.remove().has_value());
    EXPECT_TRUE(fs::is_empty(base.path())) << name;
  }
}

TEST_F(ZipArchives, SizeLimitIsInclusive) {
  ExtractLimits limits;
  // With a limit of 1000, the entry declaring 1000 bytes passes and the one declaring 1001 is
  // refused. That refusal expects no work directory to be left, so it rests on the declared size
  // and not on bytes counted while copying.
  limits.max_cry_bytes = 1000;
  check_extraction(archive("declares-1000.zip"), ok("doc.cry"), payload_.substr(0, 1000), limits);
  check_extraction(archive("declares-1001.zip"), fails(ErrorKind::FileSizeTooBig, WorkDir::Removed),
                   "", limits);
}

TEST_F(ZipArchives, EveryExtractionGetsItsOwnWorkDirectory) {
  const TempDir scratch;
  const auto first = extract_cry_from_zip(archive("deflate.zip"), scratch.path());
  const auto second = extract_cry_from_zip(archive("deflate.zip"), scratch.path());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->parent_path(), second->parent_path());
  // The layout is base/<uuid>/doc.cry, so two steps up from the file lead back to the base folder.
  EXPECT_EQ(first->parent_path().parent_path(), scratch.path());
  EXPECT_TRUE(is_uuid_v4(first->parent_path().filename().string()));
  EXPECT_TRUE(is_uuid_v4(second->parent_path().filename().string()));
}

TEST_F(ZipArchives, WorkDirectoryOwnerRemovesOnlyTheWorkDirectory) {
  const TempDir scratch;
  write_file(scratch / "keep.txt", "x");
  fs::path work_dir;
  {
    const auto extracted = extract_cry_from_zip(archive("nested.zip"), scratch.path());
    ASSERT_TRUE(extracted.has_value());
    // Takes over a finished extraction: from the base folder and the extracted path it works out
    // the work directory, the first folder below the base.
    WorkDirectory owner(scratch.path(), *extracted);
    work_dir = owner.path();
    // The file is at <uuid>/docs/report.pdf.cry, so its parent is only `docs`; the owner must hold
    // the folder above that, or `<uuid>` would be left behind.
    EXPECT_EQ(work_dir, extracted->parent_path().parent_path());
    // The move leaves the source without a path, so just one of the two objects removes the
    // directory when the block ends.
    WorkDirectory moved(std::move(owner));
    EXPECT_TRUE(owner.path().empty());
    EXPECT_TRUE(fs::exists(work_dir));
  }
  EXPECT_FALSE(fs::exists(work_dir));
  EXPECT_TRUE(fs::exists(scratch / "keep.txt"));

  // Paths that are not an extraction's own are never removed.
  fs::create_directories(scratch / "other" / "x");
  {
    // `other` lies below the base but is not named like a UUID, so the owner takes nothing and its
    // destructor has nothing to remove.
    WorkDirectory owner(scratch.path(), scratch / "other" / "x");
    EXPECT_TRUE(owner.path().empty());
  }
  {
    // Here the path is not below the given base at all.
    WorkDirectory owner(scratch / "other", scratch / "keep.txt");
    EXPECT_TRUE(owner.path().empty());
  }
  EXPECT_TRUE(fs::exists(scratch / "other" / "x"));
}

TEST(ZipSignature, ChecksTheFirstFourBytes) {
  const TempDir scratch;
  // When `valid` is absent, an Io error with `io_text` is expected instead of an answer.
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // nothing: no such file
    std::optional<bool> valid;
    std::string io_text;
  };
  // Fewer than four bytes is a read error, not the answer false. empty-archive.zip is a 22-byte
  // end-of-directory record: a proper ZIP without entries, yet it does not begin with a local file
  // header, so the answer is false.
  const std::vector<Case> cases = {
      {"local.zip", std::string("PK\x03\x04rest", 8), true, ""},
      {"exactly4.zip", std::string("PK\x03\x04", 4), true, ""},
      {"empty-archive.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'), false, ""},
      {"text.zip", "hello world", false, ""},
      {"three.zip", "PK\x03", std::nullopt, "failed to fill whole buffer"},
      {"zero.zip", "", std::nullopt, "failed to fill whole buffer"},
      {"missing.zip", std::nullopt, std::nullopt, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes) {
      write_file(scratch / c.name, *c.bytes);
    }
    const auto result = is_valid_zip_file(scratch / c.name);
    if (c.valid) {
      ASSERT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(*result, *c.valid);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ErrorKind::Io);
      EXPECT_EQ(result.error().io_description(), c.io_text);
    }
  }
}

// FIFOs, devices and links to them are refused at once by every reader of
// inputs; a FIFO without a writer would otherwise block the caller for good.
TEST_F(ZipArchives, NonRegularInputsAreRefusedWithoutWaiting) {
  const TempDir scratch;
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0);
  fs::create_symlink(scratch / "fifo", scratch / "link-to-fifo.zip");
  fs::create_symlink(archive("deflate.zip"), scratch / "link-to-zip.zip");
  ::alarm(60);  // a hang ends the test run instead of stalling it

  // Covers a FIFO, a link to it and a device, each passed to the three readers: the signature
  // check, the extraction and the document loader.
  for (const fs::path& input :
       {scratch / "fifo", scratch / "link-to-fifo.zip", fs::path("/dev/null")}) {
    SCOPED_TRACE(input.string());
    const auto valid = is_valid_zip_file(input);
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().io_description(), "not a regular file");

    const TempDir base;
    {
      WorkDirectory owner;
      const auto extracted = extract_cry_owned(input, base.path(), owner);
      ASSERT_FALSE(extracted.has_value());
      EXPECT_EQ(extracted.error().io_description(), "not a regular file");
    }
    // Checked after the owner's block has ended, so nothing may remain of the work directory
    // either.
    EXPECT_TRUE(tree(base.path()).empty());

    const auto doc = tavrin_core::models::TavrinDoc::from_file(input);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().io_description(), "not a regular file");
  }

  // A link to a regular file is read as the file.
  EXPECT_EQ(is_valid_zip_file(scratch / "link-to-zip.zip"), true);
  const TempDir base;
  EXPECT_TRUE(extract_cry_from_zip(scratch / "link-to-zip.zip", base.path()).has_value());
  ::alarm(0);
}

// Lowers the soft limit on open descriptors to `extra` above those in use,
// and restores it when destroyed.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int extra) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // dup returns the lowest free descriptor number. The limit is one above the highest number
    // allowed, so with 0 to 4 open it returns 5: extra 0 sets the limit to 5 and no open succeeds,
    // extra 1 sets it to 6 and leaves just number 5.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    // Copied to keep the hard limit as it was; an unprivileged process may raise the soft limit
    // again up to that value, which the destructor relies on.
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free + extra);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // A copy would restore the saved limit a second time, possibly while another object's lowered
  // limit is meant to hold.
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// base/<uuid>/a/a/.../a/d.cry, `depth` folders below the work directory,
// made by descriptor (the path is longer than a path may be).
fs::path make_deep_work_directory(const fs::path& base, int depth) {
  // The name has to be a valid version 4 UUID, or WorkDirectory would not accept the folder as an
  // extraction's own.
  const fs::path work_dir = base / "0f8c1d2e-3b4a-4c5d-8e6f-7a8b9c0d1e2f";
  fs::create_directory(work_dir);
  int dir = ::open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && dir >= 0; ++i) {
    ::mkdirat(dir, "a", 0700);
    // Opened relative to the parent's descriptor, which is then closed, so no long path is ever
    // passed and at most two of these descriptors are open at once.
    const int next = ::openat(dir, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  const int file = ::openat(dir, "d.cry", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ::close(file);
  ::close(dir);
  return work_dir;
}

TEST(ZipWorkDirectory, DeepTreesAreRemovedWithAFewDescriptors) {
  const TempDir scratch;
  // 2100 levels of "a/" come to 4200 characters, more than Linux's path limit of 4096, so removal
  // by full path name cannot work.
  const fs::path work_dir = make_deep_work_directory(scratch.path(), 2100);
  // The given file need not exist; the owner needs just the first folder below the base, and the
  // path stays short.
  WorkDirectory owner(scratch.path(), work_dir / "a" / "d.cry");
  ASSERT_EQ(owner.path(), work_dir);
  {
    // With 8 descriptors to spare, a removal that kept one open per level would fail long before
    // level 2100. The block restores the limit before the tree is walked again.
    const DescriptorLimit limit(8);
    const auto removed = owner.remove();
    EXPECT_TRUE(removed.has_value()) << removed.error().debug();
  }
  EXPECT_TRUE(owner.path().empty());
  EXPECT_TRUE(tree(scratch.path()).empty());
}

TEST(ZipWorkDirectory, FailedRemovalIsReportedAndKept) {
  const TempDir scratch;
  const fs::path work_dir = make_deep_work_directory(scratch.path(), 3);
  WorkDirectory owner(scratch.path(), work_dir / "a");
  {
    // No new descriptor can be opened, so the removal fails before it deletes anything.
    const DescriptorLimit limit(0);
    const auto removed = owner.remove();
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().debug(), "Io(\"Too many open files (os error 24)\")");
  }
  // The path is kept after a failure, so that remove() can be called again, as the next block
  // does.
  EXPECT_EQ(owner.path(), work_dir);
  EXPECT_TRUE(fs::exists(work_dir / "a" / "a" / "a" / "d.cry"));
  {
    // One descriptor to spare is enough: folders are read one at a time.
    const DescriptorLimit limit(1);
    const auto removed = owner.remove();
    EXPECT_TRUE(removed.has_value()) << removed.error().debug();
  }
  EXPECT_TRUE(tree(scratch.path()).empty());
}

TEST(ZipWorkDirectory, CreationFailureIsIo) {
  const TempDir scratch;
  write_file(scratch / "file", "x");
  // Both paths are bad: the archive is missing and the base would lie below a regular file. The
  // expected text is the one for the base, so creating the folder must come before opening the
  // archive.
  const auto result = extract_cry_from_zip(scratch / "missing.zip", scratch / "file" / "base");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(result.error().io_description(), "Not a directory (os error 20)");
}

TEST(ZipWorkDirectory, SystemTempDirHonoursTmpdir) {
  const TempDir scratch;
  const char* old = std::getenv("TMPDIR");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", scratch.path().c_str(), 1);
  EXPECT_EQ(tavrin_core::zip::system_temp_dir(), scratch.path());
  // Unset and empty are different states, so a variable that did not exist before is removed again
  // rather than set to an empty text.
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
