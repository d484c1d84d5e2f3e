/*
 * Checks the file-hash cache, the size-or-hash test for installed files, cancelling and the repair
 * marker, on real files in a temporary folder. The cache tests set modification times by hand and
 * count opens through the fault layer, so a cache hit shows as an open that did not happen. The
 * cache, the trusted-by-size set, the cancel flag and the injected faults are shared by the whole
 * process, so the fixture resets them after each test.
 */
#include "content/repair/file_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "content/io/temp_dir_test_util.h"
#include "content/repair/repair_marker.h"
#include "content/repair/repair_test_util.h"
#include "platform/fault/fault_injection.h"

namespace quarn_ContainerlessUpdate {
namespace {

using testing::Entry;
using testing::Md5Key;

class FileHashTest : public quarn::testing::TempDirTest {
 protected:
  void TearDown() override {
    // Reset here rather than at the end of a test, so the state is also cleared when an ASSERT
    // leaves the test early.
    ClearFileHashCache();
    quarn::g_CancelFlag = false;
    platform::fault::Clear();
    TempDirTest::TearDown();
  }
  static void Write(const std::string& path, const std::string& content) { WriteFile(path, content); }
  // Access and modification time get the same fixed second; two versions of a file then differ
  // only in the nanoseconds.
  void SetTime(const std::string& path, long nanoseconds) {
    timespec times[2] = {{1700000000, nanoseconds}, {1700000000, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  tzl_stat_t Stat(const std::string& path) {
    tzl_stat_t st{};
    EXPECT_EQ(tzl_stat(path.c_str(), &st), 0);
    return st;
  }
  static std::string Hex(const uint8_t md5[16]) { return quarn::Key(md5, 16).ToHex(); }
};

// One read per version of a file; a rewrite within the same second is a new version.
TEST_F(FileHashTest, CacheReadsEachVersionOnce) {
  const std::string path = P("f");
  Write(path, "first");
  SetTime(path, 100);
  // Counting starts after the file is written, so only the opens made for hashing are counted.
  platform::fault::CountOperations("open", path);
  uint8_t md5[16];
  ASSERT_EQ(StatAndCachedFileMD5(path, md5), quarn::E_SUCCESS);
  EXPECT_EQ(Hex(md5), Md5Key("first").ToHex());
  EXPECT_TRUE(HashIsCached(Stat(path), path));
  ASSERT_EQ(StatAndCachedFileMD5(path, md5), quarn::E_SUCCESS);
  // Two calls but one open: the second digest came from the cache.
  EXPECT_EQ(platform::fault::CountedOperations(), 1u);

  // "other" is as long as "first", so the size part of the key stays the same and only the change
  // from 100 to 200 ns makes a new version.
  Write(path, "other");
  SetTime(path, 200);
  EXPECT_FALSE(HashIsCached(Stat(path), path));
  ASSERT_EQ(StatAndCachedFileMD5(path, md5), quarn::E_SUCCESS);
  EXPECT_EQ(Hex(md5), Md5Key("other").ToHex());
  EXPECT_EQ(platform::fault::CountedOperations(), 2u);
  // A rewrite that puts the old time back is not noticed: the cache keys on the time.
  Write(path, "third");
  // With five bytes and 100 ns again the key equals that of the first version, whose digest is
  // still stored beside the second one.
  SetTime(path, 100);
  ASSERT_EQ(StatAndCachedFileMD5(path, md5), quarn::E_SUCCESS);
  EXPECT_EQ(Hex(md5), Md5Key("first").ToHex());

  ClearFileHashCache();
  EXPECT_EQ(quarn::g_FileHashCache.size(), 0u);
  EXPECT_EQ(StatAndCachedFileMD5(P("missing"), md5), quarn::E_FAILURE);
  // Only the status is altered, the file itself is readable, so the failure comes from the
  // negative size.
  tzl_stat_t negative = Stat(path);
  negative.st_size = -1;
  EXPECT_EQ(CachedFileMD5(negative, path, md5), quarn::E_FAILURE);
  EXPECT_FALSE(HashIsCached(negative, path));
}

TEST_F(FileHashTest, FileIsCurrent) {
  const std::string path = P("f");
  Write(path, "content");
  const tzl_stat_t st = Stat(path);
  quarn::InstallEntry right = Entry("f", "content");
  // Seven bytes like "content" but with another digest, so only hashing can tell them apart; the
  // eight bytes of otherSize already fail on the size.
  quarn::InstallEntry sameSize = Entry("g", "CONTENT");
  quarn::InstallEntry otherSize = Entry("h", "content!");
  EXPECT_TRUE(FileIsCurrent(st, path, right, false));
  EXPECT_FALSE(FileIsCurrent(st, path, sameSize, false));
  EXPECT_FALSE(FileIsCurrent(st, path, otherSize, true));
  // Neither the rejected hash of "g" nor the rejected size of "h" has put "g" into the set.
  EXPECT_FALSE(quarn::g_TrustedBySize.Contains("g"));
  // Trusting the size, a wrong file of the right size counts as current and is remembered.
  EXPECT_TRUE(FileIsCurrent(st, path, sameSize, true));
  EXPECT_TRUE(quarn::g_TrustedBySize.Contains("g"));
  ClearFileHashCache();
  EXPECT_FALSE(quarn::g_TrustedBySize.Contains("g"));
}

TEST_F(FileHashTest, CancelStopsTheHash) {
  const std::string path = P("big");
  // 4 MiB is 64 pieces of 64 KiB, far more than one read.
  Write(path, std::string(4 << 20, 'x'));
  quarn::g_CancelFlag = true;
  uint8_t md5[16];
  EXPECT_EQ(StatAndCachedFileMD5(path, md5), quarn::E_CANCEL);
  // A cancelled hash must leave no digest behind, or the partial result would later pass for the
  // file's own.
  EXPECT_FALSE(HashIsCached(Stat(path), path));
  quarn::g_CancelFlag = false;
  EXPECT_EQ(StatAndCachedFileMD5(path, md5), quarn::E_SUCCESS);
}

TEST_F(FileHashTest, RepairMarker) {
  EXPECT_FALSE(quarn::WriteRepairMarker("", 2));
  EXPECT_EQ(quarn::GetRepairMarkerPath(dir), dir + "/data/DRUMRepair.mrk");
  EXPECT_FALSE(quarn::WriteRepairMarker(dir, 2));  // no data folder
  ASSERT_EQ(mkdir(P("data").c_str(), 0777), 0);
  // Twenty characters, so the later comparison with "2" fails if the old content is not truncated.
  Write(P("data/DRUMRepair.mrk"), "a longer old content");
  ASSERT_EQ(chmod(P("data/DRUMRepair.mrk").c_str(), 0600), 0);
  ASSERT_TRUE(quarn::WriteRepairMarker(dir, 2));
  std::ifstream in(P("data/DRUMRepair.mrk"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "2");
  ::unlink(P("data/DRUMRepair.mrk").c_str());
  // With an empty mask the mode of the new file is exactly the one passed to open; the file was
  // unlinked first because open does not change the mode of an existing one.
  const mode_t mask = umask(0);
  ASSERT_TRUE(quarn::WriteRepairMarker(dir, 17));
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(P("data/DRUMRepair.mrk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate
