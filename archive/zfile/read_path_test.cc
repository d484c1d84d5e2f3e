// The read path over archives of the independent builder: every version, sector size, storage,
// compression and cipher, read whole, in pieces and across sector boundaries.
#include <cstring>

#include <gtest/gtest.h>

#include "archive/format/archive_flags.h"
#include "archive/module_options.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/read_test_util.h"
#include "base/file/file.h"
#include "base/process/process.h"

namespace Zendra {
namespace {

using namespace testing_util;

// One way of storing a member. The label becomes part of the member's name, so a failed assertion
// names the storage it happened with.
struct StorageCase {
  const char* label;
  Storage storage;
  uint8_t blockType;
};

// The block type is a set of bits: the zero_run_zlib row, 0x22, joins 0x20 of zero_run with 0x02
// of zlib.
const StorageCase kStorages[] = {
    {"plain", Storage::Plain, 0},
    {"raw_sectors", Storage::Sectors, 0},
    {"zlib", Storage::Sectors, 0x02},
    {"zero_run", Storage::Sectors, 0x20},
    {"zero_run_zlib", Storage::Sectors, 0x22},
    {"implode_blocks", Storage::Sectors, 0x08},
    {"exploded", Storage::Exploded, 0},
    {"single_unit", Storage::SingleUnit, 0x02},
};

// One read, in bytes from the start of the member's unpacked data.
struct ReadPattern {
  uint64_t offset, length;
};

// Picks the reads for one member size. The first takes the whole member, even when that is zero
// bytes. With size 3587 and sector 512 the others are 1794 bytes at 1793, 1031 bytes at 256, and
// single bytes on both sides of each boundary from 512 to 3584.
std::vector<ReadPattern> Patterns(uint64_t size, uint32_t sector) {
  std::vector<ReadPattern> out = {{0, size}};
  if (size > 2) out.push_back({size / 2, size - size / 2});
  // Starting half a sector in, 2 * sector + 7 bytes end in the third sector: for 512 the read
  // covers 256 to 1286, so sector 1 is read whole and its neighbours in part.
  if (size > 3 * sector) out.push_back({sector / 2, 2 * sector + 7});  // across three sectors
  // The bound is b < size, so the byte at b exists. A member of exactly one sector gets no
  // boundary reads, one of sector + 1 bytes gets two.
  for (uint64_t b = sector; b < size; b += sector) {
    out.push_back({b - 1, 1});
    out.push_back({b, 1});
  }
  return out;
}

// An alias of the fixture that gives these tests their own suite name.
class ReadMatrix : public ArchiveTest {};

// Builds one archive for each pair of version and sector size, holding the same 240 combinations
// of storage, size, cipher and checksums, then reads each member with the patterns above. ASSERT
// stops at the first mismatch, since later ones would mostly repeat it.
TEST_F(ReadMatrix, EveryVersionSectorSizeStorageAndCipherReadsBack) {
  int archives = 0;
  for (int version = 0; version <= 3; ++version) {
    for (int shift : {0, 3}) {
      // The shifts 0 and 3 give sectors of 512 and 4096 bytes.
      const uint32_t sector = 512u << shift;
      ArchiveSpec spec;
      spec.version = version;
      spec.sectorShift = shift;
      // The table features are tied to the version instead of getting loops of their own: versions
      // 1 and 3 pack their tables, only 3 has raw chunks, and only 2 starts 1000 bytes into the
      // file.
      spec.compressTables = version % 2 == 1;
      spec.rawChunkSize = version == 3 ? 4096 : 0;
      spec.extendedTable = version >= 1;
      spec.regionOffset = version == 2 ? 1000 : 0;
      std::vector<MemberSpec> members;
      // The sizes sit where sector arithmetic changes: empty, one byte, one below, at and above a
      // full sector, and seven sectors with a 3-byte tail.
      const uint64_t sizes[] = {0, 1, sector - 1u, sector, sector + 1u, 7ull * sector + 3};
      uint32_t seed = 1;
      for (const StorageCase& s : kStorages) {
        for (uint64_t size : sizes) {
          // Cipher 0 is none, 1 enciphers the member, and 2 also sets adjustKey.
          for (int cipher = 0; cipher < 3; ++cipher) {
            // Plain storage is built without a cipher, and below it and single units are built
            // without checksums, so those combinations are left out.
            if (cipher && s.storage == Storage::Plain) continue;
            for (int sums = 0; sums < 2; ++sums) {
              if (sums && (s.storage == Storage::Plain || s.storage == Storage::SingleUnit)) continue;
              MemberSpec m;
              // The name spells out the whole case, for example dir\zlib_513_c2_s1.dat, and is
              // unique within the archive.
              m.name = std::string("dir\\") + s.label + "_" + std::to_string(size) + "_c" + std::to_string(cipher) +
                       "_s" + std::to_string(sums) + ".dat";
              // The seed moves on with each member, so neighbours cycle through the three kinds of
              // sample data.
              m.data = SampleData(size, seed++);
              m.storage = s.storage;
              m.blockType = s.blockType;
              m.encipher = cipher > 0;
              m.adjustKey = cipher == 2;
              m.checksums = sums == 1;
              // The seed has already been advanced here: the first member's data comes from seed
              // 1, but this test sees 2 and sets olderTable.
              m.olderTable = sums == 0 && seed % 2 == 0;
              members.push_back(std::move(m));
            }
          }
        }
      }
      const std::string file = "v" + std::to_string(version) + "_s" + std::to_string(shift) + ".znd";
      const uint64_t id = Build(file, spec, members);
      ASSERT_NE(id, 0u) << file;
      ++archives;
      for (const MemberSpec& m : members) {
        System_Zendra::ArchiveFileHandle h;
        // Cleared for each member so that error text printed by a failed read below belongs to
        // this member.
        Halvorn::File::ClearErrors();
        ASSERT_EQ(ZFileOpenFileEx(m.name.c_str(), id, 0, &h), 1) << file << " " << m.name;
        ASSERT_EQ(h.GetFileSize(), m.data.size()) << m.name;
        for (const ReadPattern& p : Patterns(m.data.size(), sector)) {
          Bytes got(p.length);
          uint32_t done = 0;
          // The pointer is set before each read because the patterns are not in file order and the
          // previous read has moved it.
          ZFileSetFilePointer(&h, static_cast<int64_t>(p.offset));
          // The empty member goes through here as well: a read of 0 bytes at offset 0 has to
          // succeed and report 0.
          ASSERT_TRUE(ZFileReadFile(&h, got.data(), static_cast<uint32_t>(p.length), &done))
              << file << " " << m.name << " at " << p.offset << "+" << p.length << "\n"
              << (Halvorn::File::GetErrorMessages() ? Halvorn::File::GetErrorMessages()->text : "");
          ASSERT_EQ(done, p.length);
          ASSERT_TRUE(std::equal(got.begin(), got.end(), m.data.begin() + p.offset))
              << file << " " << m.name << " at " << p.offset << "+" << p.length;
        }
        ZFileCloseFile(&h);
      }
    }
  }
  // Four versions times two sector sizes; a loop that was narrowed by mistake would show up here.
  EXPECT_EQ(archives, 8);
}

// Fixes what a caller sees at and beyond the end of a 1000-byte member, through the ZFile
// functions and then through the handle.
TEST_F(ReadMatrix, ReadingAtTheEnd) {
  ArchiveSpec spec;
  MemberSpec m{"a.txt", SampleData(1000, 3)};
  const uint64_t id = Build("end.znd", spec, {m});
  System_Zendra::ArchiveFileHandle h;
  ASSERT_EQ(ZFileOpenFileEx("a.txt", id, 0, &h), 1);
  uint8_t buffer[16];
  // Starts at 99 so that the 0 expected later proves the count was written.
  uint32_t done = 99;
  ZFileSetFilePointer(&h, 1000);
  EXPECT_TRUE(ZFileReadFile(&h, buffer, 16, &done)) << "at the end with an out count: true";
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(ZFileReadFile(&h, buffer, 16, nullptr)) << "at the end without an out count: false";
  // The position is 1000 before this call, so 0 shows that the value is absolute and held at the
  // start; a relative move would give 995.
  EXPECT_EQ(ZFileSetFilePointer(&h, -5), 0u);
  EXPECT_EQ(h.GetPosition(), 0u);
  // Through the handle: exactly at the end 0 bytes, one byte past it error 87.
  EXPECT_TRUE(h.Read(buffer, 1000, 16, &done));
  EXPECT_EQ(done, 0u);
  // The checks below look at the current error record, which must come from the read at 1001
  // alone.
  Halvorn::File::ClearErrors();
  EXPECT_FALSE(h.Read(buffer, 1001, 1, &done));
  ASSERT_NE(Halvorn::File::GetErrorMessages(), nullptr);
  EXPECT_EQ(Halvorn::File::GetErrorMessages()->code, 87);
  EXPECT_EQ(Halvorn::File::GetErrorMessages()->message, "a.txt - offset:1001 out of range (0, 1000)");
  ZFileCloseFile(&h);
}

// Opens archives with packed tables requested, both where the file stores them and where they must
// be made from the classic ones, and expects the same final state in memory.
TEST_F(ReadMatrix, PackedTablesAsStoredAndBuiltFromClassicOnes) {
  std::vector<MemberSpec> members;
  // Sizes run from 700 to 1207 bytes in steps of 13, so no two members are equally long.
  for (int i = 0; i < 40; ++i) members.push_back({"packed\\m" + std::to_string(i), SampleData(700 + i * 13, i)});
  OpenArchiveOptions packed;
  packed.flags = ARCHIVE_PACKED_TABLES | ARCHIVE_KEEP_CRC | ARCHIVE_KEEP_MD5;
  for (int version : {2, 3}) {
    for (bool stored : {true, false}) {
      ArchiveSpec spec;
      spec.version = version;
      spec.packedTables = stored;
      spec.compressTables = true;
      spec.rawChunkSize = version == 3 ? 1024 : 0;
      const uint64_t id =
          Build("packed" + std::to_string(version) + (stored ? "s" : "c") + ".znd", spec, members, packed);
      ASSERT_NE(id, 0u);
      for (const MemberSpec& m : members) {
        Bytes got;
        ASSERT_TRUE(ReadAll(m.name.c_str(), id, &got)) << version << stored << m.name;
        EXPECT_EQ(got, m.data);
      }
      // Tables load on first use, so their state is inspected only after the reads have forced
      // them in.
      Archive* a = GetArchivePtr(false, id);
      ASSERT_NE(a, nullptr);
      EXPECT_NE(a->packedBlocks, nullptr);
      EXPECT_NE(a->packedHashes, nullptr);
      EXPECT_TRUE(a->members.empty()) << "the classic vectors are released";
      EXPECT_TRUE(a->hashEntries.empty());
      MemberEntry e;
      ASSERT_TRUE(a->GetMemberEntry(0, &e));
      EXPECT_NE(e.crc32, 0u) << "attributes reach the packed table's side vectors";
    }
  }
}

// Checks which entry a name leads to when it exists in two locales, is marked deleted, or is seen
// through a prefixed view.
TEST_F(ReadMatrix, LocalesPrefixesAndDeletionMarkers) {
  ArchiveSpec spec;
  MemberSpec neutral{"text.txt", Bytes{'n'}};
  neutral.storage = Storage::Plain;
  // Copied after the storage is set, so the two entries share name and storage and differ only in
  // data and locale; the byte read back tells which was chosen.
  MemberSpec german = neutral;
  german.data = Bytes{'d'};
  german.locale = 0x407;
  MemberSpec gone{"gone.txt", Bytes{'x'}};
  gone.deletionMarker = true;
  MemberSpec inFolder{"sub\\inner.txt", Bytes{'i', 'n'}};
  inFolder.storage = Storage::Plain;
  OpenArchiveOptions o;
  o.locale = 0x407;
  const uint64_t id = Build("locales.znd", spec, {neutral, german, gone, inFolder}, o);
  Bytes got;
  ASSERT_TRUE(ReadAll("text.txt", id, &got));
  EXPECT_EQ(got, Bytes{'d'}) << "the archive's locale wins over the neutral entry";
  System_Zendra::ArchiveFileHandle h;
  Halvorn::File::ClearErrors();
  EXPECT_EQ(ZFileOpenFileEx("gone.txt", id, 0, &h), 0) << "a deletion marker hides the name";
  EXPECT_EQ(Halvorn::File::GetErrorMessages()->code, 2);
  EXPECT_EQ(ZFileExists("gone.txt", id), 0);
  EXPECT_EQ(ZFileExists("text.txt", id), 1);
  // The prefix is given without its backslash; inner.txt is still found as sub\inner.txt in the
  // parent.
  const uint64_t view = OpenPrefixedArchive(id, "sub", {});
  ASSERT_NE(view, 0u);
  ASSERT_TRUE(ReadAll("inner.txt", view, &got));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(got, (Bytes{'i', 'n'}));
  // The view was not opened through the fixture, so TearDown does not know it and the test closes
  // it itself, before the parent.
  EXPECT_TRUE(CloseArchive(view));
}

TEST_F(ReadMatrix, SearchOrderAcrossOpenArchives) {
  ArchiveSpec spec;
  // Each archive stores a different byte under the shared name, so the value read identifies the
  // archive that answered.
  auto member = [](const char* name, uint8_t v) {
    MemberSpec m{name, Bytes{v}};
    m.storage = Storage::Plain;
    return m;
  };
  const uint64_t first = Build("one.znd", spec, {member("shared", 1), member("only1", 1)});
  const uint64_t second = Build("two.znd", spec, {member("shared", 2)});
  const uint64_t third = Build("three.znd", spec, {member("shared", 3)});
  uint64_t ids[256];
  // An exact count: it holds only if no earlier test in the process left an archive open.
  ASSERT_EQ(ListOpenArchives(ids, 256), 3);
  EXPECT_EQ(ids[0], third) << "the highest id first";
  EXPECT_EQ(ids[2], first);
  Bytes got;
  ASSERT_TRUE(ReadAll("shared", 0, &got));
  EXPECT_EQ(got, Bytes{3}) << "the newest archive answers first";
  System_Zendra::ArchiveFileHandle h;
  ASSERT_EQ(ZFileOpenFileEx("shared", third, OPEN_LOWER_ARCHIVES, &h), 1);
  // The buffer still has its one byte, 3, from the read above, so finding 2 afterwards proves that
  // this read filled it.
  ZFileReadFile(&h, got.data(), 1, nullptr);
  EXPECT_EQ(got, Bytes{2}) << "0x1000 searches only the archives after the given one";
  ZFileCloseFile(&h);
  // Only the oldest archive has this name, so the search must go on past two archives that lack
  // it.
  ASSERT_TRUE(ReadAll("only1", 0, &got));
  Halvorn::File::ClearErrors();
  EXPECT_EQ(ZFileOpenFileEx("shared", 0xFFFFFF01, 0, &h), 0);
  ASSERT_NE(Halvorn::File::GetErrorMessages(), nullptr);
  EXPECT_NE(Halvorn::File::GetErrorMessages()->text.find("GetFileBlockEntry - Null archive handle"), std::string::npos);
  // Closing through the fixture also takes the id off its list, so TearDown does not close it
  // again.
  Close(second);
}

// Looks up a file that lies in the base directory and in no archive; id 0 is used throughout and
// only the open mode changes.
TEST_F(ReadMatrix, LooseFilesBesideTheArchives) {
  WriteFile("loose.txt", Bytes{'L'});
  {
    // The options are shared by the module, so they are written under its lock; the block ends the
    // guard before the reads start.
    platform::CriticalSectionGuard guard(GetModuleLock());
    std::snprintf(GetOptions().baseDirectory, sizeof GetOptions().baseDirectory, "%s", dir_.c_str());
  }
  Bytes got;
  EXPECT_TRUE(ReadAll("folder\\loose.txt", 0, &got, OPEN_LOOSE_IN_BASE)) << "mode 2: the file-name part in the base";
  EXPECT_EQ(got, Bytes{'L'});
  EXPECT_TRUE(ReadAll("loose.txt", 0, &got, OPEN_LOOSE_BY_NAME)) << "mode 1: relative to the base";
  EXPECT_TRUE(ReadAll((dir_ + "/loose.txt").c_str(), 0, &got, OPEN_LOOSE_BY_NAME)) << "mode 1: a rooted name";
  System_Zendra::ArchiveFileHandle h;
  EXPECT_EQ(ZFileOpenFileEx("loose.txt", 0, 0, &h), 0) << "no mode: loose files are not looked at";
  // The base directory outlives this test, so it is set to the module's folder before leaving. The
  // checks above are EXPECT, not ASSERT, so that a failed one still gets here.
  platform::CriticalSectionGuard guard(GetModuleLock());
  char folder[260];
  ASSERT_TRUE(Halvorn::System::GetModuleDirectory(folder, sizeof folder));
  std::snprintf(GetOptions().baseDirectory, sizeof GetOptions().baseDirectory, "%s", folder);
}

}  // namespace
}  // namespace Zendra
