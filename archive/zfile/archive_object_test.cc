// The archive object: ids and counted references (also under concurrency), table loading and its
// fallbacks, hostile headers and tables, the read retry schedule, and the module's registration.
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "archive/format/archive_flags.h"
#include "archive/io/error_handlers.h"
#include "archive/io/locality.h"
#include "archive/module_options.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/debug_text.h"
#include "archive/zfile/listfile.h"
#include "archive/zfile/read_test_util.h"
#include "archive/zfile/repair.h"
#include "base/file/file.h"
#include "base/module/using.h"
#include "testing/archive-fixtures/patch_writer.h"

namespace Zendra {
namespace {

using namespace testing_util;
namespace offsets = archivefixtures::header_offsets;

// Capture is handed over as a plain function pointer, so the captured text has to live at
// namespace scope. SetUp empties it, so each test starts with no text.
std::vector<std::string> g_debug;
void Capture(const char* text) { g_debug.push_back(text); }

class ArchiveObject : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    g_debug.clear();
    SetDebugTextCapture(&Capture);
  }
  void TearDown() override {
    SetDebugTextCapture(nullptr);
    ArchiveTest::TearDown();
  }
  // Names, sizes and contents all differ by index: Members(3) gives m0, m1 and m2 with 900, 901
  // and 902 bytes.
  std::vector<MemberSpec> Members(int n) {
    std::vector<MemberSpec> out;
    for (int i = 0; i < n; ++i) out.push_back({"m" + std::to_string(i), SampleData(900 + i, i)});
    return out;
  }
  // Searches everything captured since the last clear, so a test that expects the same text twice
  // must clear g_debug in between.
  bool Debugged(const std::string& text) {
    for (const std::string& t : g_debug) {
      if (t.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(ArchiveObject, IdsAndReferences) {
  // An error left by earlier code would defeat the null check below, so the slate is wiped first.
  Halvorn::File::ClearErrors();
  EXPECT_EQ(GetArchivePtr(true, 0), nullptr);
  EXPECT_EQ(Halvorn::File::GetErrorMessages(), nullptr) << "id 0 leaves the error untouched";
  const uint64_t id = Build("a.znd", {}, Members(2));
  ASSERT_NE(id, 0u);
  // The low byte of an id is its index in the slot table, and the slot keeps the full id so that a
  // stale one can be told apart.
  EXPECT_NE(id & 0xFF, 0u) << "slot 0 is used last";
  Archive* a = GetArchivePtr(true, id);
  ASSERT_NE(a, nullptr);
  // One reference belongs to the open archive and one to the GetArchivePtr(true, ...) call above.
  // The Release that follows gives back only the second.
  EXPECT_EQ(GetArchiveSlots()[id & 0xFF].count.load(), 2);
  EXPECT_TRUE(a->Release());
  // Flipping bit 8 keeps the slot and changes the rest: 0x305 would become 0x205, and both look in
  // slot 5. Only the comparison with the stored id can reject it.
  EXPECT_EQ(GetArchivePtr(false, id ^ 0x100), nullptr) << "an id whose slot holds another id";
  ASSERT_NE(Halvorn::File::GetErrorMessages(), nullptr);
  EXPECT_EQ(Halvorn::File::GetErrorMessages()->code, 6);
  EXPECT_EQ(Halvorn::File::GetErrorMessages()->message, "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE");
  char name[300];
  ASSERT_TRUE(GetArchiveName(name, sizeof name, id));
  EXPECT_EQ(std::string(name), dir_ + "/a.znd");
  Close(id);
  // A failed lookup hands out no reference, so there is nothing to release here.
  EXPECT_EQ(GetArchivePtr(true, id), nullptr) << "a closed archive's id is stale";
  const uint64_t again = Build("b.znd", {}, Members(1));
  EXPECT_NE(again, id) << "ids are not reused";
}

// Eight threads take and drop references while the main thread closes the archive. Each lookup
// must give either null or an archive that stays valid until its own Release, whichever thread
// happens to drop the last reference.
TEST_F(ArchiveObject, ReferencesRacingTheLastRelease) {
  for (int round = 0; round < 20; ++round) {
    const uint64_t id = Build("race" + std::to_string(round) + ".znd", {}, Members(1));
    ASSERT_NE(id, 0u);
    std::atomic<bool> go{false};
    std::atomic<int> late{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          // This can still succeed after Close while another thread holds a reference. Only a
          // non-null result is counted, so the null branch must skip the Release.
          Archive* a = GetArchivePtr(true, id);
          if (!a) {
            ++late;
            continue;
          }
          EXPECT_EQ(a->id, id);
          a->Release();
        }
      });
    }
    // The threads spin until this is set, so their lookups overlap with Close instead of finishing
    // before it.
    go = true;
    Close(id);
    for (auto& t : threads) t.join();
    // Valid only after the joins: by then each successful lookup has been matched by a Release,
    // and Close has given up the opening reference.
    EXPECT_EQ(GetArchivePtr(false, id), nullptr);
  }
}

TEST_F(ArchiveObject, PrefixedViewReleasesItsParent) {
  const uint64_t parent = Build("p.znd", {}, Members(1));
  const uint64_t view = OpenPrefixedArchive(parent, "dir", {});
  ASSERT_NE(view, 0u);
  char display[400];
  ASSERT_TRUE(GetArchiveDisplayName(display, sizeof display, view));
  // The display name is the parent's path, a '#', and the prefix with a backslash appended.
  EXPECT_EQ(std::string(display), dir_ + "/p.znd#dir\\");
  Close(parent);
  // Passing false asks for the pointer without adding a reference, so the check doesn't itself
  // keep the parent alive.
  EXPECT_NE(GetArchivePtr(false, parent), nullptr) << "the view still holds its parent";
  EXPECT_TRUE(CloseArchive(view));
  EXPECT_EQ(GetArchivePtr(false, parent), nullptr) << "releasing the view released the parent";
}

TEST_F(ArchiveObject, EmptyHeaderCountsLoadAsAnEmptyArchive) {
  Bytes bytes = archivefixtures::BuildArchive({}, Members(2));
  // Only the hash count is zeroed; the block count still speaks of members. The archive must open
  // all the same and then find nothing.
  std::memset(&bytes[offsets::kHashCount], 0, 4);
  const uint64_t id = Open(WriteFile("empty.znd", bytes));
  ASSERT_NE(id, 0u);
  EXPECT_EQ(ZFileExists("m0", id), 0);
  EXPECT_TRUE(Debugged("Unable to read archive hash/block table: \"" + dir_ + "/empty.znd\""));
  Archive* a = GetArchivePtr(false, id);
  EXPECT_TRUE(a->tablesReset);
  // The file says 0, but the reset tables hold one hash slot and the header in memory is changed
  // to match.
  EXPECT_EQ(a->header.hashEntryCount, 1u);
}

TEST_F(ArchiveObject, SkipAttributesLeavesZeroChecksums) {
  const uint64_t plain = Build("attrs.znd", {}, Members(2));
  MemberEntry e;
  Archive* found = nullptr;
  uint64_t foundId = 0;
  // A successful lookup returns the archive with a reference held for the caller, so each one is
  // paired with found->Release() before the archive is closed.
  ASSERT_TRUE(GetMemberEntryByName("m1", nullptr, plain, 0, &foundId, &found, &e));
  EXPECT_NE(e.crc32, 0u);
  found->Release();
  Close(plain);
  {
    platform::CriticalSectionGuard guard(GetModuleLock());
    // The option belongs to the whole module and is changed under its lock. It has to be set
    // before the second archive loads its tables, and set back at the end for the tests that
    // follow.
    GetOptions().skipAttributes = 1;
  }
  const uint64_t skipped = Build("attrs2.znd", {}, Members(2));
  ASSERT_TRUE(GetMemberEntryByName("m1", nullptr, skipped, 0, &foundId, &found, &e));
  // The entry still holds the first archive's nonzero checksum, so a zero here shows that the
  // second lookup wrote the field.
  EXPECT_EQ(e.crc32, 0u);
  // The OR is zero only if both the first and the last digest byte are zero.
  EXPECT_EQ(e.md5[0] | e.md5[15], 0);
  found->Release();
  platform::CriticalSectionGuard guard(GetModuleLock());
  GetOptions().skipAttributes = 0;
}

TEST_F(ArchiveObject, ExpectedMd5FiltersTheSearch) {
  const std::vector<MemberSpec> members = Members(1);
  const uint64_t id = Build("md5.znd", {}, members);
  const Bytes md5 = archivefixtures::Md5Of(members[0].data);
  System_Zendra::ArchiveFileHandle h;
  // The digest acts as a further condition on the search: the name alone matches in both calls,
  // but only the right digest opens the member.
  EXPECT_EQ(ZFileOpenFileEx("m0", md5.data(), id, 0, &h), 1);
  ZFileCloseFile(&h);
  // The remaining 15 bytes are zero, and the leading 1 keeps this from being an all-zero digest.
  uint8_t wrong[16] = {1};
  EXPECT_EQ(ZFileOpenFileEx("m0", wrong, id, 0, &h), 0);
}

// Headers and tables that lie: each is refused at open or loads as empty, never read beyond.
TEST_F(ArchiveObject, HostileHeadersAndTables) {
  // This version carries a digest of the header and digests of the tables, which the cases below
  // depend on.
  ArchiveSpec spec;
  spec.version = 3;
  spec.rawChunkSize = 4096;
  const Bytes good = archivefixtures::BuildArchive(spec, Members(3));
  // Stores the value low byte first, as the header does: 44 becomes 2C 00 00 00.
  auto put32 = [](Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    bool opens;  // opens, but the tables do not load
  };
  const Case cases[] = {
      {"magic", [&](Bytes& b) { b[0] ^= 0xFF; }, false},
      {"header size", [&](Bytes& b) { put32(b, offsets::kHeaderSize, 44); }, false},
      {"sector shift", [&](Bytes& b) { b[offsets::kSectorShift] = 40; }, false},
      {"hash count", [&](Bytes& b) { put32(b, offsets::kHashCount, 7); }, false},
      {"block count", [&](Bytes& b) { put32(b, offsets::kBlockCount, 0xFFFFFFFF); }, false},
      {"hash position", [&](Bytes& b) { put32(b, offsets::kHashPos, 0xFFFFFF00); }, false},
      {"truncated file", [&](Bytes& b) { b.resize(100); }, false},
      {"header digest", [&](Bytes& b) { b[200] ^= 1; }, false},
      {"block table bytes", [&](Bytes& b) { b[b.size() - 3] ^= 0x40; }, true},
      {"hash table bytes",
       [&](Bytes& b) {
         // Bytes 16 to 19 hold the hash table's position, low byte first. The damage goes to the
         // sixth byte of the table itself, so the header stays intact.
         const uint32_t pos = b[16] | b[17] << 8 | b[18] << 16 | b[19] << 24;
         b[pos + 5] ^= 0x40;
       },
       true},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    c.damage(bytes);
    // The case name steers the test: names containing "bytes" damage a table and need no new
    // header digest. The size check leaves out the file cut to 100 bytes, which has no room for
    // one.
    if (std::string(c.what).find("bytes") == std::string::npos && bytes.size() >= 208) {
      // Keep the header digest right so that the field under test is what refuses.
      if (std::string(c.what) != "header digest") {
        // The digest covers bytes 0 to 191 and is stored in bytes 192 to 207. Recomputing it for
        // the "header digest" case would overwrite the flipped byte 200 and undo the damage.
        const Bytes d = archivefixtures::Md5Of(Bytes(bytes.begin(), bytes.begin() + 192));
        std::copy(d.begin(), d.end(), bytes.begin() + 192);
      }
    }
    std::string why;
    // Every case rewrites the same file, so an archive that does open is closed before the next
    // round.
    const uint64_t id = OpenArchive(WriteFile("hostile.znd", bytes).c_str(), {}, &why);
    if (!c.opens) {
      EXPECT_EQ(id, 0u) << c.what;
      continue;
    }
    ASSERT_NE(id, 0u) << c.what << ": " << why;
    EXPECT_EQ(ZFileExists("m0", id), 0) << c.what << ": a table whose digest fails loads as empty";
    EXPECT_TRUE(CloseArchive(id));
  }
}

TEST_F(ArchiveObject, HostileSectorTablesFailTheRead) {
  // 5000 bytes in sectors of 512 make 10 sectors, the last one holding 392 bytes.
  std::vector<MemberSpec> members = {{"s", SampleData(5000, 4)}};
  members[0].checksums = false;
  const Bytes good = archivefixtures::BuildArchive({}, members);
  // The member's data starts after the 44-byte header: its sector table (10 sectors + 2 words).
  struct Case {
    const char* what;
    int word;
    uint32_t value;
  };
  // Word i is where sector i starts and word i + 1 where it ends. Word 3 set to 0 lies before word
  // 2, and word 10, the end of the last sector, is sent far beyond the stored data.
  const Case cases[] = {
      {"not increasing", 3, 0},
      {"past the stored size", 10, 0x7FFFFFFF},
      {"a sector longer than its output", 2, 0},  // filled in below: entry 1 + 600
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    auto word = [&](int i) {
      const size_t at = 44 + 4 * i;
      return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
    };
    uint32_t value = c.value;
    // The value depends on the packed data, so it is worked out here. If word 1 were 500, word 2
    // would become 1100, and the second sector would claim 600 stored bytes for 512 bytes of
    // output.
    if (c.word == 2) value = word(1) + 600;
    // Word 2 occupies bytes 52 to 55 of the file, word 3 bytes 56 to 59 and word 10 bytes 84 to
    // 87.
    for (int k = 0; k < 4; ++k) bytes[44 + 4 * c.word + k] = static_cast<uint8_t>(value >> (8 * k));
    const uint64_t id = Open(WriteFile(std::string("sectors_") + std::to_string(c.word) + ".znd", bytes));
    Bytes got;
    Halvorn::File::ClearErrors();
    EXPECT_FALSE(ReadAll("s", id, &got)) << c.what;
    ASSERT_NE(Halvorn::File::GetErrorMessages(), nullptr);
    EXPECT_NE(Halvorn::File::GetErrorMessages()->text.find("fail to validate"), std::string::npos) << c.what;
    Close(id);
  }
  Bytes flipped = good;
  // 44 + 48 + 20 is byte 112. The sector table before it is intact, so this read passes validation
  // and fails later, when the sector is unpacked, with a different error text.
  flipped[44 + 12 * 4 + 20] ^= 0x55;  // a stored byte of the first sector
  const uint64_t id = Open(WriteFile("flipped.znd", flipped));
  Bytes got;
  Halvorn::File::ClearErrors();
  EXPECT_FALSE(ReadAll("s", id, &got));
  EXPECT_NE(Halvorn::File::GetErrorMessages()->text.find("transform error"), std::string::npos);
}

TEST_F(ArchiveObject, StandaloneHandlerLetsReadingGoOn) {
  std::vector<MemberSpec> members = {{"s", SampleData(5000, 4)}};
  Bytes bytes = archivefixtures::BuildArchive({}, members);
  bytes[44 + 12 * 4 + 20] ^= 0x55;
  const uint64_t id = Open(WriteFile("standalone.znd", bytes));
  System_Zendra::ArchiveFileHandle h;
  // This flag gives the handle an error handler that notes failed sectors instead of ending the
  // read.
  ASSERT_EQ(ZFileOpenFileEx("s", id, OPEN_STANDALONE_REPAIR, &h), 1);
  Bytes got(5000);
  uint32_t done = 0;
  EXPECT_TRUE(ZFileReadFile(&h, got.data(), 5000, &done)) << "the failed sector is recorded, reading goes on";
  std::vector<int32_t> failed;
  ASSERT_TRUE(h.file()->errorHandler->GetFailedSectors(&failed));
  EXPECT_EQ(failed, std::vector<int32_t>{0});
  // Sector 0 covers output bytes 0 to 511, so the comparison starts at 512. The contents of the
  // failed sector are left unchecked.
  EXPECT_TRUE(std::equal(got.begin() + 512, got.end(), members[0].data.begin() + 512));
}

std::vector<uint32_t> g_sleeps;
// Records the requested wait and returns at once, so the schedule can be compared without spending
// the time.
void FakeSleep(uint32_t ms) { g_sleeps.push_back(ms); }
bool g_repairs = true;
// Its answer decides whether the reader believes the damaged range was repaired. It changes
// nothing on disk, so a retry reads the same bad byte again.
bool FakeInvalidate(Halvorn::File::StreamRecord*, uint64_t, uint64_t) { return g_repairs; }

TEST_F(ArchiveObject, ReadRetryScheduleOnAFakeClock) {
  std::vector<MemberSpec> members = {{"s", SampleData(5000, 4)}};
  Bytes bytes = archivefixtures::BuildArchive({}, members);
  bytes[44 + 12 * 4 + 20] ^= 0x55;
  const uint64_t id = Open(WriteFile("retry.znd", bytes));
  SetReadRetrySleep(&FakeSleep);
  SetInvalidateRangeFunction(&FakeInvalidate);
  struct Row {
    bool repairs;
    uint8_t noLastChance;
    std::vector<uint32_t> sleeps;
  };
  // Waits belong to repairs that succeed: 100 + 200 + 500 + 1000 + 1000 is 2800 ms. When the
  // repair reports failure there must be no wait, with noLastChanceRead set or not.
  const Row rows[] = {{true, 0, {100, 200, 500, 1000, 1000}}, {false, 0, {}}, {false, 1, {}}};
  for (const Row& r : rows) {
    g_sleeps.clear();
    g_repairs = r.repairs;
    {
      platform::CriticalSectionGuard guard(GetModuleLock());
      GetOptions().noLastChanceRead = r.noLastChance;
    }
    System_Zendra::ArchiveFileHandle h;
    ASSERT_EQ(ZFileOpenFileEx("s", id, 0, &h), 1);
    Bytes got(100);
    Halvorn::File::ClearErrors();
    // The 100 bytes lie entirely within sector 0, the damaged one, so no part of the request can
    // succeed.
    EXPECT_FALSE(ZFileReadFile(&h, got.data(), 100, nullptr));
    EXPECT_EQ(g_sleeps, r.sleeps) << "2.8 s in all when every repair succeeds and every read fails";
    EXPECT_EQ(Halvorn::File::GetErrorMessages()->message, "ZFileReadFile - s - " + dir_ + "/retry.znd");
    ZFileCloseFile(&h);
  }
  // Both hooks outlive the test, so they are removed here; otherwise later reads would go through
  // the fakes.
  SetInvalidateRangeFunction(nullptr);
  SetReadRetrySleep(nullptr);
  platform::CriticalSectionGuard guard(GetModuleLock());
  GetOptions().noLastChanceRead = 0;
}

TEST_F(ArchiveObject, ListfileSplitAndNameList) {
  std::vector<const char*> lines;
  char text1[] = "a\r\nb\n\nc";
  // The length leaves out the closing NUL. The LF LF must not produce an empty line, and c, which
  // no line break ends, is not listed.
  SplitListfileText(text1, sizeof text1 - 1, &lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_STREQ(lines[0], "a");
  EXPECT_STREQ(lines[1], "b");
  lines.clear();
  char text2[] = "x\r\r";
  SplitListfileText(text2, sizeof text2 - 1, &lines);
  ASSERT_EQ(lines.size(), 2u);
  // Unlike the doubled LF above, a second CR does end a line of its own, which is empty.
  EXPECT_STREQ(lines[1], "");
  Listfile listfile;
  // The 43 bytes reach up to the CR after "plain", which is enough to end that line.
  SetListfileText(&listfile, "(listfile)\r\nfolder\\(patch_metadata)\r\nplain\r\n", 43);
  ListfileNameIterator it(listfile);
  std::vector<std::pair<std::string, bool>> seen;
  const char* name;
  bool special;
  while (it.Next(&name, &special)) seen.push_back({name, special});
  // Listed names come first, in their order, followed by special names the text lacks. (listfile)
  // is already there and isn't repeated, and a folder in front doesn't stop a name from being
  // special.
  const std::vector<std::pair<std::string, bool>> expected = {{"(listfile)", true},
                                                              {"folder\\(patch_metadata)", true},
                                                              {"plain", false},
                                                              {"(signature)", true},
                                                              {"(attributes)", true}};
  EXPECT_EQ(seen, expected);
  const char* added = AddListfileName(&listfile, "late");
  EXPECT_STREQ(added, "late");
  EXPECT_EQ(listfile.lines.back(), added);

  std::vector<MemberSpec> members = Members(3);
  const uint64_t id = Build("names.znd", {}, members);
  Archive* a = GetArchivePtr(false, id);
  ASSERT_TRUE(AcquireListfile(a));
  ASSERT_EQ(a->nameList.size(), 5u) << "m0-m2, (listfile) and (attributes)";
  // The names are expected with the bracketed ones first, as '(' comes before 'm' in ASCII. That
  // puts m0 at index 2 although it is member 0.
  EXPECT_STREQ(a->nameList[0].name, "(attributes)");
  // A name without a member index carries this marker; 0 could not serve, since it is the valid
  // index of m0.
  EXPECT_EQ(a->nameList[0].memberIndex, kSlotUnused);
  EXPECT_STREQ(a->nameList[2].name, "m0");
  EXPECT_EQ(a->nameList[2].memberIndex, 0u);
  ReleaseListfile(a, true);
  EXPECT_TRUE(a->nameList.empty());
}

TEST_F(ArchiveObject, IncompleteListfileIsReported) {
  ArchiveSpec spec;
  spec.listfile = false;
  const uint64_t id = Build("nolist.znd", spec, Members(2));
  Archive* a = GetArchivePtr(false, id);
  // False means that the list is incomplete. The acquire is still matched by a ReleaseListfile.
  EXPECT_FALSE(AcquireListfile(a));
  EXPECT_TRUE(Debugged("has an incomplete listfile"));
  ReleaseListfile(a, false);
}

TEST_F(ArchiveObject, AttributesRowsForEverySubset) {
  // The four bits are 1 for the CRC, 2 for the file time, 4 for the MD5 and 8 for the delta flag.
  // All 15 non-empty subsets are tried with four member counts, 60 archives in all.
  for (uint32_t kinds = 1; kinds < 16; ++kinds) {
    for (int n : {1, 7, 8, 16}) {
      ArchiveSpec spec;
      spec.attributes = kinds;
      std::vector<MemberSpec> members = Members(n);
      for (int i = 0; i < n; ++i) {
        members[i].fileTime = 1000 + i;
        // With 7 members the flag is set on 1 and 4 only, so a shifted row of bits would show.
        members[i].deltaFlag = i % 3 == 1;
      }
      const uint64_t id = Build("attr" + std::to_string(kinds) + "_" + std::to_string(n) + ".znd", spec, members);
      Archive* a = GetArchivePtr(false, id);
      ASSERT_TRUE(InitializeTables(a));
      // The captured text is not cleared between rounds, so after one failure every later round
      // fails too. The first kinds and n printed are the ones to look at.
      EXPECT_FALSE(Debugged("Unable to read extra attributes")) << kinds << " " << n;
      EXPECT_EQ(a->attributeFlags, kinds);
      for (int i = 0; i < n; ++i) {
        MemberEntry e;
        ASSERT_TRUE(a->GetMemberEntry(i, &e));
        // A kind that is absent must read as zero, not as a leftover or a value from a
        // neighbouring row. The checks below do the same for the other three.
        EXPECT_EQ(e.crc32 != 0, (kinds & 1) != 0);
        EXPECT_EQ(e.fileTime, (kinds & 2) ? 1000u + i : 0u);
        const Bytes md5 = (kinds & 4) ? archivefixtures::Md5Of(members[i].data) : Bytes(16, 0);
        EXPECT_EQ(Bytes(e.md5, e.md5 + 16), md5);
        EXPECT_EQ(e.deltaFlag, (kinds & 8) && i % 3 == 1) << kinds << " " << i;
      }
      // The pointer a holds no reference, so it must not be used past this point.
      Close(id);
    }
  }
}

TEST_F(ArchiveObject, AttributesOfAWrongSizeAreRefused) {
  std::vector<MemberSpec> members = Members(2);
  MemberSpec attributes{"(attributes)", Bytes(7, 0)};
  attributes.storage = Storage::Plain;
  ArchiveSpec spec;
  // Keeps the builder from generating attributes of its own, so that the handmade member is the
  // one that gets loaded.
  spec.attributes = 0;
  members.push_back(attributes);
  Build("short.znd", spec, members);
  // Build adds the new id at the end of opened_, so back() is the archive just built.
  InitializeTables(GetArchivePtr(false, opened_.back()));
  EXPECT_TRUE(Debugged("Unable to read extra attributes"));
  // Without this the message from the short archive would satisfy the check for the long one.
  g_debug.clear();
  members.back().data = Bytes(3 * 512 + 9 + 4, 0);  // larger than b × 512 + 8
  members.back().data[4] = 1;
  Build("long.znd", spec, members);
  InitializeTables(GetArchivePtr(false, opened_.back()));
  EXPECT_TRUE(Debugged("Unable to read extra attributes"));
}

TEST_F(ArchiveObject, ModuleIsRegisteredWithItsUsesAndShutsDownCleanly) {
  // The first call creates the module's state, and with it the uses counted below.
  GetOptions();
  EXPECT_GE(Halvorn::Using::Process().UseCount("Halvorn::Zendra"), 1);
  EXPECT_GE(Halvorn::Using::Process().UseCount("System_Zendra::IOStackManager"), 1)
      << "the archive module holds a use of the stack manager, so the stack manager stops after it";
  EXPECT_GE(Halvorn::Using::Process().UseCount("Halvorn::ThreadLocalStorage"), 1);
  // The thread needs a plain function pointer, which a static member of a local struct provides.
  struct Worker {
    static int32_t Run(void* user) {
      auto* record = static_cast<WorkerThreadRecord*>(user);
      while (record->run.load()) Halvorn::Thread::WaitEvent(record->stopEvent, 10000);
      return 0;
    }
  };
  auto* record = new WorkerThreadRecord();
  // The worker waits on this event as soon as it runs, so the event has to exist before the thread
  // is created.
  ASSERT_TRUE(Halvorn::Thread::CreateEvent(&record->stopEvent));
  ASSERT_TRUE(Halvorn::Thread::Create(&Worker::Run, record, &record->thread, "archive worker"));
  // Registering the record is what lets ShutdownModule find the worker and stop it. The test
  // doesn't touch the record afterwards.
  AddWorkerThread(record);
  ShutdownModule();
  EXPECT_FALSE(ModuleStateCreated()) << "the worker was stopped and joined";
  GetOptions();
  EXPECT_TRUE(ModuleStateCreated()) << "the next use starts the state again";
}

}  // namespace
}  // namespace Zendra

