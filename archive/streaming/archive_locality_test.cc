// Locality of archive members in a streamed archive file (16 KiB chunks, "file://" source): what
// is local follows what was read and what was made remote again, with the member's digest table
// and, for members in compressed sectors, their sector table; a delta member's with its chain.
#include "archive/zfile/locality_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "archive/format/archive_flags.h"
#include "archive/streaming/streaming_test_util.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/create_archive.h"
#include "archive/zfile/file_write.h"
#include "archive/zfile/open_archive.h"
#include "archive/zfile/read_test_util.h"
#include "archive/zfile/zfile.h"
#include "testing/archive-fixtures/archive_inspector.h"
#include "testing/archive-fixtures/archive_writer.h"
#include "testing/archive-fixtures/patch_writer.h"
#include "testing/net-bench/files.h"

namespace Halvorn::Streaming {
namespace {

using namespace storagetest;
using archivefixtures::Bytes;
using System_Zendra::ArchiveFileHandle;
using System_Zendra::IsArchiveFileLocal;
using System_Zendra::IsLogicalRangeLocal;
using System_Zendra::IsPathLocal;

constexpr uint64_t kChunk = 16384;

class ArchiveLocalityTest : public StreamingTest {
 protected:
  void TearDown() override {
    plain_.Release();
    packed_.Release();
    if (id_) ::Zendra::CloseArchive(id_);
    StreamingTest::TearDown();
  }
  // An archive whose plain member's digest table starts 100 bytes before a chunk boundary (its
  // last digests lie in the next chunk), and a member in compressed sectors.
  void Publish() {
    archivefixtures::ArchiveSpec spec;
    spec.version = 3;
    spec.rawChunkSize = 4096;
    auto build = [&](size_t plainSize) {
      return archivefixtures::BuildArchive(
          spec, {{.name = "data\\plain.bin",
                  .data = ::Zendra::testing_util::SampleData(plainSize, 2),
                  .storage = archivefixtures::Storage::Plain},
                 {.name = "data\\packed.bin", .data = ::Zendra::testing_util::SampleData(120000, 5)}});
    };
    const uint64_t first = archivefixtures::InspectArchive(build(100000)).members[0].position;
    plainSize_ = 7 * kChunk - 100 - first % kChunk;
    archive_ = build(plainSize_);
    inspected_ = archivefixtures::InspectArchive(archive_);
    ASSERT_EQ(inspected_.error, "");
    const int p = inspected_.Find("data\\plain.bin");
    ASSERT_GE(p, 0);
    position_ = inspected_.members[p].position;
    ASSERT_EQ((position_ + plainSize_) % kChunk, kChunk - 100);
    Load(Source("game.znd", archive_));
    std::string why;
    id_ = ::Zendra::OpenArchive(P("root/game.znd").c_str(), {}, &why);
    ASSERT_NE(id_, 0u) << why;
    ASSERT_TRUE(ZFileOpenFileEx("data\\plain.bin", id_, 0, &plain_));
    ASSERT_TRUE(ZFileOpenFileEx("data\\packed.bin", id_, 0, &packed_));
    stream_ = plain_.file()->archive->file.GetFileStream();
    ASSERT_NE(stream_, nullptr);
  }
  // Reads the member whole; what was fetched is then written back (a flush writes what is still
  // queued), so that it counts as local.
  bool ReadAll(ArchiveFileHandle* h) {
    Bytes buffer(h->GetFileSize());
    uint32_t done = 0;
    ZFileSetFilePointer(h, 0);
    return ZFileReadFile(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &done) && done == buffer.size() &&
           File::Flush(stream_);
  }

