/*
 * Runs CopyFile and RemoveDirectoryTree on real files below the fixture's temporary folder. The
 * tests lay out entries on disk, call the function, then look at the disk as well as the returned
 * bool, because a false result may still come with partial work that has to be right.
 */
#include "content/io/file_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "content/io/temp_dir_test_util.h"

namespace quarn {
namespace {

class FileCopyTest : public testing::TempDirTest {};

TEST_F(FileCopyTest, CopiesWholeFiles) {
  WriteFile(P("empty"), "");
  EXPECT_TRUE(CopyFile(P("empty").c_str(), P("empty.copy").c_str()));
  EXPECT_TRUE(Exists(P("empty.copy")));
  EXPECT_EQ(ReadFile(P("empty.copy")), "");

  // The fixed seed gives the same bytes in each run, so a failure can be repeated. Random data
  // includes zero bytes and has no repeating pattern, so a dropped or swapped block shows in the
  // comparison.
  std::string big(200000, '\0');
  std::mt19937 rng(5);
  for (auto& c : big) c = static_cast<char>(rng());
  WriteFile(P("big"), big);
  WriteFile(P("target"), std::string(300000, 'x'));  // longer: must be truncated first
  EXPECT_TRUE(CopyFile(P("big").c_str(), P("target").c_str()));
  EXPECT_EQ(ReadFile(P("target")), big);

  // A source that cannot be opened must fail before the destination is created, so no empty "x"
  // may be left behind.
  EXPECT_FALSE(CopyFile(P("missing").c_str(), P("x").c_str()));
  EXPECT_FALSE(Exists(P("x")));
  EXPECT_FALSE(CopyFile(P("big").c_str(), P("no/such/dir").c_str()));
  EXPECT_FALSE(CopyFile(dir.c_str(), P("from-a-folder").c_str()));  // the read fails
  // A file copied onto itself keeps its content.
  EXPECT_TRUE(CopyFile(P("big").c_str(), P("big").c_str()));
  EXPECT_EQ(ReadFile(P("big")), big);
}

TEST_F(FileCopyTest, RemovesTreesAndTriesEveryEntry) {
  ASSERT_EQ(mkdir(P("t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("t/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("t/a/b").c_str(), 0755), 0);
  WriteFile(P("t/one"), "1");
  // Only "." and ".." are special in a directory. A check for leading dots alone would skip "..."
  // and leave the tree undeletable.
  WriteFile(P("t/..."), "three dots");
  WriteFile(P("t/a/b/deep"), "d");
  WriteFile(P("t/caf\xc3\xa9"), "utf-8");
  // The bytes ff and fe never occur in UTF-8, so any conversion of names on the way would lose
  // this entry.
  WriteFile(P("t/\xff\xfe"), "not utf-8");
  EXPECT_TRUE(RemoveDirectoryTree(P("t").c_str()));
  EXPECT_FALSE(Exists(P("t")));
  EXPECT_FALSE(RemoveDirectoryTree(P("t").c_str()));
}

TEST_F(FileCopyTest, UndeletableEntryKeepsTheTreeButEmptiesTheRest) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  ASSERT_EQ(mkdir(P("t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("t/locked").c_str(), 0755), 0);
  WriteFile(P("t/locked/stuck"), "s");
  WriteFile(P("t/free"), "f");
  // Removing a file needs write permission on its directory, not on the file. With 0555 "stuck"
  // stays, so "locked" and "t" are not empty and stay too.
  ASSERT_EQ(chmod(P("t/locked").c_str(), 0555), 0);
  EXPECT_FALSE(RemoveDirectoryTree(P("t").c_str()));
  EXPECT_TRUE(Exists(P("t/locked/stuck")));
  EXPECT_FALSE(Exists(P("t/free")));
}

// Links are removed as links, and a '\\' is part of a name, never a separator.
TEST_F(FileCopyTest, NeverLeavesTheTree) {
  ASSERT_EQ(mkdir(P("outside").c_str(), 0755), 0);
  WriteFile(P("outside/precious"), "keep me");
  WriteFile(P("outside-file"), "keep me too");
  ASSERT_EQ(mkdir(P("t").c_str(), 0755), 0);
  ASSERT_EQ(symlink(P("outside").c_str(), P("t/link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink(P("outside-file").c_str(), P("t/link-to-file").c_str()), 0);
  // Following this link finds nothing, yet the link itself is an entry and must go before "t" can
  // be removed.
  ASSERT_EQ(symlink(P("nowhere").c_str(), P("t/dangling").c_str()), 0);
  // A name with a backslash next to a folder whose name is its first half.
  ASSERT_EQ(mkdir(P("x").c_str(), 0755), 0);
  WriteFile(P("x/y"), "unrelated");
  ASSERT_EQ(mkdir(P("t/x").c_str(), 0755), 0);
  WriteFile(P("t/x\\y"), "backslash name");
  EXPECT_TRUE(RemoveDirectoryTree(P("t").c_str()));
  EXPECT_FALSE(Exists(P("t")));
  EXPECT_EQ(ReadFile(P("outside/precious")), "keep me");
  EXPECT_EQ(ReadFile(P("outside-file")), "keep me too");
  EXPECT_EQ(ReadFile(P("x/y")), "unrelated");
}

TEST_F(FileCopyTest, RootThatIsALinkIsNotFollowed) {
  ASSERT_EQ(mkdir(P("outside").c_str(), 0755), 0);
  WriteFile(P("outside/precious"), "keep me");
  ASSERT_EQ(symlink(P("outside").c_str(), P("link").c_str()), 0);
  EXPECT_FALSE(RemoveDirectoryTree(P("link").c_str()));
  EXPECT_EQ(ReadFile(P("outside/precious")), "keep me");
}

}  // namespace
}  // namespace quarn
