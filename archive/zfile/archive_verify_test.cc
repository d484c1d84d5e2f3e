// The layers that verify: the checksum layer in verify mode (silent restart, the corruption
// report, states kept across opens, far jumps) and the MD5 block layer of companion files
// (damaged blocks and digests, span widening).
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "archive/io/io_handlers.h"
#include "archive/module_options.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/write_test_util.h"
#include "base/file/file.h"
#include "base/strings/hex.h"
#include "testing/archive-fixtures/patch_writer.h"

namespace Zendra {
namespace {

using namespace testing_util;

// The tests set up a digest that disagrees with the data and watch how reading reacts.
// Verification leaves the file intact and plants the expected digest in the open archive; the
// outcome shows in the read's result, the member's mark, the saved hash states and the reports
// that Hook collects here. DigestTrailers changes bytes of the closed file instead and looks for
// the failing block in the error messages. The list is global because Hook is a plain function,
// and SetUp empties it for each test.
std::vector<std::pair<std::string, std::string>> g_reports;
void Hook(const char* name, const char* report) { g_reports.emplace_back(name, report); }

class Verification : public WriteTest {
 protected:
  void SetUp() override {
    WriteTest::SetUp();
    g_reports.clear();
    // The options are process-wide and changed under the module lock. The setting and the hook
    // stay in force until TearDown takes them back.
    platform::CriticalSectionGuard guard(GetModuleLock());
    GetOptions().verifyWithAttributes = 1;
    GetOptions().verifyFailureHook = &Hook;
  }
  void TearDown() override {
    {
      // The inner scope ends the lock before the base class tears down, so that work does not run
      // under it.
      platform::CriticalSectionGuard guard(GetModuleLock());
      GetOptions().verifyWithAttributes = 0;
      GetOptions().verifyFailureHook = nullptr;
    }
    WriteTest::TearDown();
  }
  // An archive with the member; reopened read-only with the member's verify mark set and its
  // expected digest in the digest index.
  uint64_t WithMarkedMember(const Bytes& data, const Bytes& expected) {
    // The stored bytes are always data. A caller that wants a mismatch passes other bytes as
    // expected.
    const uint64_t id = Create("verify.znd");
    EXPECT_TRUE(Add(id, "m", data));
    const uint64_t ro = Reopen(id);
    Archive* a = GetArchivePtr(false, ro);
    // The tables have to be loaded first: the row lookup and the mark below work on them.
    EXPECT_TRUE(InitializeTables(a));
    index_ = a->FindMemberIndex("m", 0);
    a->members[index_].verify = 1;
    a->digests.Insert("m", archivefixtures::Md5Of(expected).data());
    return ro;
  }
  // Looks at the row in the open archive, so the id must still be open and index_ must come from
  // WithMarkedMember.
  bool Marked(uint64_t id) { return GetArchivePtr(false, id)->members[index_].verify != 0; }
  int64_t index_ = -1;
};

TEST_F(Verification, AMemberThatMatchesLosesItsMark) {
  const Bytes data = SampleData(20000, 1);
  const uint64_t id = WithMarkedMember(data, data);
  Bytes back;
  ASSERT_TRUE(ReadAll("m", id, &back));
  EXPECT_FALSE(Marked(id));
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(Verification, OneWholeReadRestartsSilentlySeveralReportTheDamage) {
  const Bytes data = SampleData(20000, 2);
  // Seed 3 instead of 2: the file is undamaged, but the planted digest cannot match it.
  const uint64_t id = WithMarkedMember(data, SampleData(20000, 3));
  Bytes back;
  EXPECT_FALSE(ReadAll("m", id, &back)) << "the read that completed the hash fails";
  EXPECT_TRUE(g_reports.empty()) << "hashed by one read: restarted for the caller's retry, not reported";
  EXPECT_TRUE(Marked(id));
  // Read in two parts: the mismatch is reported and the mark cleared.
  System_Zendra::ArchiveFileHandle h;
  ASSERT_EQ(ZFileOpenFileEx("m", id, 0, &h), 1);
  back.assign(data.size(), 0);
  uint32_t done = 0;
  ASSERT_TRUE(ZFileReadFile(&h, back.data(), 10000, &done));
  // The second half brings the hashed bytes to 20000, the member's size. That completes the hash,
  // so this read is the one that fails.
  EXPECT_FALSE(h.Read(back.data() + 10000, 10000, 10000, &done));
  ZFileCloseFile(&h);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].first, "m");
  const std::string digest = Halvorn::String::UpperHexEncode(archivefixtures::Md5Of(data).data(), 16);
  // The report carries the digest of the bytes actually read, not the expected one, followed by
  // the size and the archive's path.
  EXPECT_EQ(g_reports[0].second, digest + " 20000 0\n" + path_ + "\n");
  EXPECT_FALSE(Marked(id));
}

TEST_F(Verification, HashingResumesWhereAnEarlierOpenStopped) {
  const Bytes data = SampleData(40000, 4);
  const uint64_t id = WithMarkedMember(data, data);
  Bytes back(data.size());
  System_Zendra::ArchiveFileHandle h;
  ASSERT_EQ(ZFileOpenFileEx("m", id, 0, &h), 1);
  uint32_t done = 0;
  // Stops at 30000 of 40000 bytes, so closing the handle leaves an unfinished hash, which the
  // archive keeps for the next open.
  ASSERT_TRUE(ZFileReadFile(&h, back.data(), 30000, &done));
  ZFileCloseFile(&h);
  EXPECT_EQ(GetArchivePtr(false, id)->savedChecksums.size(), 1u);
  // Only the rest is read; without the saved state the jump to 30000 would not be hashed.
  ASSERT_EQ(ZFileOpenFileEx("m", id, 0, &h), 1);
  ASSERT_TRUE(h.Read(back.data() + 30000, 30000, 10000, &done));
  ZFileCloseFile(&h);
  EXPECT_FALSE(Marked(id));
  // The finished hash uses up the saved state; nothing is left for a later open to resume.
  EXPECT_TRUE(GetArchivePtr(false, id)->savedChecksums.empty());
}

TEST_F(Verification, AFarJumpIsNotHashed) {
  const Bytes data = SampleData(40000, 5);
  // The planted digest is wrong, so a hash carried to a verdict would show as a failed read or a
  // report.
  const uint64_t id = WithMarkedMember(data, SampleData(40000, 6));
  System_Zendra::ArchiveFileHandle h;
  ASSERT_EQ(ZFileOpenFileEx("m", id, 0, &h), 1);
  Bytes back(10000);
  uint32_t done = 0;
  // More than 1,024 bytes and more than a tenth of the member ahead: no hash, no verdict.
  ASSERT_TRUE(h.Read(back.data(), 30000, 10000, &done));
  ZFileCloseFile(&h);
  EXPECT_TRUE(Marked(id));
  EXPECT_TRUE(g_reports.empty());
}

class DigestTrailers : public WriteTest {
 protected:
  void Make() {
    CreateArchiveOptions o;
    o.version = 3;
    // The stored bytes are covered in blocks of 1024, each with a 16-byte digest. The digests
    // follow the stored data, from position_ + stored_ on.
    o.rawChunkSize = 1024;
    o.sectorShift = 0;
    const uint64_t id = Create("trailers.znd", o);
    EXPECT_TRUE(Add(id, "m", SampleData(6000, 8)));
    const uint64_t ro = Reopen(id);
    Archive* a = GetArchivePtr(false, ro);
    EXPECT_TRUE(InitializeTables(a));
    const int64_t index = a->FindMemberIndex("m", 0);
    EXPECT_GE(index, 0);
    // Noted before the archive closes, so that the tests can find data and digests by file offset.
    position_ = a->members[index].position;
    stored_ = a->members[index].storedSize;
    Close(ro);
  }
  void Damage(uint64_t offset, uint8_t value, size_t n = 1) {
    // Opened for reading as well as writing, because a stream opened only for output would empty
    // the file first.
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    for (size_t i = 0; i < n; ++i) f.put(static_cast<char>(value));
  }
  std::string LastError() {
    const Halvorn::File::ErrorRecord* e = Halvorn::File::GetErrorMessages();
    std::string all;
    for (; e; e = e->previous) all += e->message + "\n";
    return all;
  }
  uint64_t position_ = 0, stored_ = 0;
};

TEST_F(DigestTrailers, DamagedBlocksAndDigestsFailTheRead) {
  Make();
  // Both cases hit block 1. Offset 2000 lies in bytes 1024 to 2047, and stored_ + 16 + 3 is the
  // fourth byte of the second digest. This is why one message serves for both.
  for (const auto& [what, offset, value] : {std::make_tuple("data", position_ + 2000, uint8_t{0x33}),
                                            std::make_tuple("digest", position_ + stored_ + 16 + 3, uint8_t{0x44})}) {
    SCOPED_TRACE(what);
    std::ifstream in(path_, std::ios::binary);
    // The whole file is kept and put back after the case, so that the next one meets a single
    // damaged place.
    const Bytes saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Damage(offset, value);
    const uint64_t id = Open(path_);
    Bytes back;
    // Old messages are dropped so that the text found below comes from this read.
    Halvorn::File::ClearErrors();
    EXPECT_FALSE(ReadAll("m", id, &back));
    EXPECT_NE(LastError().find("m - ValidateBlock fail 1"), std::string::npos) << LastError();
    Close(id);
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(saved.data()), static_cast<std::streamsize>(saved.size()));
  }
  // A digest of zeros is no digest for a reader.
  Damage(position_ + stored_, 0, 16);
  const uint64_t id = Open(path_);
  Bytes back;
  EXPECT_FALSE(ReadAll("m", id, &back));
}

TEST_F(DigestTrailers, SpansWidenToWholeBlocks) {
  Make();
  const uint64_t id = Open(path_);
  System_Zendra::ArchiveFileHandle h;
  ASSERT_EQ(ZFileOpenFileEx("m", id, 0, &h), 1);
  uint64_t offset = 2600;
  int32_t length = 10;
  // Both values are changed in place. Bytes 2600 to 2609 lie in the block from 2048 to 3071, so
  // the span has to start at 2048 or at an earlier block boundary.
  ASSERT_TRUE(h.MapSpan(&offset, &length, false));
  EXPECT_EQ(offset % 1024, 0u);
  // Only a span that reaches the end of the stored data may have a length that is not a multiple
  // of 1024.
  EXPECT_EQ(length % 1024 == 0 || offset + length == stored_, true) << offset << " " << length;
  EXPECT_LE(offset + length, stored_);
  EXPECT_GT(length, 0);
}

}  // namespace
}  // namespace Zendra