  Bytes archive_;
  archivefixtures::Inspection inspected_;
  uint64_t plainSize_ = 0;
  uint64_t position_ = 0;
  uint64_t id_ = 0;
  ArchiveFileHandle plain_;
  ArchiveFileHandle packed_;
  File::StreamRecord* stream_ = nullptr;
};

TEST_F(ArchiveLocalityTest, MembersAreLocalOnceReadAndNotOnceMadeRemote) {
  ASSERT_NO_FATAL_FAILURE(Publish());
  EXPECT_EQ(IsLogicalRangeLocal(ArchiveFileHandle(), 0, 10), 1);
  EXPECT_EQ(IsArchiveFileLocal(ArchiveFileHandle()), 1);
  EXPECT_EQ(IsPathLocal("data\\missing.bin", id_), -1);

  // Nothing of the members was read yet.
  EXPECT_EQ(IsArchiveFileLocal(plain_), 0);
  EXPECT_EQ(IsPathLocal("data\\plain.bin", id_), 0);
  EXPECT_EQ(IsLogicalRangeLocal(plain_, 0, 100), 0);
  EXPECT_EQ(IsLogicalRangeLocal(packed_, 50000, 100), 0) << "its sector table is not local";

  ASSERT_TRUE(ReadAll(&plain_));
  ASSERT_TRUE(ReadAll(&packed_));
  EXPECT_EQ(IsArchiveFileLocal(plain_), 1);
  EXPECT_EQ(IsArchiveFileLocal(packed_), 1);
  EXPECT_EQ(IsPathLocal("data\\plain.bin", id_), 1);
  EXPECT_EQ(IsPathLocal("data\\packed.bin", 0), 1) << "any searchable archive";
  EXPECT_EQ(IsLogicalRangeLocal(plain_, 0, plainSize_), 1);
  EXPECT_EQ(IsLogicalRangeLocal(plain_, plainSize_ - 10, 10), 1);
  EXPECT_EQ(IsLogicalRangeLocal(plain_, plainSize_ + 10, 10), 1) << "past the end nothing is needed";
  EXPECT_EQ(IsLogicalRangeLocal(packed_, 50000, 100), 1);

  // The chunk after the digest table's first 100 bytes: only the last digests lie there.
  const uint64_t table = position_ + plainSize_;
  ASSERT_EQ(InvalidateRange(stream_, table + 100, 1), true);
  EXPECT_EQ(IsLogicalRangeLocal(plain_, plainSize_ - 10, 10), 0) << "a span at the end needs the whole table";
  EXPECT_EQ(IsLogicalRangeLocal(plain_, 3 * 4096, 10), 1) << "its own digest lies before the boundary";
  EXPECT_EQ(IsLogicalRangeLocal(plain_, 0, 100), 1);
  EXPECT_EQ(IsArchiveFileLocal(plain_), 0);
  EXPECT_EQ(IsPathLocal("data\\plain.bin", id_), 0);
  EXPECT_EQ(IsLogicalRangeLocal(plain_, 0, plainSize_), 0) << "the whole file";

  // The chunk that holds the table's start and the data's last 16 KiB: the digests of the first
  // block are there, its data is not.
  ASSERT_EQ(InvalidateRange(stream_, table, 1), true);
  EXPECT_EQ(IsLogicalRangeLocal(plain_, 0, 100), 0) << "the digests of the range are not local";
  EXPECT_EQ(IsLogicalRangeLocal(plain_, 4095, 2), 0);

  // A range over two blocks needs both digests: block 5's lies before the chunk boundary, block
  // 6's crosses it. (The member keeps its digest table once loaded: the archive file is read to
  // fetch it again.)
  Bytes whole(archive_.size());
  ASSERT_TRUE(File::ReadAt(stream_, whole.data(), 0, static_cast<uint32_t>(whole.size())));
  ASSERT_EQ(whole, archive_);
  ASSERT_TRUE(File::Flush(stream_));
  EXPECT_EQ(IsLogicalRangeLocal(plain_, 6 * 4096 - 1, 2), 1);
  ASSERT_EQ(InvalidateRange(stream_, table + 100, 1), true);
  EXPECT_EQ(IsLogicalRangeLocal(plain_, 5 * 4096, 10), 1);
  EXPECT_EQ(IsLogicalRangeLocal(plain_, 6 * 4096 - 1, 2), 0);
}

// A delta member is local only when every version along its chain is: the patch in the later
// archive, the base it is patched from in the earlier one.
TEST_F(ArchiveLocalityTest, ADeltaMemberIsLocalWhenItsWholeChainIs) {
  const Bytes v0 = ::Zendra::testing_util::SampleData(30000, 7);
  Bytes v1 = v0;
  for (size_t i = 977; i < v1.size(); i += 1013) v1[i] = static_cast<uint8_t>(v1[i] + 1);
  const Bytes patch = archivefixtures::ChunkedPatchBlob(v0, v1, "BSDP", archivefixtures::MakeBsdiff(v0, v1, 1));
  auto create = [&](const std::string& name, const Bytes& data, uint32_t flags) {
    ::Zendra::CreateArchiveOptions o;
    o.version = 3;
    o.rawChunkSize = 4096;
    std::string why;
    const uint64_t id = ::Zendra::CreateArchive(P(name).c_str(), o, &why);
    EXPECT_NE(id, 0u) << why;
    ArchiveFileHandle h;
    EXPECT_TRUE(::Zendra::CreateMemberWithFlags("data\\file.bin", data.size(), id, flags, &h));
    EXPECT_TRUE(ZFileWriteAtPosition(&h, data.data(), static_cast<uint32_t>(data.size())));
    EXPECT_TRUE(ZFileCloseFile(&h));
    EXPECT_TRUE(::Zendra::CloseArchive(id));
    const std::string bytes = netbench::ReadFile(P(name));
    return Bytes(bytes.begin(), bytes.end());
  };
  const Bytes base = create("base.znd", v0, ::Zendra::MEMBER_NEW_MEMBER_FLAGS);
  const Bytes later = create("later.znd", patch, ::Zendra::MEMBER_DELTA);
  Load(Source("base.znd", base) + Source("later.znd", later));
  std::string why;
  const uint64_t baseId = ::Zendra::OpenArchive(P("root/base.znd").c_str(), {}, &why);
  ASSERT_NE(baseId, 0u) << why;
  const uint64_t laterId = ::Zendra::OpenArchive(P("root/later.znd").c_str(), {}, &why);
  ASSERT_NE(laterId, 0u) << why;
  ArchiveFileHandle h;
  ASSERT_TRUE(ZFileOpenFileEx("data\\file.bin", laterId, 0, &h));
  ASSERT_EQ(h.file()->entry.deltaFlag, 1);
  File::StreamRecord* baseStream = nullptr;
  File::StreamRecord* laterStream = nullptr;
  {
    ::Zendra::ArchiveRef b(baseId);
    ::Zendra::ArchiveRef l(laterId);
    baseStream = b->file.GetFileStream();
    laterStream = l->file.GetFileStream();
  }

  Bytes got(v1.size());
  uint32_t done = 0;
  ASSERT_TRUE(ZFileReadFile(&h, got.data(), static_cast<uint32_t>(got.size()), &done));
  EXPECT_EQ(got, v1);
  ASSERT_TRUE(File::Flush(baseStream));
  ASSERT_TRUE(File::Flush(laterStream));
  EXPECT_EQ(IsPathLocal("data\\file.bin", laterId), 1);
  EXPECT_EQ(IsArchiveFileLocal(h), 1);
  EXPECT_EQ(IsLogicalRangeLocal(h, 100, 100), 1);

  // The base's copy goes; the patch stays local.
  ASSERT_TRUE(InvalidateRange(baseStream, 0, base.size()));
  EXPECT_EQ(IsRangeLocal(laterStream, 0, later.size()), 1);
  EXPECT_EQ(IsPathLocal("data\\file.bin", laterId), 0);
  EXPECT_EQ(IsPathLocal("data\\file.bin", baseId), 0);
  EXPECT_EQ(IsArchiveFileLocal(h), 0);
  EXPECT_EQ(IsLogicalRangeLocal(h, 100, 100), 0);
  h.Release();
  ::Zendra::CloseArchive(laterId);
  ::Zendra::CloseArchive(baseId);
}

}  // namespace
}  // namespace Halvorn::Streaming
