// Interrupted writes: a child process that writes a session of changes ends at its k-th file
// operation, for every k; and the same session fails at its k-th operation in this process.
// Afterwards the archive is whole, as before the session or as after it, or it does not open
// and its backup ("zndtool restore-backup") brings back the archive as it was; never a mixture.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "archive/zfile/debug_text.h"
#include "archive/zfile/write_changes.h"
#include "archive/zfile/write_test_util.h"
#include "base/file/file.h"
#include "platform/fault/fault_injection.h"
#include "testing/archive-fixtures/archive_writer.h"

namespace Zendra {
namespace {

using namespace testing_util;
using State = std::map<std::string, Bytes>;

constexpr int kCrashed = 99;
const char* const kNames[] = {"a", "b", "dir\\c", "d", "e"};

class ArchiveCrash : public WriteTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    WriteTest::SetUp();
    // Failed steps write their texts; here they are expected.
    SetDebugTextCapture([](const char*) {});
    const char* bin = std::getenv("CORVALE_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    tool_ = std::string(bin) + "/archive/tools/zndtool/zndtool";
    CreateArchiveOptions o;
    o.version = GetParam();
    o.sectorShift = 0;
    if (o.version == 3) o.rawChunkSize = 1024, o.compressTables = true;
    const uint64_t id = Create("crash.znd", o);
    ASSERT_NE(id, 0u);
    old_ = {{"a", SampleData(1500, 1)}, {"b", SampleData(700, 2)}, {"dir\\c", SampleData(2600, 3)}};
    ASSERT_TRUE(Add(id, "a", old_["a"]));
    ASSERT_TRUE(Add(id, "b", old_["b"], 0, 0));
    ASSERT_TRUE(Add(id, "dir\\c", old_["dir\\c"]));
    Close(id);
    std::ifstream in(path_, std::ios::binary);
    oldFile_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    new_ = {{"b", old_["b"]}, {"d", SampleData(5000, 4)}, {"e", SampleData(900, 5)}, {"a", SampleData(1800, 6)}};
  }
  void TearDown() override {
    platform::fault::Clear();
    SetWriteStepHook(nullptr);
    SetDebugTextCapture(nullptr);
    WriteTest::TearDown();
  }

  // The session: the member that ends the data is deleted, members are added (one where the
  // deleted member was), one is replaced.
  void Session() {
    OpenArchiveOptions o;
    o.flags = ARCHIVE_WRITABLE;
    const uint64_t id = OpenArchive(path_.c_str(), o);
    if (!id) return;
    ZFileDeleteFile(id, "dir\\c");
    Add(id, "d", new_["d"]);
    Add(id, "e", new_["e"], 0, 0);
    ZFileDeleteFile(id, "a");
    Add(id, "a", new_["a"]);
    CloseArchive(id);
  }

  void Reset() {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(oldFile_.data()), static_cast<std::streamsize>(oldFile_.size()));
    Halvorn::File::Delete(CacheBackupPath(path_.c_str()).c_str());
  }

  bool ReadState(State* state) {
    OpenArchiveOptions o;
    const uint64_t id = OpenArchive(path_.c_str(), o);
    if (!id) return false;
    state->clear();
    for (const char* name : kNames) {
      Bytes data;
      if (ReadAll(name, id, &data)) (*state)[name] = data;
    }
    CloseArchive(id);
    return true;
  }

  bool BackupExists() { return Halvorn::File::Exists(CacheBackupPath(path_.c_str()).c_str()) == 1; }
  int RestoreWithTool() { return std::system((tool_ + " restore-backup " + path_ + " >/dev/null 2>&1").c_str()); }

  uint64_t CountSessionOperations() {
    Reset();
    platform::fault::CountOperations("write,flush,truncate,delete,open", dir_);
    Session();
    const uint64_t n = platform::fault::CountedOperations();
    platform::fault::Clear();
    State state;
    EXPECT_TRUE(ReadState(&state));
    EXPECT_EQ(state, new_) << "the session itself";
    return n;
  }

  // What an interrupted or failed session may leave; restore is how the backup is applied.
  template <class Restore>
  void Check(Restore restore, int* kept, int* done) {
    State state;
    if (ReadState(&state)) {
      EXPECT_TRUE(state == old_ || state == new_) << "a mixture of the archive before and after";
      state == old_ ? ++*kept : ++*done;
      if (BackupExists()) {
        // Left by a session that finished writing: the archive stays as it is.
        EXPECT_EQ(restore(true), RestoreResult::ArchiveWhole);
        State after;
        ASSERT_TRUE(ReadState(&after));
        EXPECT_EQ(after, state);
      }
    } else {
      ASSERT_TRUE(BackupExists()) << "an archive that does not open has its backup beside it";
      EXPECT_EQ(restore(false), RestoreResult::Restored);
      ASSERT_TRUE(ReadState(&state));
      EXPECT_EQ(state, old_);
      ++*kept;
    }
    EXPECT_FALSE(BackupExists());
  }

  std::string tool_;
  State old_, new_;
  Bytes oldFile_;
};

