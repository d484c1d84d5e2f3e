// The archive format: header images per version, hash table lookup and insertion rules, the
// sizes of rebuilt tables, digest-trailer arithmetic, header checks and the digest index.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "archive/format/archive_header.h"
#include "archive/format/classic_tables.h"
#include "archive/format/digest_index.h"
#include "archive/hash/format_hash.h"
#include "archive/hash/md5.h"

namespace Zendra {
namespace {

// Builds the header for each version and decodes it again. The expected shift satisfies 512 <<
// shift == sectorSize, so 4096 gives 3 and 1024 gives 1.
TEST(ArchiveHeader, ImagePerVersion) {
  struct Row {
    int version;
    uint32_t sectorSize;
    uint32_t size;
    uint16_t shift;
  };
  for (const Row& r : {Row{0, 512, 32, 0}, Row{1, 4096, 44, 3}, Row{2, 1024, 68, 1}, Row{3, 4096, 208, 3}}) {
    ArchiveHeader h;
    h.version = static_cast<uint16_t>(r.version);
    h.archiveSize = 0x1234567890ull;
    uint8_t image[kMaxHeaderSize];
    EXPECT_EQ(BuildHeaderImage(h, r.sectorSize, image), r.size) << r.version;
    ArchiveHeader back;
    DecodeArchiveHeader(image, r.size, &back);
    EXPECT_EQ(back.magic, kArchiveMagic);
    EXPECT_EQ(back.headerSize, r.size);
    EXPECT_EQ(back.sectorShift, r.shift);
    EXPECT_EQ(back.archiveSizeLow, 0x34567890u) << "field 8 is the low half of the archive size";
    uint8_t digest[16];
    Md5Digest(digest, image, 192);
    // The digest is computed from version 2 on but reaches the file only with the 208-byte header.
    EXPECT_EQ(std::memcmp(image + 192, digest, 16) == 0, r.version >= 2) << r.version;
  }
}

// The good header fills an archive of 196 bytes exactly: 4 hash entries of 16 bytes take 100 to
// 164, and 2 block entries take 164 to 196. Moving the block table later therefore runs past the
// end.
TEST(ArchiveHeader, ValidationRefusesEveryUntrustedField) {
  ArchiveHeader good;
  good.magic = kArchiveMagic;
  good.headerSize = 44;
  good.version = 1;
  good.hashTablePosLow = 100;
  good.blockTablePosLow = 164;
  good.hashEntryCount = 4;
  good.blockEntryCount = 2;
  uint8_t image[kMaxHeaderSize] = {};
  DerivedTableSizes sizes;
  std::string why;
  ASSERT_TRUE(ValidateArchiveHeader(good, image, 196, &sizes, &why)) << why;
  EXPECT_EQ(sizes.hashTable, 64u);
  EXPECT_EQ(sizes.blockTable, 32u);
  struct Case {
    const char* what;
    void (*damage)(ArchiveHeader*);
  };
  // The huge block count tests arithmetic width: 0x40000000 entries of 16 bytes are 0x400000000
  // bytes, which would wrap to 0 in 32 bits. The extended table position 194 lies inside the
  // archive but leaves just 2 bytes.
  const Case cases[] = {
      {"magic", [](ArchiveHeader* h) { h->magic ^= 1; }},
      {"header size", [](ArchiveHeader* h) { h->headerSize = 32; }},
      {"version", [](ArchiveHeader* h) { h->version = 4; }},
      {"sector shift", [](ArchiveHeader* h) { h->sectorShift = 65535; }},
      {"hash count not a power of two", [](ArchiveHeader* h) { h->hashEntryCount = 6; }},
      {"huge block count", [](ArchiveHeader* h) { h->blockEntryCount = 0x40000000; }},
      {"block table before hash table", [](ArchiveHeader* h) { h->blockTablePosLow = 90; }},
      {"block table past the end", [](ArchiveHeader* h) { h->blockTablePosLow = 500; }},
      {"hash table inside the header", [](ArchiveHeader* h) { h->hashTablePosLow = 10; }},
      {"position high bits", [](ArchiveHeader* h) { h->hashTablePosHigh = 1; }},
      {"extended table outside", [](ArchiveHeader* h) { h->extBlockTablePos = 194; }},
  };
  for (const Case& c : cases) {
    ArchiveHeader h = good;
    c.damage(&h);
    EXPECT_FALSE(ValidateArchiveHeader(h, image, 196, nullptr, &why)) << c.what;
  }
  // A version 3 header takes 208 bytes, so the tables move behind it: 208 + 64 = 272 for the block
  // table and 272 + 32 = 304 for the end.
  ArchiveHeader v3 = good;
  v3.version = 3;
  v3.headerSize = 208;
  v3.hashTablePosLow = 208;
  v3.blockTablePosLow = 272;
  EncodeArchiveHeader(v3, image);
  // The digest covers bytes 0 to 191 and is stored right behind them, so encoding must come first.
  // Decoding the image again then brings the digest into v3.
  Md5Digest(image + 192, image, 192);
  DecodeArchiveHeader(image, 208, &v3);
  EXPECT_TRUE(ValidateArchiveHeader(v3, image, 304, nullptr, &why)) << why;
  image[20] ^= 1;  // a field covered by the header digest
  // The fields in v3 are unchanged, so the refusal has to come from checking the image against its
  // digest.
  EXPECT_FALSE(ValidateArchiveHeader(v3, image, 304, nullptr, &why));
}

// A table of 8 slots where "a" sits with several locales.
struct LookupTable {
  std::vector<HashEntry> slots = std::vector<HashEntry>(8);
  int64_t Insert(const char* name, uint16_t locale, uint8_t platform, uint32_t index) {
    return InsertHashSlot(slots.data(), 8, name, locale, platform, index);
  }
  int64_t Find(const char* name, uint16_t locale, uint8_t platform, bool neutral) {
    return FindHashSlot(slots.data(), 8, name, locale, platform, neutral);
  }
};

TEST(HashTableLookup, ExactBeatsNeutralAndNeutralNeedsPermission) {
  LookupTable t;
  // The neutral entry goes in first, so a lookup that stopped at the first acceptable entry would
  // return it where the exact one is expected.
  const int64_t neutral = t.Insert("dir\\a.txt", 0, 0, 0);
  const int64_t exact = t.Insert("dir\\a.txt", 7, 3, 1);
  const int64_t other = t.Insert("dir\\a.txt", 9, 0, 2);
  ASSERT_GE(neutral, 0);
  EXPECT_EQ(t.Find("DIR/A.TXT", 7, 3, true), exact) << "an exact match wins over an earlier neutral one";
  EXPECT_EQ(t.Find("dir\\a.txt", 7, 3, false), exact);
  EXPECT_EQ(t.Find("dir\\a.txt", 5, 0, true), neutral) << "neutral entries count when allowed";
  EXPECT_EQ(t.Find("dir\\a.txt", 5, 0, false), -1) << "only exact entries without neutral matches";
  EXPECT_EQ(t.Find("dir\\a.txt", 9, 4, true), other) << "locale exact, platform neutral";
  EXPECT_EQ(t.Find("missing", 0, 0, true), -1);
}

TEST(HashTableLookup, DeletedSlotsAreSkippedAndProbingWraps) {
  LookupTable t;
  // Fill every slot; the probe of any name then wraps around the end.
  const char* names[] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"};
  int64_t slots[8];
  for (uint32_t i = 0; i < 8; ++i) slots[i] = t.Insert(names[i], 0, 0, i);
  EXPECT_EQ(t.Insert("n8", 0, 0, 8), -1) << "a full table takes no more";
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(t.Find(names[i], 0, 0, false), slots[i]) << names[i];
  EXPECT_EQ(t.Find("absent", 0, 0, true), -1) << "a full table still ends the probe";
  MarkHashSlotDeleted(t.slots.data(), 8, static_cast<uint32_t>(slots[3]));
  EXPECT_EQ(t.slots[slots[3]].memberIndex, kSlotDeleted) << "the next slot is used: deleted, not unused";
  EXPECT_EQ(t.Find(names[3], 0, 0, true), -1);
  // The remaining seven must keep their slots, since a probe that ended at the deleted one could
  // lose names stored beyond it.
  for (uint32_t i = 0; i < 8; ++i) {
    if (i == 3) continue;
    EXPECT_EQ(t.Find(names[i], 0, 0, false), slots[i]) << "probing goes past a deleted slot";
  }
}

// Two members make 0 and 1 the valid indices, so 1 passes and 2 is refused. Slots left at their
// default values pass too.
TEST(HashTableLookup, LoadValidationRefusesIndicesOutsideTheMembers) {
  std::vector<HashEntry> table(4);
  table[1].memberIndex = 1;
  table[1].reserved = 9;
  EXPECT_TRUE(ValidateHashEntries(table.data(), 4, 2));
  EXPECT_EQ(table[1].reserved, 0) << "reserved bytes are cleared on loading";
  table[2].memberIndex = 2;
  EXPECT_FALSE(ValidateHashEntries(table.data(), 4, 2));
  table[2].memberIndex = kSlotDeleted;
  EXPECT_FALSE(ValidateHashEntries(table.data(), 4, 2)) << "this library never writes deleted slots";
}

// Each row leaves at least one slot free: 3 members get 4 slots, but 4 members get 8. The step to
// 0x10000 comes early, at 0x7FFF members, although 0x8000 slots would already leave one free.
TEST(HashTableSizeFor, Table) {
  const std::pair<uint32_t, uint32_t> rows[] = {
      {0, 4}, {3, 4}, {4, 8}, {12, 16}, {0x7FFF, 0x10000}, {0x8000, 0x10000}, {0xFFFF, 0x10000}, {0x10000, 0x20000}};
  for (auto [members, entries] : rows) EXPECT_EQ(HashTableSizeFor(members), entries) << members;
}

// 4097 bytes in chunks of 4096 make two chunks, so two 16-byte digests add 32 bytes and the total
// is 4129. A chunk size of 0 or -1 means no digests, which still counts as valid. Offset 8191 lies
// in chunk 1, whose digest starts at byte 16.
TEST(ChunkDigests, ExampleAndSplitInvertsSize) {
  EXPECT_EQ(SizeWithChunkDigests(4096, 4097), 4097u + 32);
  bool valid = false;
  EXPECT_EQ(SplitChunkDigests(4129, 4096, &valid), 32u);
  EXPECT_TRUE(valid);
  EXPECT_EQ(SizeWithChunkDigests(0, 100), 100u);
  EXPECT_EQ(SplitChunkDigests(100, -1, &valid), 0u);
  EXPECT_TRUE(valid);
  EXPECT_EQ(DigestBytesFor(4096, 0), 0u);
  EXPECT_EQ(DigestBytesFor(4096, 4097), 32u);
  EXPECT_EQ(DigestOffsetOf(4096, 8191), 16u);
  // The fixed seed makes a failure repeatable. Data sizes start at 1, and chunks range from 1 to
  // 70000 bytes, so both many small chunks and a single partial chunk occur.
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    const int32_t c = 1 + static_cast<int32_t>(rng() % 70000);
    const uint64_t s = 1 + rng() % 10000000;
    const uint64_t total = SizeWithChunkDigests(c, s);
    EXPECT_EQ(SplitChunkDigests(total, c, &valid), total - s) << c << " " << s;
    EXPECT_TRUE(valid);
  }
}

TEST(StoredTables, DecipherThenDecompressOrCopy) {
  std::vector<uint8_t> rows(64);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> stored = rows;
  EncipherTable(stored.data(), stored.size(), kHashTableKey);
  std::vector<uint8_t> out(64);
  // Starts as true so that the check below proves the call wrote false.
  bool compressed = true;
  ASSERT_TRUE(DecodeStoredTable(stored.data(), stored.size(), kHashTableKey, out.data(), 64, &compressed));
  EXPECT_FALSE(compressed);
  EXPECT_EQ(out, rows);
  // 40 stored bytes for a 64-byte table are taken as compressed data, and this filler does not
  // decompress. The flag is still set although the call fails.
  std::vector<uint8_t> broken(40, 0x55);
  EXPECT_FALSE(DecodeStoredTable(broken.data(), broken.size(), kHashTableKey, out.data(), 64, &compressed));
  EXPECT_TRUE(compressed);
}

TEST(DigestIndex, EmptyFindsNothingAndFullIndexEndsTheSearch) {
  DigestIndex index;
  uint8_t digest[16];
  EXPECT_FALSE(index.Find("a", digest));
  EXPECT_FALSE(index.Find(nullptr, digest));
  uint8_t value[16] = {1, 2, 3};
  index.Insert("Dir\\A.txt", value);
  ASSERT_TRUE(index.Find("dir\\a.TXT", digest)) << "names are lower-cased";
  EXPECT_EQ(digest[2], 3);
  EXPECT_EQ(DigestIndex::KeyOf("x") & 0x3F, 0x3Fu);
  // With the first entry this makes 101 names, enough to grow the array from 16 slots to 256 and
  // to move existing entries at each doubling.
  for (int i = 0; i < 100; ++i) index.Insert(("name" + std::to_string(i)).c_str(), value);
  EXPECT_FALSE(index.Find("absent", digest));
  index.Clear();
  EXPECT_EQ(index.slotCount(), 0u);
  EXPECT_FALSE(index.Find("name1", digest));
}

}  // namespace
}  // namespace Zendra
