// Delta members: patches against the earlier version of the same name in an archive searched
// after this one, in chains of one to three, read whole and in pieces; raw delta mode; broken
// chains; the metadata header's checks.
#include <cstring>

#include <gtest/gtest.h>

#include "archive/zfile/archive.h"
#include "archive/zfile/write_test_util.h"
#include "base/file/file.h"
#include "testing/archive-fixtures/patch_writer.h"

namespace Zendra {
namespace {

using namespace testing_util;
using archivefixtures::ChunkedPatchBlob;
using archivefixtures::MakeBsdiff;

class DeltaMembers : public WriteTest, public ::testing::WithParamInterface<int32_t> {
 protected:
  // Version n of the file: the previous one with some bytes changed and some added.
  Bytes Version(int n) {
    Bytes v = SampleData(30000, 7);
    for (int k = 1; k <= n; ++k) {
      for (size_t i = static_cast<size_t>(k) * 977; i < v.size(); i += 1013) v[i] = static_cast<uint8_t>(v[i] + k);
      const Bytes more = SampleData(1000 + 300 * k, 20 + k);
      v.insert(v.end(), more.begin(), more.end());
    }
    return v;
  }
  // Archive k holds version k: the base in the first, a patch against version k - 1 in each
  // later one (later archives have higher ids, so they are searched first).
  std::vector<uint64_t> Chain(int length) {
    std::vector<uint64_t> ids;
    for (int k = 0; k <= length; ++k) {
      CreateArchiveOptions o;
      o.version = 3;
      o.rawChunkSize = GetParam();
      const uint64_t id = Create("chain" + std::to_string(length) + "v" + std::to_string(k) + ".znd", o);
      paths_.push_back(path_);
      if (k == 0) {
        EXPECT_TRUE(Add(id, "data\\file.bin", Version(0)));
      } else {
        const Bytes patch =
            ChunkedPatchBlob(Version(k - 1), Version(k), "BSDP", MakeBsdiff(Version(k - 1), Version(k), k));
        EXPECT_TRUE(Add(id, "data\\file.bin", patch, 5000, MEMBER_DELTA));
      }
      Close(id);
    }
    for (const std::string& p : paths_) ids.push_back(Open(p));
    return ids;
  }
  std::vector<std::string> paths_;
};

TEST_P(DeltaMembers, ChainsReadBackWholeAndInPieces) {
  for (int length = 1; length <= 3; ++length) {
    SCOPED_TRACE("chain of " + std::to_string(length));
    paths_.clear();
    const std::vector<uint64_t> ids = Chain(length);
    const Bytes expected = Version(length);
    Bytes whole;
    ASSERT_TRUE(ReadAll("data\\file.bin", 0, &whole));
    EXPECT_EQ(whole, expected);
    // Pieces: the first partial read builds the whole result once; later reads copy from it.
    System_Zendra::ArchiveFileHandle h;
    ASSERT_EQ(ZFileOpenFileEx("data\\file.bin", ids.back(), 0, &h), 1);
    EXPECT_EQ(h.GetSize(), expected.size());
    Bytes pieces;
    for (;;) {
      uint8_t buffer[7777];
      uint32_t done = 0;
      ASSERT_TRUE(ZFileReadFile(&h, buffer, sizeof buffer, &done));
      if (done == 0) break;
      pieces.insert(pieces.end(), buffer, buffer + done);
    }
    EXPECT_EQ(pieces, expected);
    ZFileCloseFile(&h);
    // The entry records the result: its size, its MD5 and the delta flag.
    uint64_t found = 0;
    Archive* a = nullptr;
    MemberEntry e;
    ASSERT_TRUE(GetMemberEntryByName("data\\file.bin", nullptr, ids.back(), 0, &found, &a, &e));
    a->Release();
    EXPECT_EQ(e.fileSize, expected.size());
    EXPECT_EQ(e.deltaFlag, 1);
    EXPECT_EQ(std::memcmp(e.md5, archivefixtures::Md5Of(expected).data(), 16), 0);
    for (uint64_t id : ids) Close(id);
  }
}

TEST_P(DeltaMembers, RawDeltaModeReadsThePatch) {
  const std::vector<uint64_t> ids = Chain(1);
  Close(ids.back());
  OpenArchiveOptions raw;
  raw.flags = ARCHIVE_RAW_DELTA;
  const uint64_t id = Open(paths_.back(), raw);
  Bytes patch;
  ASSERT_TRUE(ReadAll("data\\file.bin", id, &patch));
  EXPECT_EQ(patch, ChunkedPatchBlob(Version(0), Version(1), "BSDP", MakeBsdiff(Version(0), Version(1), 1)));
}

TEST_P(DeltaMembers, ABrokenChainFailsAndRepairRefuses) {
  const std::vector<uint64_t> ids = Chain(2);
  // The base goes: the chain cannot be completed.
  Close(ids[0]);
  OpenArchiveOptions w;
  w.flags = ARCHIVE_WRITABLE;
  const uint64_t base = Open(paths_[0], w);
  ASSERT_EQ(ZFileDeleteFile(base, "data\\file.bin"), 1);
  Close(base);
  Open(paths_[0]);
  System_Zendra::ArchiveFileHandle h;
  ASSERT_EQ(ZFileOpenFileEx("data\\file.bin", ids.back(), 0, &h), 1);
  uint8_t buffer[100];
  uint32_t done = 0;
  EXPECT_FALSE(h.Read(buffer, 0, sizeof buffer, &done));
  EXPECT_EQ(h.file()->chainComplete, 0);
  EXPECT_FALSE(h.Repair()) << "a file of a broken chain is not repaired";
}

TEST_P(DeltaMembers, HeaderChecks) {
  // A member flagged as delta whose stored bytes are no metadata header.
  CreateArchiveOptions o;
  o.version = 3;
  o.rawChunkSize = GetParam();
  const uint64_t id = Create("bad.znd", o);
  ASSERT_TRUE(Add(id, "short", Bytes{1, 2, 3}, 0, 0));
  Close(id);
  const uint64_t ro = Open(path_);
  Archive* a = GetArchivePtr(false, ro);
  ASSERT_TRUE(InitializeTables(a));
  const int64_t index = a->FindMemberIndex("short", 0);
  ASSERT_GE(index, 0);
  a->members[index].flags |= MEMBER_DELTA;
  System_Zendra::ArchiveFileHandle h;
  ASSERT_EQ(ZFileOpenFileEx("short", ro, 0, &h), 1);
  uint8_t buffer[4];
  uint32_t done = 0;
  EXPECT_FALSE(h.Read(buffer, 0, sizeof buffer, &done));
  ASSERT_NE(Halvorn::File::GetErrorMessages(), nullptr);
  EXPECT_EQ(Halvorn::File::GetErrorMessages()->message, "short - read incomplete 3");
}

INSTANTIATE_TEST_SUITE_P(Digests, DeltaMembers, ::testing::Values(0, 1024));

}  // namespace
}  // namespace Zendra