namespace Zendra {
namespace {

using namespace testing_util;

// The intact block table, which RepairStub copies over the damaged one.
Bytes g_goodTable;
int g_repairCalls = 0;
bool RepairStub(const System_Zendra::ArchiveFileHandle&, void* buffer, uint64_t, uint32_t length, const uint8_t*) {
  // Counted before the length is checked, so a request of the wrong size would show up in the
  // count as well.
  ++g_repairCalls;
  // The copy writes the whole saved table, so a buffer of any other length is refused rather than
  // overrun or half filled.
  if (length != g_goodTable.size()) return false;
  std::memcpy(buffer, g_goodTable.data(), length);
  return true;
}

class TableDigests : public ArchiveTest {};

TEST_F(TableDigests, MismatchFailsWithNoRepairAndAsksTheRepairOtherwise) {
  ArchiveSpec spec;
  spec.version = 3;
  spec.rawChunkSize = 4096;
  std::vector<MemberSpec> members = {{"a", SampleData(3000, 1)}, {"b", SampleData(100, 2)}};
  const Bytes good = archivefixtures::BuildArchive(spec, members);
  // The block table ends the archive: 4 members (a, b, listfile, attributes) of 16 bytes.
  const size_t blockAt = good.size() - 4 * 16;
  g_goodTable.assign(good.begin() + blockAt, good.end());
  Bytes bad = good;
  // Byte 9 falls within the first 16-byte entry, that of member a, so the table no longer matches
  // its digest.
  bad[blockAt + 9] ^= 0x20;
  SetTableRepairFunction(&RepairStub);
  for (uint8_t noRepair : {1, 0}) {
    {
      platform::CriticalSectionGuard guard(GetModuleLock());
      GetOptions().noRepair = noRepair;
    }
    g_repairCalls = 0;
    const uint64_t id = Open(WriteFile("digest" + std::to_string(noRepair) + ".znd", bad));
    Bytes got;
    // With noRepair set, the mismatch ends the load and the stub is not called. Without it, one
    // call puts the 64 good bytes back and the read succeeds.
    EXPECT_EQ(ReadAll("a", id, &got), noRepair == 0) << "noRepair " << int{noRepair};
    EXPECT_EQ(g_repairCalls, noRepair ? 0 : 1);
    if (!noRepair) {
      EXPECT_EQ(got, members[0].data);
    }
  }
  SetTableRepairFunction(nullptr);
  platform::CriticalSectionGuard guard(GetModuleLock());
  GetOptions().noRepair = 0;
}

// Reports every range as not local, whatever the stream or position.
bool NothingIsLocal(Halvorn::File::StreamRecord*, uint64_t, uint64_t) { return false; }

TEST_F(TableDigests, RequiredLocalTablesThatAreNotLocalFailWith2100) {
  OpenArchiveOptions options;
  options.flags = ARCHIVE_REQUIRE_LOCAL;
  const uint64_t id = Build("remote.znd", {}, {{"a", SampleData(100, 1)}}, options);
  Archive* a = GetArchivePtr(false, id);
  // Only the address matters, as a non-null mark on the stream. It points into this function's
  // stack, so the mark is removed before the test returns.
  int streamingState = 0;
  a->file.GetFileStream()->streaming = &streamingState;  // as the streaming file system marks its streams
  System_Zendra::SetRangeLocalFunction(&NothingIsLocal);
  Halvorn::File::ClearErrors();
  EXPECT_FALSE(InitializeTables(a));
  ASSERT_NE(Halvorn::File::GetErrorMessages(), nullptr);
  EXPECT_EQ(Halvorn::File::GetErrorMessages()->code, 2100);
  EXPECT_EQ(Halvorn::File::GetErrorMessages()->message, "InitializeTables - not local");
  // A load refused for this reason leaves the tables in the same reset state as one that fails on
  // bad contents.
  EXPECT_TRUE(a->tablesReset);
  System_Zendra::SetRangeLocalFunction(nullptr);
  a->file.GetFileStream()->streaming = nullptr;
}

}  // namespace
}  // namespace Zendra
