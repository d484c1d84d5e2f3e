// Cases that need a small or read-only volume: the test program runs itself again inside a
// private mount namespace (root and unshare needed; skipped cleanly without them), where the
// inner cases mount a 1 MiB tmpfs and a read-only bind mount of their own.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "content/core/test_log_capture.h"
#include "content/io/file_buffer_handler.h"
#include "content/io/file_copy.h"
#include "content/io/file_tree.h"
#include "content/io/private_mount_test_util.h"
#include "content/io/temp_dir_test_util.h"

namespace quarn {
namespace {

// TearDown also runs after a skip in SetUp. Outside the namespace both volume and dir are still
// empty then, which tells it there is nothing to undo.
class PrivateMountTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    if (!testing::InsidePrivateMounts())
      GTEST_SKIP() << "run inside the private mount namespace by PrivateMountRunner.Run";
    TempDirTest::SetUp();
    volume = P("vol");
    ASSERT_EQ(mkdir(volume.c_str(), 0755), 0);
    ASSERT_EQ(testing::MountSmallVolume(volume, "1m"), "");
  }
  void TearDown() override {
    // Detached before the folder goes, because rm cannot delete an active mount point and the base
    // TearDown asserts that rm succeeded.
    if (!volume.empty()) umount2(volume.c_str(), MNT_DETACH);
    if (!dir.empty()) TempDirTest::TearDown();
  }
  std::string volume;
};

TEST_F(PrivateMountTest, InsideFileHandlerReportsDiskFull) {
  testing::LogCapture log("FileBufferHandler");
  FileBufferHandler h(volume + "/big", false, false);
  std::string chunk(256 * 1024, 'z');
  QueryResult r;
  uint64_t offset = 0;
  // The 16 chunks total 4 MiB, so the volume must run out. The break skips the increment and
  // leaves offset at the refused chunk: four chunks fill 1 MiB, so refusing the fifth gives
  // 1048576, below the limit checked afterwards.
  for (int i = 0; i < 16; ++i, offset += chunk.size()) {
    QueryParams q;
    q.kind = QUERY_WRITE;
    q.span = Span{offset, chunk.size()};
    q.buffer = chunk.data();
    r = h.Execute(q);
    if (r.result != E_SUCCESS) break;
  }
  EXPECT_EQ(r.result, E_DISK_FULL);
  EXPECT_LT(offset, 2u * 1024 * 1024);
  EXPECT_TRUE(log.Contains("Failed to execute - write fail: " + volume + "/big(readonly: false), "));
}

TEST_F(PrivateMountTest, InsideCopyOntoAFullVolumeFails) {
  WriteFile(P("source"), std::string(3 * 1024 * 1024, 's'));
  EXPECT_FALSE(CopyFile(P("source").c_str(), (volume + "/copy").c_str()));
  WriteFile(P("small"), std::string(1000, 's'));
  // Frees the space held by whatever the failed copy left; the result is ignored since there may
  // be no such file.
  unlink((volume + "/copy").c_str());
  EXPECT_TRUE(CopyFile(P("small").c_str(), (volume + "/copy").c_str()));
}

// An entry that cannot be removed (on a read-only mount) stays; every other entry goes.
TEST_F(PrivateMountTest, InsideRemovalTriesEveryEntry) {
  const std::string t = P("t");
  ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t + "/locked").c_str(), 0755), 0);
  WriteFile(t + "/locked/stuck", "s");
  WriteFile(t + "/free", "f");
  ASSERT_EQ(mkdir((t + "/sub").c_str(), 0755), 0);
  WriteFile(t + "/sub/also-free", "f");
  // Binding the folder onto itself makes it a separate mount, which the remount can then turn
  // read-only without affecting the rest of the tree.
  ASSERT_EQ(mount((t + "/locked").c_str(), (t + "/locked").c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, (t + "/locked").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  EXPECT_FALSE(RemoveDirectoryTree(t.c_str()));
  EXPECT_TRUE(Exists(t + "/locked/stuck"));
  EXPECT_FALSE(Exists(t + "/free"));
  EXPECT_FALSE(Exists(t + "/sub"));
  umount2((t + "/locked").c_str(), MNT_DETACH);
}

TEST_F(PrivateMountTest, InsideFileObjectReportsDiskFull) {
  FileTreePtr tree(new FileTree(volume, true));
  FilePtr file;
  ASSERT_EQ(tree->OpenFile(&file, "big", OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
  std::string chunk(300 * 1024, 'z');
  Result r = E_SUCCESS;
  // Three chunks take 900 KiB; a fourth would need 1200 KiB, more than the volume's 1024, so the
  // loop stops early with the error in r.
  for (int i = 0; i < 8 && r == E_SUCCESS; ++i) r = file->Write(chunk.data(), chunk.size());
  EXPECT_EQ(r, E_DISK_FULL);
  EXPECT_EQ(file->Close(), E_SUCCESS);
}

// The 4 must match the number of Inside cases above. The filter leaves this runner out, so the
// inner process does not start another.
TEST(PrivateMountRunner, Run) { testing::RunInsidePrivateMounts("PrivateMountTest.Inside*", 4); }

}  // namespace
}  // namespace quarn
