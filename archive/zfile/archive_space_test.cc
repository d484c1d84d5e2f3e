// Space management on an archive object in memory: the free-space formula, the free list's fits
// and splits, the data end moving back, the write floor, and the rebuilt free list.
#include <gtest/gtest.h>

#include "archive/format/archive_flags.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/space.h"

namespace Zendra {
namespace {

MemberEntry Entry(uint64_t position, uint64_t stored, bool exists) {
  MemberEntry e;
  e.position = position;
  e.storedSize = stored;
  e.fileSize = stored;
  e.flags = exists ? uint32_t{MEMBER_EXISTS} : 0u;
  return e;
}

// An archive object with the members given, its data end found as preparation finds it.
std::unique_ptr<Archive> Make(std::vector<MemberEntry> members, int version = 1, int32_t chunk = 0) {
  auto a = std::make_unique<Archive>();
  a->header.version = static_cast<uint16_t>(version);
  a->header.rawChunkSize = chunk;
  a->members = std::move(members);
  InitDataEnd(a.get(), 32);
  return a;
}

TEST(ArchiveSpace, FreeSpaceCountsFromTheFormatsLimit) {
  auto v0 = Make({}, 0);
  auto v1 = Make({}, 1);
  EXPECT_EQ(v0->dataEnd, 32u) << "no members: the data begins behind the header";
  EXPECT_EQ(GetFreeSpace(v0.get()), (int64_t{1} << 32) - 1 - 32 - 65536);
  EXPECT_EQ(GetFreeSpace(v1.get()), (int64_t{1} << 48) - 1 - 32 - 65536);
  v1->hashEntries.resize(16);
  v1->members.resize(2);
  ASSERT_TRUE(ReserveSpace(v1.get(), 1000));
  EXPECT_EQ(GetFreeSpace(v1.get()), (int64_t{1} << 48) - 1 - 16 * 16 - 58 * 2 - 1000 - 32 - 65536);
  EXPECT_FALSE(ReserveSpace(v0.get(), uint64_t{1} << 32)) << "more than a version 0 archive can hold";
}

TEST(ArchiveSpace, TheFreeListFitsAndSplitsRegions) {
  // Members at 32 and 2100; free regions of 1000 at 100 and of 64 at 2036.
  auto a = Make({Entry(32, 68, true), Entry(100, 1000, false), Entry(1100, 936, true), Entry(2036, 64, false),
                 Entry(2100, 100, true)});
  EXPECT_EQ(a->dataEnd, 2200u);
  EXPECT_EQ(a->freeList.size(), 2u);
  // An exact fit empties the region's entry and leaves the data end.
  EXPECT_EQ(AllocateSpace(a.get(), 64, true, false), 2036u);
  EXPECT_EQ(a->members[3].storedSize, 0u);
  EXPECT_EQ(a->dataEnd, 2200u);
  // 600 of 1000: the rest stays free behind it.
  EXPECT_EQ(AllocateSpace(a.get(), 600, true, false), 100u);
  EXPECT_EQ(a->members[1].position, 700u);
  EXPECT_EQ(a->members[1].storedSize, 400u);
  // Nothing fits 500 now: the data end serves it.
  EXPECT_EQ(AllocateSpace(a.get(), 500, true, false), 2200u);
  EXPECT_EQ(a->dataEnd, 2700u);
  EXPECT_EQ(AllocateSpace(a.get(), 10, false, false), 2700u) << "without the free list";
}

TEST(ArchiveSpace, RegionsSplitOnlyWhereTheirDigestsAllow) {
  // Chunks of 100 bytes: a region of 300 stored bytes spans 348 with its trailer.
  auto a = Make({Entry(32, 300, false), Entry(380, 10, true)}, 3, 100);
  ASSERT_EQ(a->freeList.size(), 1u);
  // 100 stored bytes take 116; the remaining 232 (200 + 32) split validly.
  EXPECT_EQ(AllocateSpace(a.get(), 100, true, false), 32u);
  EXPECT_EQ(a->members[0].position, 148u);
  EXPECT_EQ(a->members[0].storedSize, 200u);
  // 190 bytes take 222: the 10 bytes left would hold no stored size, so the data end serves it.
  const uint64_t end = a->dataEnd;
  EXPECT_EQ(AllocateSpace(a.get(), 190, true, false), end);
}

TEST(ArchiveSpace, TheDataEndMovesBackOverWhatEndedIt) {
  auto a = Make({Entry(32, 100, true)});
  const uint64_t p = AllocateSpace(a.get(), 500, false, false);
  EXPECT_EQ(p, 132u);
  AdjustDataEnd(a.get(), p, 500, 0, false);
  EXPECT_EQ(a->dataEnd, 132u) << "the region ended the data";
  EXPECT_EQ(AllocateSpace(a.get(), 50, false, false), 132u) << "new data goes where it began";
  AdjustDataEnd(a.get(), 32, 100, 0, false);
  EXPECT_EQ(a->dataEnd, 182u) << "a region that does not end the data leaves it";
}

TEST(ArchiveSpace, TheWriteFloorKeepsTheStoredArchivesData) {
  auto a = Make({Entry(32, 100, true), Entry(132, 200, true)});
  a->writeFloor = 332;
  AdjustDataEnd(a.get(), 132, 200, 0, false);
  EXPECT_EQ(a->dataEnd, 332u) << "bytes of the archive as stored are not written over while it is prepared";
  // Room given back below the floor becomes a free region for the next write, not this one.
  ReleaseExtent(a.get(), 132, 200);
  ASSERT_EQ(a->members.size(), 3u);
  EXPECT_EQ(a->members[2].position, 132u);
  EXPECT_TRUE(a->freeList.empty());
  // After the write, the next preparation rebuilds the list and the trailing region returns.
  a->members[1].flags = 0;
  a->members.pop_back();
  a->writeFloor = 0;
  RebuildFreeList(a.get());
  EXPECT_EQ(a->dataEnd, 132u);
  EXPECT_EQ(a->members[1].storedSize, 0u);
}

TEST(ArchiveSpace, RebuildingMergesTouchingRegionsOnly) {
  auto a = Make({Entry(32, 100, true), Entry(132, 50, false), Entry(182, 70, false), Entry(300, 30, false),
                 Entry(330, 10, true)});
  // 132..252 is one region of 120; the region at 300 stays alone (48 bytes no entry holds lie
  // between them).
  EXPECT_EQ(a->members[1].position, 132u);
  EXPECT_EQ(a->members[1].storedSize, 120u);
  EXPECT_EQ(a->members[2].storedSize, 0u);
  EXPECT_EQ(a->members[3].position, 300u);
  EXPECT_EQ(a->members[3].storedSize, 30u);
  EXPECT_EQ(a->freeList.size(), 2u);
}

TEST(ArchiveSpace, AMergedTotalWithoutAStoredSizeKeepsA32ByteRegion) {
  // Chunks of 100: regions spanning 133 (101 stored) and 100 (84 stored) merge to 233, which no
  // stored size gives: 201 (169 stored) and a 32-byte region of 16 stored bytes.
  auto a = Make({Entry(32, 101, false), Entry(165, 84, false), Entry(265, 10, true)}, 3, 100);
  bool valid = true;
  SplitChunkDigests(233, 100, &valid);
  ASSERT_FALSE(valid);
  EXPECT_EQ(a->members[0].position, 32u);
  EXPECT_EQ(a->members[0].storedSize, 169u);
  EXPECT_EQ(a->members[1].position, 32u + 201);
  EXPECT_EQ(a->members[1].storedSize, 16u);
  EXPECT_EQ(a->freeList.size(), 2u);
}

}  // namespace
}  // namespace Zendra