TEST_P(ArchiveCrash, EndedAtEveryOperation) {
  const uint64_t total = CountSessionOperations();
  ASSERT_GT(total, 10u);
  int kept = 0, done = 0;
  for (uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("ended at operation " + std::to_string(k) + " of " + std::to_string(total));
    Reset();
    const pid_t child = fork();
    if (child == 0) {
      platform::fault::CountOperations("write,flush,truncate,delete,open", dir_);
      platform::fault::ExitAtOperation(k, kCrashed);
      Session();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_TRUE(WEXITSTATUS(status) == kCrashed || WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    Check(
        [&](bool whole) {
          EXPECT_EQ(RestoreWithTool(), 0);
          return whole ? RestoreResult::ArchiveWhole : RestoreResult::Restored;
        },
        &kept, &done);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(done, 0);
}

TEST_P(ArchiveCrash, FailedAtEveryOperation) {
  const uint64_t total = CountSessionOperations();
  int kept = 0, done = 0;
  for (uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("failed at operation " + std::to_string(k) + " of " + std::to_string(total));
    Reset();
    platform::fault::CountOperations("write,flush,truncate,delete,open", dir_);
    platform::fault::FailOperation(k, EIO);
    Session();
    platform::fault::Clear();
    Check([&](bool) { return RestoreCacheBackup(path_.c_str()); }, &kept, &done);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(done, 0);
}

TEST_P(ArchiveCrash, EndedAfterPreparingIsRestoredByTheTool) {
  Reset();
  const pid_t child = fork();
  if (child == 0) {
    OpenArchiveOptions o;
    o.flags = ARCHIVE_WRITABLE;
    const uint64_t id = OpenArchive(path_.c_str(), o);
    System_Zendra::ArchiveFileHandle h;
    const Bytes data = SampleData(3000, 9);
    // The first change prepares the archive; the process ends in the middle of the member.
    if (!id || !ZFileCreateFile("f", data.size(), id, &h) || !ZFileWriteAtPosition(&h, data.data(), 1000)) _exit(1);
    _exit(kCrashed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), kCrashed);
  std::string why;
  EXPECT_EQ(OpenArchive(path_.c_str(), OpenArchiveOptions{}, &why), 0u) << "the magic is zeroed";
  EXPECT_EQ(why, "bad magic");
  ASSERT_TRUE(BackupExists());
  EXPECT_EQ(RestoreWithTool(), 0);
  State state;
  ASSERT_TRUE(ReadState(&state));
  EXPECT_EQ(state, old_);
  EXPECT_FALSE(BackupExists());
}

TEST_P(ArchiveCrash, FailingRebuildLeavesTheArchiveAsItWas) {
  Reset();
  SetWriteStepHook([](int step) { return step != 5; });
  OpenArchiveOptions o;
  o.flags = ARCHIVE_WRITABLE;
  const uint64_t id = OpenArchive(path_.c_str(), o);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(Add(id, "d", new_["d"]));
  EXPECT_FALSE(CloseArchive(id)) << "the failed write is reported";
  SetWriteStepHook(nullptr);
  State state;
  ASSERT_TRUE(ReadState(&state)) << "the archive opens";
  EXPECT_EQ(state, old_);
  EXPECT_FALSE(BackupExists());
}

// A backup made by the independent writer restores the archive it describes.
TEST_P(ArchiveCrash, ABackupOfTheIndependentWriterRestores) {
  Reset();
  const uint64_t tail = oldFile_.size() / 2;
  const uint32_t headerLength = GetParam() == 1 ? 44 : 208;
  const Bytes header(oldFile_.begin(), oldFile_.begin() + headerLength);
  const Bytes rest(oldFile_.begin() + static_cast<long>(tail), oldFile_.end());
  const Bytes backup = archivefixtures::CacheBackupFile(0, header, tail, rest);
  CacheBackup parsed;
  ASSERT_TRUE(ParseCacheBackup(backup.data(), backup.size(), &parsed));
  EXPECT_EQ(parsed.tail, tail);
  EXPECT_EQ(parsed.tailLength, rest.size());
  std::ofstream(CacheBackupPath(path_.c_str()), std::ios::binary)
      .write(reinterpret_cast<const char*>(backup.data()), static_cast<std::streamsize>(backup.size()));
  // The archive as an interrupted write leaves it: no magic, a damaged tail, bytes behind it.
  Bytes damaged = oldFile_;
  std::fill(damaged.begin(), damaged.begin() + 4, 0);
  std::fill(damaged.begin() + static_cast<long>(tail), damaged.end(), 0x77);
  damaged.resize(damaged.size() + 5000, 0x66);
  std::ofstream(path_, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
  EXPECT_EQ(RestoreCacheBackup(path_.c_str()), RestoreResult::Restored);
  std::ifstream in(path_, std::ios::binary);
  EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), oldFile_);
  // A damaged backup restores nothing.
  Bytes bad = backup;
  bad[40] ^= 1;
  std::string why;
  EXPECT_FALSE(ParseCacheBackup(bad.data(), bad.size(), &parsed, &why));
  EXPECT_EQ(why, "digest mismatch");
}

INSTANTIATE_TEST_SUITE_P(Versions, ArchiveCrash, ::testing::Values(1, 3));

}  // namespace
}  // namespace Zendra
