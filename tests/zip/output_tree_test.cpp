// The extracted file is created beneath the work directory by descriptor:
// symbolic links planted inside it (it lives in a shared temporary folder)
// are refused, never followed.
#include "zip/output_tree.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_core::zip::detail;
using velmoran_test::read_file;
using velmoran_test::TempDir;
using velmoran_test::write_file;

TEST(ZipOutputTree, CreatesFoldersAndANewFile) {
  const TempDir scratch;
  fs::create_directory(scratch / "work");
  const auto root = open_directory((scratch / "work").string());
  ASSERT_TRUE(root.has_value());
  const std::vector<std::string> dirs = {"a", "b"};
  auto parent = open_parent_beneath(root->get(), dirs);
  ASSERT_TRUE(parent.has_value()) << parent.error().debug();
  auto file = create_file_beneath(parent->get(), "doc.cry");
  ASSERT_TRUE(file.has_value()) << file.error().debug();
  ASSERT_EQ(::write(file->get(), "data", 4), 4);
  ASSERT_TRUE(file->close().has_value());
  EXPECT_EQ(read_file(scratch / "work" / "a" / "b" / "doc.cry"), "data");
  // The folders exist now; opening them again is fine, but the file is never replaced.
  ASSERT_TRUE(open_parent_beneath(root->get(), dirs).has_value());
  const auto again = create_file_beneath(parent->get(), "doc.cry");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().io_description(), "File exists (os error 17)");
}

TEST(ZipOutputTree, NeverFollowsPlantedLinks) {
  const TempDir scratch;
  fs::create_directory(scratch / "work");
  fs::create_directory(scratch / "outside");
  write_file(scratch / "outside" / "victim.cry", "original");
  fs::create_directory_symlink(scratch / "outside", scratch / "work" / "docs");
  fs::create_symlink(scratch / "outside" / "victim.cry", scratch / "work" / "doc.cry");
  fs::create_symlink(scratch / "outside" / "new.cry", scratch / "work" / "dangling.cry");

  const auto root = open_directory((scratch / "work").string());
  ASSERT_TRUE(root.has_value());
  const std::vector<std::string> through_link = {"docs"};
  const auto parent = open_parent_beneath(root->get(), through_link);
  ASSERT_FALSE(parent.has_value());
  EXPECT_EQ(parent.error().io_description(), "Not a directory (os error 20)");
  for (const char* name : {"doc.cry", "dangling.cry"}) {
    SCOPED_TRACE(name);
    const auto file = create_file_beneath(root->get(), name);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().io_description(), "File exists (os error 17)");
  }
  EXPECT_EQ(read_file(scratch / "outside" / "victim.cry"), "original");
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "outside" / "new.cry")));

  // A work directory that is itself a link is refused too.
  fs::create_directory_symlink(scratch / "outside", scratch / "linked-work");
  EXPECT_FALSE(open_directory((scratch / "linked-work").string()).has_value());
}

}  // namespace
