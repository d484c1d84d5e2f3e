// The write path end to end: archives created, members written and read back, attributes.
#include <cstring>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "archive/io/io_handlers.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/debug_text.h"
#include "archive/zfile/listfile.h"
#include "archive/zfile/space.h"
#include "archive/zfile/write_changes.h"
#include "archive/zfile/write_test_util.h"
#include "base/file/file.h"
#include "platform/fault/fault_injection.h"
#include "testing/archive-fixtures/archive_inspector.h"

namespace Zendra {
namespace {

using namespace testing_util;

// Members are written through handles, and then the archive is closed and opened again, so that
// the checks see what reached the disk and not what was in memory. EntryOf looks at a member's row
// in an open archive, while Inspect hands the raw file to the fixtures' inspector, which reports
// problems on its own. Writable opens the current file for further changes. Where a state would be
// slow or hard to reach by normal use, such as a data end beyond 4 GiB, a test sets the archive
// object's fields directly.
class ArchiveWrite : public WriteTest {
 protected:
  // The lookup hands out the archive with a reference that has to be released here. The row is a
  // copy and stays usable afterwards. If the name is not found, the failure is recorded and a
  // default row is returned.
  MemberEntry EntryOf(uint64_t id, const char* name) {
    uint64_t found = 0;
    Archive* a = nullptr;
    MemberEntry e;
    EXPECT_TRUE(GetMemberEntryByName(name, nullptr, id, 0, &found, &a, &e)) << name;
    if (a) a->Release();
    return e;
  }
  // Reads the file at path_ as it is on disk, so it belongs after a close or Reopen. The file is
  // loaded whole, which suits small archives only.
  archivefixtures::Inspection Inspect() {
    std::ifstream in(path_, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return archivefixtures::InspectArchive(file);
  }
  // Works on path_, the file created last, so a handle on that archive should be closed first.
  uint64_t Writable() {
    OpenArchiveOptions o;
    o.flags = ARCHIVE_WRITABLE;
    return Open(path_, o);
  }
};

// Noise that does not compress, for tests that need sectors stored at full length. The same seed
// gives the same bytes.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST_F(ArchiveWrite, MembersRoundTripEveryVersion) {
  for (int version = 0; version <= 3; ++version) {
    SCOPED_TRACE(version);
    CreateArchiveOptions o;
    o.version = version;
    // Only version 3 is given block digests here; the others are created with a chunk size of 0.
    o.rawChunkSize = version == 3 ? 4096 : 0;
    const uint64_t id = Create("v" + std::to_string(version) + ".znd", o);
    ASSERT_NE(id, 0u);
    // The sizes cover nothing, one byte, both sides of the 4096 boundary and longer data with a
    // partial end: 20000 is 4 * 4096 + 3616, and 70001 is 17 * 4096 + 369.
    const std::vector<Bytes> data = {SampleData(0, 1),    SampleData(1, 2),     SampleData(4095, 3),
                                     SampleData(4096, 4), SampleData(20000, 5), SampleData(70001, 6)};
    for (size_t i = 0; i < data.size(); ++i) {
      ASSERT_TRUE(Add(id, "dir\\m" + std::to_string(i), data[i], 1000))
          << (Halvorn::File::GetErrorMessages() ? Halvorn::File::GetErrorMessages()->text : "");
    }
    const uint64_t again = Reopen(id);
    ASSERT_NE(again, 0u);
    for (size_t i = 0; i < data.size(); ++i) {
      const std::string name = "dir\\m" + std::to_string(i);
      Bytes back;
      ASSERT_TRUE(ReadAll(name.c_str(), again, &back)) << name;
      EXPECT_EQ(back, data[i]) << name;
      uint64_t found = 0;
      Archive* a = nullptr;
      MemberEntry e;
      ASSERT_TRUE(GetMemberEntryByName(name.c_str(), nullptr, again, 0, &found, &a, &e));
      a->Release();
      // The CRC-32 of no bytes is 0, so the empty member needs no special case here, unlike its
      // MD5, which would not be zero.
      EXPECT_EQ(e.crc32, static_cast<uint32_t>(crc32(0, data[i].data(), data[i].size()))) << name;
      // An empty member is never hashed: its attributes stay zero.
      uint8_t md5[16] = {};
      unsigned int length = 16;
      if (!data[i].empty()) EVP_Digest(data[i].data(), data[i].size(), md5, &length, EVP_md5(), nullptr);
      EXPECT_EQ(std::memcmp(e.md5, md5, 16), 0) << name;
    }
    Close(again);
  }
}

TEST_F(ArchiveWrite, SectorWriterForms) {
  CreateArchiveOptions o;
  // Shift 0 gives sectors of 512 bytes. The 400 bytes then fit into one sector, and 512 * 3 + 100
  // = 1636 bytes take four.
  o.sectorShift = 0;
  const uint64_t id = Create("forms.znd", o);
  ASSERT_TRUE(Add(id, "one", SampleData(400, 1)));
  ASSERT_TRUE(Add(id, "raw", Random(512 * 3 + 100, 2), 300));
  System_Zendra::ArchiveFileHandle empty;
  ASSERT_TRUE(ZFileCreateFile("never written", 5000, id, &empty));
  ASSERT_TRUE(ZFileCloseFile(&empty));
  const uint64_t ro = Reopen(id);
  // One sector: one unit without a stored table.
  const MemberEntry one = EntryOf(ro, "one");
  // Both flags are masked and compared at once: the first has to be set and MEMBER_CREATED has to
  // be clear.
  EXPECT_EQ(one.flags & (MEMBER_SINGLE_UNIT | MEMBER_CREATED), uint32_t{MEMBER_SINGLE_UNIT});
  // Data that does not compress: every sector stored as it is, each with its checksum.
  System_Zendra::ArchiveFileHandle h;
  ASSERT_EQ(ZFileOpenFileEx("raw", ro, 0, &h), 1);
  auto* sectors = dynamic_cast<System_Zendra::SectorReadHandler*>(h.file()->handler);
  ASSERT_NE(sectors, nullptr);
  // The table and the checksum mark read below are there only after this call.
  ASSERT_TRUE(sectors->LoadTables(false));
  ASSERT_EQ(sectors->sectorCount(), 4u);
  const std::vector<uint32_t>& t = sectors->sectorTable();
  // Six entries for four sectors: four starts, the end of the last sector and the end of the
  // checksum block. The offsets count from the table itself, so the first sector starts at 24, the
  // fourth at 24 + 3 * 512 = 1560, and the data ends at 1660.
  EXPECT_EQ(t[0], 6u * 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t[i + 1] - t[i], 512u);
  EXPECT_EQ(t[4] - t[3], 100u);
  EXPECT_TRUE(sectors->hasChecksums());
  ZFileCloseFile(&h);
  // A member closed before any byte was written is empty.
  const MemberEntry never = EntryOf(ro, "never written");
  EXPECT_EQ(never.fileSize, 0u);
  EXPECT_EQ(never.storedSize, 0u);
  Bytes back;
  EXPECT_TRUE(ReadAll("never written", ro, &back));
  EXPECT_TRUE(back.empty());
}

TEST_F(ArchiveWrite, WritesAreSequentialAndBounded) {
  const uint64_t id = Create("order.znd");
  const Bytes data = SampleData(10000, 3);
  System_Zendra::ArchiveFileHandle h;
  ASSERT_TRUE(ZFileCreateFile("m", data.size(), id, &h));
  ASSERT_TRUE(ZFileWriteAtPosition(&h, data.data(), 100));
  // Only 100 bytes are written so far, so a write at 200 would leave a gap.
  ZFileSetFilePointer(&h, 200);
  EXPECT_FALSE(ZFileWriteAtPosition(&h, data.data() + 200, 100)) << "out of order";
  ZFileSetFilePointer(&h, 100);
  EXPECT_FALSE(ZFileWriteAtPosition(&h, data.data() + 100, 10000)) << "beyond the member's size";
  // The refused writes changed nothing: the pointer is still at 100, and 100 + 9900 fills the
  // declared 10000 exactly.
  ASSERT_TRUE(ZFileWriteAtPosition(&h, data.data() + 100, 9900));
  ASSERT_TRUE(ZFileCloseFile(&h));
  const uint64_t ro = Reopen(id);
  Bytes back;
  ASSERT_TRUE(ReadAll("m", ro, &back));
  EXPECT_EQ(back, data);
}

TEST_F(ArchiveWrite, AShortMemberKeepsWhatWasWritten) {
  // Runs once with the default flags and once with none, since the two kinds of member are written
  // in different ways.
  for (const uint32_t flags : {uint32_t{MEMBER_NEW_MEMBER_FLAGS}, 0u}) {
    const uint64_t id = Create(flags ? "short.znd" : "short-plain.znd");
    const Bytes data = SampleData(9000, 4);
    System_Zendra::ArchiveFileHandle h;
    ASSERT_TRUE(CreateMemberWithFlags("m", data.size(), id, flags, &h));
    // 5000 of the 9000 declared bytes; closing the handle has to settle the member at that size.
    ASSERT_TRUE(ZFileWriteAtPosition(&h, data.data(), 5000));
    ASSERT_TRUE(ZFileCloseFile(&h));
    // A second member behind the short one shows that the shortened extent and the next position
    // agree.
    ASSERT_TRUE(Add(id, "after", SampleData(3000, 5), 0, flags));
    const uint64_t ro = Reopen(id);
    Bytes back;
    ASSERT_TRUE(ReadAll("m", ro, &back));
    EXPECT_EQ(back, Bytes(data.begin(), data.begin() + 5000));
    ASSERT_TRUE(ReadAll("after", ro, &back));
    EXPECT_EQ(back, SampleData(3000, 5));
    const archivefixtures::Inspection inspection = Inspect();
    EXPECT_EQ(inspection.error, "");
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(inspection.problems.empty()) << inspection.problems.front();
    Close(ro);
  }
}

TEST_F(ArchiveWrite, RewritingInPlace) {
  CreateArchiveOptions o;
  o.version = 3;
  o.rawChunkSize = 1024;
  const uint64_t id = Create("inplace.znd", o);
  // Zeros compress to a small extent, which is the room that an in-place write has to stay within.
  ASSERT_TRUE(Add(id, "zeros", Bytes(8192, 0)));
  // Without flags the member is stored as it is and takes 3000 bytes.
  ASSERT_TRUE(Add(id, "plain", SampleData(3000, 6), 0, 0));
  Close(id);
  const uint64_t w = Writable();
  System_Zendra::ArchiveFileHandle h;
  // Bytes that do not compress need more than the member's extent: refused, the member stays.
  const Bytes noise = Random(8192, 7);
  ASSERT_EQ(ZFileOpenFileEx("zeros", w, OPEN_IN_PLACE, &h), 1);
  EXPECT_FALSE(ZFileWriteAtPosition(&h, noise.data(), static_cast<uint32_t>(noise.size())));
  ZFileCloseFile(&h);
  Bytes back;
  // The refusal has to come before old data is overwritten, or this read would not give the zeros
  // back.
  ASSERT_TRUE(ReadAll("zeros", w, &back));
  EXPECT_EQ(back, Bytes(8192, 0));
  // What fits is written; a shorter content shrinks the member.
  const Bytes fewer = SampleData(2000, 8);
  ASSERT_EQ(ZFileOpenFileEx("plain", w, OPEN_IN_PLACE, &h), 1);
  // 2000 bytes replace 3000, so the stored data falls from three 1024-byte chunks to two. Its
  // digests and the checksum in its row have to follow.
  ASSERT_TRUE(ZFileWriteAtPosition(&h, fewer.data(), static_cast<uint32_t>(fewer.size())));
  ZFileCloseFile(&h);
  const uint64_t ro = Reopen(w);
  ASSERT_TRUE(ReadAll("plain", ro, &back));
  EXPECT_EQ(back, fewer);
  EXPECT_EQ(EntryOf(ro, "plain").crc32, static_cast<uint32_t>(crc32(0, fewer.data(), fewer.size())));
  const archivefixtures::Inspection inspection = Inspect();
  EXPECT_TRUE(inspection.problems.empty()) << inspection.problems.front();
}

TEST_F(ArchiveWrite, AMemberWhoseTableCannotBeWrittenIsNoMember) {
  const uint64_t id = Create("table.znd");
  const Bytes data = SampleData(20000, 9);
  // The writes of a member: its sectors, its checksum block, then its sector table; the last
  // one fails.
  platform::fault::ScopedFaults faults;
  // Written before counting starts, so that writes which only a first member might cause stay out
  // of the count.
  ASSERT_TRUE(Add(id, "warm-up", SampleData(100, 1)));
  platform::fault::CountOperations("write", dir_);
  ASSERT_TRUE(Add(id, "dry", data));
  // The dry run shows how many writes this data takes. The same data under another name is
  // expected to take as many, so the number also points to the last write of the next member.
  const uint64_t writes = platform::fault::CountedOperations();
  platform::fault::Clear();
  // Counting starts again from zero, so the number passed to FailOperation refers to the writes of
  // the next member alone.
  platform::fault::CountOperations("write", dir_);
  platform::fault::FailOperation(writes, EIO);
  System_Zendra::ArchiveFileHandle h;
  ASSERT_TRUE(ZFileCreateFile("m", data.size(), id, &h));
  // All the data goes in with one call, so the member is complete within it and the failed table
  // write shows in its result.
  EXPECT_FALSE(ZFileWriteAtPosition(&h, data.data(), static_cast<uint32_t>(data.size())));
  // The fault is lifted before the handle closes, so closing and reopening the archive can write
  // normally.
  platform::fault::Clear();
  ZFileCloseFile(&h);
  EXPECT_EQ(ZFileExists("m", id), 0) << "a member without its table is not marked as existing";
  const uint64_t ro = Reopen(id);
  EXPECT_EQ(ZFileExists("m", ro), 0);
  // The member written before the failure is unaffected, and the archive as a whole can still be
  // closed and opened.
  EXPECT_EQ(ZFileExists("dry", ro), 1);
}

TEST_F(ArchiveWrite, CreationRules) {
  const uint64_t id = Create("rules.znd");
  System_Zendra::ArchiveFileHandle h;
  EXPECT_FALSE(ZFileCreateFile("line\nbreak", 10, id, &h));
  EXPECT_FALSE(ZFileCreateFile("car\rriage", 10, id, &h));
  EXPECT_FALSE(ZFileCreateFile("huge", uint64_t{1} << 32, id, &h)) << "sizes a block row cannot hold are refused";
  ASSERT_TRUE(Add(id, "dir/name", SampleData(10, 1)));
  EXPECT_FALSE(ZFileCreateFile("DIR\\NAME", 10, id, &h)) << "the name exists (names ignore case and separators)";
  // A name that exists only under another locale can be created.
  Archive* a = GetArchivePtr(false, id);
  // Set on the object directly: lookups and creation now use locale 7, under which the name does
  // not exist yet.
  a->locale = 7;
  ASSERT_TRUE(ZFileCreateFile("dir\\name", 3, id, &h));
  ASSERT_TRUE(ZFileWriteAtPosition(&h, "abc", 3));
  ZFileCloseFile(&h);
  // The name now exists under locale 7 too, so a second creation is refused there as well.
  EXPECT_FALSE(ZFileCreateFile("dir\\name", 3, id, &h));
  a->locale = 0;
  EXPECT_EQ(ZFileDeleteFile(id, "nothing"), 0);
  // One deletion under locale 0 is enough for the name to be missing there, although it was also
  // created under locale 7.
  EXPECT_EQ(ZFileDeleteFile(id, "dir\\name"), 1);
  EXPECT_EQ(ZFileExists("dir\\name", id), 0);
}

TEST_F(ArchiveWrite, DeletingTheLastMemberGivesItsRoomBack) {
  const uint64_t id = Create("last.znd");
  ASSERT_TRUE(Add(id, "keep", SampleData(3000, 1)));
  Archive* a = GetArchivePtr(false, id);
  // Taken between the two members: the second has to start here, and the data end has to return
  // here after it is deleted.
  const uint64_t end = a->dataEnd;
  ASSERT_TRUE(Add(id, "gone", SampleData(5000, 2)));
  const uint64_t position = EntryOf(id, "gone").position;
  EXPECT_EQ(position, end);
  ASSERT_EQ(ZFileDeleteFile(id, "gone"), 1);
  EXPECT_EQ(a->dataEnd, end) << "the data end moves back over the member that ended it";
  ASSERT_TRUE(Add(id, "next", SampleData(100, 3)));
  EXPECT_EQ(EntryOf(id, "next").position, position) << "new data goes where it began";
}

// A handle's cache purge deletes its member through the write path, and only from an archive
// opened for writing.
TEST_F(ArchiveWrite, PurgeCacheDeletesTheMemberOfAWritableArchiveOnly) {
  struct Case {
    const char* what;
    uint32_t flags;
    bool purged;
  };
  const Case cases[] = {
      {"writable", ARCHIVE_WRITABLE, true},
      {"read only", 0, false},
  };
  for (const Case& c : cases) {
    const uint64_t created = Create(std::string("purge-") + (c.purged ? "w" : "r") + ".znd");
    ASSERT_TRUE(Add(created, "cached", SampleData(3000, 1))) << c.what;
    ASSERT_TRUE(Add(created, "kept", SampleData(100, 2))) << c.what;
    const uint64_t id = Reopen(created, c.flags);
    ASSERT_NE(id, 0u) << c.what;
    System_Zendra::ArchiveFileHandle h;
    ASSERT_EQ(ZFileOpenFileEx("cached", id, 0, &h), 1) << c.what;
    // The purge runs on a handle that is still open on the member. Its result says whether the
    // member was deleted.
    EXPECT_EQ(h.PurgeCache(), c.purged) << c.what;
    ZFileCloseFile(&h);
    EXPECT_EQ(ZFileExists("cached", id) == 0, c.purged) << c.what;
    EXPECT_NE(ZFileExists("kept", id), 0) << c.what;
    // What was purged stays gone once the archive is written and opened again.
    const uint64_t again = Reopen(id);
    EXPECT_EQ(ZFileExists("cached", again) == 0, c.purged) << c.what;
    Bytes back;
    // The neighbour has to survive both cases with its content intact, not just its name.
    EXPECT_TRUE(ReadAll("kept", again, &back)) << c.what;
    EXPECT_EQ(back, SampleData(100, 2)) << c.what;
  }
}

TEST_F(ArchiveWrite, ArchivesWithoutAttributesGetNone) {
  CreateArchiveOptions o;
  o.attributes = 0;
  const uint64_t id = Create("plain.znd", o);
  ASSERT_TRUE(Add(id, "m", SampleData(100, 1)));
  const uint64_t ro = Reopen(id);
  EXPECT_EQ(ZFileExists("(attributes)", ro), 0);
  // Without an attributes member there is nowhere to store a checksum, so the row read back holds
  // 0.
  EXPECT_EQ(EntryOf(ro, "m").crc32, 0u);
}

TEST_F(ArchiveWrite, AttributesAreSizedToTheirArrays) {
  const uint64_t id = Create("attributes.znd");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Add(id, "m" + std::to_string(i), SampleData(100 + i, i)));
  const uint64_t ro = Reopen(id);
  // 5 members, the listfile and the attributes: 8 + 7 × (4 + 16) bytes, which is what a reader
  // accepts.
  EXPECT_EQ(EntryOf(ro, "(attributes)").fileSize, 8u + 7 * 20);
  // Two flags, one for each of the two arrays counted above. The size works out as 8 + 140 = 148
  // bytes.
  EXPECT_EQ(GetArchivePtr(false, ro)->attributeFlags, 1u | 4);
}

TEST_F(ArchiveWrite, AFullHashTableGrows) {
  // An archive object in memory with a table of 16 slots, all used.
  auto* a = new Archive();
  a->flags = ARCHIVE_WRITABLE;
  a->header.version = 1;
  a->hashEntries.assign(16, HashEntry());
  a->header.hashEntryCount = 16;
  // There is no file behind this object, so its tables are declared loaded and are not to be read.
  a->tablesLoaded = 1;
  a->listfile = std::make_unique<Listfile>();
  // Placing the object gives it an id. From then on it is ended through CloseArchive and not
  // deleted here.
  ASSERT_TRUE(PlaceArchive(a));
  const uint64_t id = a->id;
  std::vector<std::string> debug;
  // The capture takes a plain function, so the lambda cannot capture the local vector and reaches
  // it through this static pointer.
  static std::vector<std::string>* texts;
  texts = &debug;
  SetDebugTextCapture([](const char* t) { texts->push_back(t); });
  for (uint32_t i = 0; i < 17; ++i) {
    const std::string name = "n" + std::to_string(i);
    MemberEntry e;
    e.flags = MEMBER_EXISTS;
    ASSERT_TRUE(InsertHashEntry(a, name.c_str(), e, i)) << name;
    // A name is listed before the next insertion, so when the 17th makes the table grow, the first
    // 16 are there to be placed again.
    a->nameList.push_back({AddListfileName(a->listfile.get(), name.c_str()), i});
    // With i = 15 the table holds 16 names in 16 slots. It must not have grown yet; only the next
    // name forces that.
    if (i == 15) {
      EXPECT_EQ(a->hashEntries.size(), 16u);
    }
  }
  // Ends the capture before the vector that the static pointer refers to goes out of scope.
  SetDebugTextCapture(nullptr);
  EXPECT_EQ(a->header.hashEntryCount, 0x10000u) << "a full table of 16 grows to 0x10000";
  EXPECT_TRUE(debug.empty());
  // A slot depends on the table size, so the old names have to be found in the larger table with
  // their row numbers unchanged.
  for (uint32_t i = 0; i < 17; ++i) {
    const std::string name = "n" + std::to_string(i);
    EXPECT_EQ(a->FindMemberIndex(name.c_str(), 0), static_cast<int64_t>(i)) << name;
  }
  CloseArchive(id);
}

TEST_F(ArchiveWrite, PositionsBeyond4GiB) {
  for (int version : {0, 1}) {
    SCOPED_TRACE(version);
    CreateArchiveOptions o;
    o.version = version;
    const uint64_t id = Create("wide" + std::to_string(version) + ".znd", o);
    ASSERT_TRUE(Add(id, "low", SampleData(1000, 1)));
    Close(id);
    const uint64_t w = Writable();
    ASSERT_TRUE(Add(w, "low2", SampleData(10, 2)));
    // The next member lands past 4 GiB (the file is sparse below it).
    Archive* a = GetArchivePtr(false, w);
    const uint64_t end = a->dataEnd;
    // Moved by hand to 4294967808, which no longer fits in 32 bits, without writing 4 GiB of data
    // first.
    a->dataEnd = (uint64_t{1} << 32) + 512;
    if (version == 0) {
      EXPECT_FALSE(Add(w, "high", SampleData(2000, 3))) << "a version 0 archive has no room there";
      // A member placed there anyway cannot be written into the block table.
      a->members[a->FindMemberIndex("low2", 0)].position = a->dataEnd;
      // The data end goes back to its old place, so that the moved row is the only thing beyond 4
      // GiB when the archive is closed.
      a->dataEnd = end;
      std::vector<std::string> debug;
      static std::vector<std::string>* texts;
      texts = &debug;
      SetDebugTextCapture([](const char* t) { texts->push_back(t); });
      EXPECT_FALSE(CloseArchive(w)) << "a version 0 archive has no extended table";
      SetDebugTextCapture(nullptr);
      // This close bypassed the fixture, so the id is taken off its list by hand. That works
      // because w was opened last.
      opened_.pop_back();
      ASSERT_FALSE(debug.empty());
      EXPECT_NE(
          std::find(debug.begin(), debug.end(), "*** WriteBlockTable: archive is unable to support 64 bit offsets\n"),
          debug.end());
      const uint64_t ro = Open(path_);
      Bytes back;
      EXPECT_TRUE(ReadAll("low", ro, &back)) << "the archive is as it was";
      EXPECT_EQ(ZFileExists("high", ro), 0);
    } else {
      ASSERT_TRUE(Add(w, "high", SampleData(2000, 3)));
      const uint64_t ro = Reopen(w);
      // The low 32 bits of a position stay in the block row; the bits above them need the extended
      // table, so its position must be set.
      EXPECT_NE(GetArchivePtr(false, ro)->header.extBlockTablePos, 0u);
      EXPECT_GE(EntryOf(ro, "high").position, uint64_t{1} << 32);
      Bytes back;
      ASSERT_TRUE(ReadAll("high", ro, &back));
      EXPECT_EQ(back, SampleData(2000, 3));
    }
    Halvorn::File::Delete(path_.c_str());
  }
}

// Members written at once from several threads, and two members written alternately on one
// thread: none overlaps another, every one reads back.
TEST_F(ArchiveWrite, WritersOfOneArchiveNeverOverlap) {
  CreateArchiveOptions o;
  o.version = 3;
  o.rawChunkSize = 512;
  const uint64_t id = Create("threads.znd", o);
  // Size and seed follow from t and i, so the check at the end can compute the bytes again: t = 1,
  // i = 3 gives 700 + 900 * 4 = 4300 bytes with seed 103. With i below 100, no two members share a
  // seed.
  auto data = [](int t, int i) { return SampleData(700 + 900 * ((t + i) % 5), 100 * t + i); };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, because the loop changes it while the threads run. The rest is
    // shared by reference and has to outlive the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const Bytes d = data(t, i);
        // Members 0, 3 and 6 of a thread are stored plain and the others with the default flags,
        // so both kinds of writer run side by side.
        EXPECT_TRUE(Add(id, "t" + std::to_string(t) + "\\m" + std::to_string(i), d, 333,
                        i % 3 ? uint32_t{MEMBER_NEW_MEMBER_FLAGS} : 0u));
      }
    });
  }
  // Looks names up while the tables change under it. The result is ignored, since the member may
  // or may not exist yet.
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) ZFileExists("t0\\m0", id);
  });
  // Two members open at once on this thread, written piece by piece in turn.
  const Bytes x = SampleData(6000, 11), y = SampleData(5000, 12);
  System_Zendra::ArchiveFileHandle hx, hy;
  ASSERT_TRUE(ZFileCreateFile("x", x.size(), id, &hx));
  ASSERT_TRUE(ZFileCreateFile("y", y.size(), id, &hy));
  for (size_t at = 0; at < x.size(); at += 1000) {
    ASSERT_TRUE(ZFileWriteAtPosition(&hx, x.data() + at, static_cast<uint32_t>(std::min<size_t>(1000, x.size() - at))));
    // y ends after five pieces, x after six, so the last round writes x alone.
    if (at < y.size()) {
      ASSERT_TRUE(
          ZFileWriteAtPosition(&hy, y.data() + at, static_cast<uint32_t>(std::min<size_t>(1000, y.size() - at))));
    }
  }
  ZFileCloseFile(&hx);
  ZFileCloseFile(&hy);
  // All threads have to finish before Reopen, which closes the archive they write to.
  for (auto& t : threads) t.join();
  const uint64_t ro = Reopen(id);
  Bytes back;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 8; ++i) {
      const std::string name = "t" + std::to_string(t) + "\\m" + std::to_string(i);
      ASSERT_TRUE(ReadAll(name.c_str(), ro, &back)) << name;
      EXPECT_EQ(back, data(t, i)) << name;
    }
  }
  ASSERT_TRUE(ReadAll("x", ro, &back));
  EXPECT_EQ(back, x);
  ASSERT_TRUE(ReadAll("y", ro, &back));
  EXPECT_EQ(back, y);
  const archivefixtures::Inspection inspection = Inspect();
  EXPECT_EQ(inspection.error, "");
  // Lists each problem found, because an overlap may involve several members.
  for (const std::string& p : inspection.problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace Zendra
