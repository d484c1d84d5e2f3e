// The lock protocol between two processes: zndtool holds a partial file in a child process
// while this process opens the same file. Without the lock this process writes no metadata
// (neither the one-file form's bitfield nor the ".meta"), also once the lock looks stale while
// its holder lives; after the holder is killed, its lock is taken over only once it is more
// than 50 seconds old (on a fake clock), and the next flush writes every bit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "archive/partial/partial_file.h"
#include "archive/partial/split_partial_file.h"
#include "archive/partial/storage_test_util.h"

namespace Halvorn::Storage {
namespace {

using namespace storagetest;
constexpr uint64_t kSize = 4 * C + 1000;

// Chunk i holds the byte 'a' + i.
Bytes ChunkBytes(uint64_t i) { return Bytes(C, static_cast<uint8_t>('a' + i)); }

class PartialLockTest : public storagetest::StorageTest, public ::testing::WithParamInterface<storagetest::Form> {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    path_ = P("file.bin");
  }
  std::unique_ptr<PartialFileBase> OpenHere() {
    if (GetParam().split)
      return std::unique_ptr<PartialFileBase>(OpenSplitPartialFile(nullptr, path_.c_str(), kSize, 6, nullptr));
    return std::unique_ptr<PartialFileBase>(OpenPartialFile(nullptr, path_.c_str(), kSize, 6, nullptr));
  }
  // The metadata on disk: the one-file form's bitfield and trailer, or the whole ".meta".
  Bytes Metadata() {
    if (GetParam().split) return ReadAll(path_ + ".meta");
    Bytes all = ReadAll(path_);
    return all.size() > kSize ? Bytes(all.begin() + kSize, all.end()) : Bytes();
  }
  std::vector<bool> StoredBits() { return storagetest::StoredBits(path_, GetParam().split); }
  // zndtool holding the same file in a child process.
  void StartHolder(storagetest::Child* holder) {
    std::vector<std::string> argv = {storagetest::ZndTool(), "partial"};
    if (GetParam().split) argv.push_back("--split");
    argv.insert(argv.end(), {path_, std::to_string(kSize), "6"});
    ASSERT_TRUE(holder->Start(argv));
    ASSERT_EQ(holder->Ask("open"), "ok locked");
  }
  int64_t LockAgeMtime() {
    struct stat st;
    return ::stat((path_ + ".lock").c_str(), &st) == 0 ? st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec : -1;
  }
  std::string path_;
  storagetest::FakeClock clock_;
};

TEST_P(PartialLockTest, NoMetadataWithoutTheLockAndStaleTakeoverAfterFiftySeconds) {
  storagetest::Child holder;
  StartHolder(&holder);
  ASSERT_EQ(holder.Ask("write 0 " + std::to_string(C) + " " + std::to_string('a')), "ok");
  ASSERT_EQ(holder.Ask("flush"), "ok");
  ASSERT_EQ(StoredBits()[0], true);

  auto here = OpenHere();
  ASSERT_NE(here, nullptr);
  EXPECT_TRUE(here->IsLockMissing());
  EXPECT_TRUE(here->IsRangePresent(0, C));  // the holder's bits are read
  const Bytes metadata = Metadata();
  const int64_t heartbeat = LockAgeMtime();
  ASSERT_GT(heartbeat, 0);

  const Bytes one = ChunkBytes(1);
  ASSERT_TRUE(here->WriteChunks(one.data(), C, C));
  EXPECT_TRUE(here->FlushBitfield());
  EXPECT_EQ(Metadata(), metadata);
  EXPECT_EQ(LockAgeMtime(), heartbeat);

  // Stale by its age, but its holder still has it: nothing is taken over.
  clock_.SetWallOffsetSeconds(51);
  const Bytes two = ChunkBytes(2);
  ASSERT_TRUE(here->WriteChunks(two.data(), 2 * C, C));
  EXPECT_TRUE(here->FlushBitfield());
  EXPECT_TRUE(here->IsLockMissing());
  EXPECT_EQ(Metadata(), metadata);

  // The holder dies; its lock file stays behind.
  holder.Kill();
  ASSERT_EQ(access((path_ + ".lock").c_str(), F_OK), 0);
  clock_.SetWallOffsetSeconds(30);
  EXPECT_TRUE(here->FlushBitfield());
  EXPECT_TRUE(here->IsLockMissing());
  EXPECT_EQ(Metadata(), metadata);

  clock_.SetWallOffsetSeconds(51);
  EXPECT_TRUE(here->FlushBitfield());
  EXPECT_FALSE(here->IsLockMissing());
  EXPECT_EQ(StoredBits(), (std::vector<bool>{true, true, true, false, false}));
  EXPECT_GT(LockAgeMtime(), heartbeat + 50'000'000'000ll);  // the new holder's heartbeat
  const Bytes disk = ReadAll(path_);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Bytes(disk.begin() + i * C, disk.begin() + (i + 1) * C), ChunkBytes(i)) << "chunk " << i;
  }
  here.reset();
  EXPECT_NE(access((path_ + ".lock").c_str(), F_OK), 0);
}

// A holder that closes properly deletes its lock file; the next opener takes the lock at once.
TEST_P(PartialLockTest, ALockLetGoIsTakenByTheNextOpener) {
  storagetest::Child holder;
  StartHolder(&holder);
  ASSERT_EQ(holder.Ask("write " + std::to_string(4 * C) + " 1000 7"), "ok");
  ASSERT_EQ(holder.Ask("close"), "ok");
  EXPECT_NE(access((path_ + ".lock").c_str(), F_OK), 0);
  auto here = OpenHere();
  ASSERT_NE(here, nullptr);
  EXPECT_FALSE(here->IsLockMissing());
  EXPECT_TRUE(here->IsRangePresent(4 * C, 1000));
  // And now the child is the one without the lock.
  ASSERT_EQ(holder.Ask("open"), "ok unlocked");
  holder.Ask("exit");
  holder.Wait();
}

INSTANTIATE_TEST_SUITE_P(Forms, PartialLockTest, storagetest::BothForms(), storagetest::FormName);

}  // namespace
}  // namespace Halvorn::Storage
