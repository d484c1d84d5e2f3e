// Archive indices written by the independent fixture writer, read from memory and from files.
#include "content/formats/archive_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "content/core/byte_order.h"
#include "content/core/test_log_capture.h"
#include "content/formats/format_test_util.h"
#include "content/io/temp_dir_test_util.h"
#include "testing/content-fixtures/table_writers.h"

namespace quarn {
namespace {

using fixtures::Bytes;
using quarn::testing::LogCapture;

// A short name for the helper that turns fixture bytes into the key type the index calls take,
// since nearly every lookup below needs that step.
constexpr auto K = &quarn::testing::KeyOf;

// OpenFromMemory takes ownership of a buffer from tzl::Allocate, so the bytes have to be copied
// out of the vector. An empty file still allocates one byte, so that the empty case has a real
// buffer to hand over, and the copy is skipped because data() of an empty vector may be null.
void* Copy(const Bytes& b) {
  void* p = tzl::Allocate(b.size() ? b.size() : 1);
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  return p;
}

// Each call hands over a fresh copy, so a test can open the same bytes again or go on changing
// them afterwards.
Result OpenBytes(StaticArchiveIndex& index, const Bytes& file, const Bytes& key) {
  return index.OpenFromMemory(Copy(file), file.size(), K(key));
}

// The values below are filled in by position, in the same order RandomArchiveIndex takes them.
// Layout{9, 4, 5, 8, 4} therefore means 9-byte keys, 4-byte sizes, 5-byte offsets, 8-byte
// checksums and 4 KiB blocks.
struct Layout {
  uint8_t keySize, sizeBytes, offsetBytes, checksumSize, blockKiB;
};

// The int of the tuple is a shape from 0 to 3, which the test turns into an entry count once it
// knows how many entries fit in a block.
class ArchiveIndexRoundTrip : public ::testing::TestWithParam<std::tuple<Layout, int>> {};

TEST_P(ArchiveIndexRoundTrip, EveryEntryIsFoundAndEveryBlockListed) {
  const auto [l, shape] = GetParam();
  fixtures::ArchiveIndexFile probe;
  probe.keySize = l.keySize;
  probe.sizeBytes = l.sizeBytes;
  probe.offsetBytes = l.offsetBytes;
  probe.blockKiB = l.blockKiB;
  // An entry is a key, a size and an offset, and entries do not cross blocks. With 16-byte keys
  // and 4-byte fields that is 24 bytes, so a 4096-byte block holds 170 entries and leaves 16 bytes
  // unused.
  const size_t perBlock = probe.EntriesPerBlock();
  // The counts sit on the block boundaries: one entry, exactly one full block, one entry spilling
  // into a second block, and many blocks. At 170 entries per block these are 1, 170, 171 and
  // 10000.
  const size_t count = shape == 0 ? 1 : shape == 1 ? perBlock : shape == 2 ? perBlock + 1 : 10000;
  const fixtures::ArchiveIndexFile f =
      fixtures::RandomArchiveIndex(static_cast<uint32_t>(count + l.keySize), count, l.keySize, l.sizeBytes,
                                   l.offsetBytes, l.checksumSize, l.blockKiB);
  Bytes archiveKey;
  const Bytes file = f.Serialize(&archiveKey);
  StaticArchiveIndexPtr index(new StaticArchiveIndex);
  ASSERT_EQ(OpenBytes(*index, file, archiveKey), E_SUCCESS);
  EXPECT_EQ(index->elementCount(), count);
  EXPECT_EQ(index->entriesPerBlock(), perBlock);
  // Division rounded up: 171 entries at 170 per block give (171 + 169) / 170 = 2 blocks, and 10000
  // give 59.
  EXPECT_EQ(index->blockCount(), (count + perBlock - 1) / perBlock);
  EXPECT_EQ(index->keySize(), l.keySize);

  // A plain map of what was written, independent of the index's own search. It also tells below
  // whether a random key is really absent.
  std::map<Bytes, fixtures::ArchiveIndexEntry> oracle;
  for (const auto& e : f.entries) oracle[e.key] = e;
  // Every key (in 64 KiB blocks every seventh: each lookup hashes a whole block), a quarter of
  // them also by a shorter or longer key.
  const size_t stride = l.blockKiB > 4 && count > 1000 ? 7 : 1;
  size_t n = 0;
  for (const auto& [key, e] : oracle) {
    // The counter goes up even for skipped keys, and the first key is checked whatever the stride.
    if (n++ % stride != 0) continue;
    Span span;
    Key full;
    ASSERT_EQ(index->Find(K(key), &span, &full), E_SUCCESS);
    EXPECT_EQ(span, (Span{e.offset, e.size}));
    EXPECT_EQ(full, K(key));
    // n has already been incremented here. With stride 1 the values 1, 5, 9 pass; with stride 7
    // the keys looked up have n = 1, 8, 15, 22, 29, of which 1 and 29 pass, so it stays one in
    // four of the keys checked.
    if (n % 4 != 1) continue;
    // Nine bytes is the shortest key Find accepts, so a layout with 9-byte keys has no shorter
    // prefix to try and takes the other branch.
    if (l.keySize > 9) {
      // A 9-byte prefix finds the entry too (random keys: the prefix is unique).
      ASSERT_EQ(index->Find(KeyRef(key.data(), 9), &span, &full), E_SUCCESS);
      EXPECT_EQ(full, K(key));
    } else {
      // A longer key matches on the stored length.
      Bytes longer = key;
      longer.resize(16, 0xAB);
      ASSERT_EQ(index->Find(K(longer), &span, &full), E_SUCCESS);
      EXPECT_EQ(full, K(key));
    }
  }
  for (uint32_t i = 0; i < 100; ++i) {
    const Bytes absent = fixtures::PseudoRandomBytes(90000 + i, l.keySize);
    Span span;
    // A random key could by chance be a stored one, and then E_NOT_FOUND would be the wrong
    // expectation.
    if (!oracle.count(absent)) {
      EXPECT_EQ(index->Find(K(absent), &span), E_NOT_FOUND);
    }
  }
  // The blocks list every entry in order; the last block holds the remainder.
  std::vector<Span> spans(perBlock);
  std::vector<Key> keys(perBlock);
  size_t listed = 0;
  for (uint32_t b = 0; b < index->blockCount(); ++b) {
    const uint32_t n = index->GetBlockEntries(b, spans.data(), keys.data());
    // Blocks before the last are full. For 10000 entries at 170 per block the last one, b = 58,
    // holds 10000 - 58 * 170 = 140.
    const size_t expected = b + 1 < index->blockCount() ? perBlock : count - b * perBlock;
    // This has to stop the test on a mismatch, because the loop below uses n to index both the
    // output vectors and the fixture's entries.
    ASSERT_EQ(n, expected) << b;
    for (uint32_t i = 0; i < n; ++i, ++listed) {
      EXPECT_EQ(keys[i], K(f.entries[listed].key));
      EXPECT_EQ(spans[i], (Span{f.entries[listed].offset, f.entries[listed].size}));
    }
  }
  EXPECT_EQ(listed, count);
  // The first index past the end is refused with a count of 0 and not read as a block.
  EXPECT_EQ(index->GetBlockEntries(index->blockCount(), spans.data(), keys.data()), 0u);
}

// Test name suffixes must be unique and made of letters and digits, hence the words run together,
// as in "Keys16Offsets4Blocks4KiBOneBlock".
std::string LayoutName(const ::testing::TestParamInfo<std::tuple<Layout, int>>& info) {
  const Layout l = std::get<0>(info.param);
  static const char* const kCounts[] = {"One", "OneBlock", "OneBlockAndOne", "TenThousand"};
  return "Keys" + std::to_string(l.keySize) + "Offsets" + std::to_string(l.offsetBytes) + "Blocks" +
         std::to_string(l.blockKiB) + "KiB" + kCounts[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Layouts, ArchiveIndexRoundTrip,
                         ::testing::Combine(::testing::Values(Layout{16, 4, 4, 8, 4}, Layout{9, 4, 5, 8, 4},
                                                              Layout{16, 4, 6, 16, 64}),
                                            ::testing::Values(0, 1, 2, 3)),
                         LayoutName);

// The footer's hash over the footer with the hash field zeroed.
void Rehash(Bytes& file) {
  const size_t at = file.size() - 20;
  Bytes footer(file.begin() + static_cast<long>(at), file.end());
  // The field is cleared in the copy alone; the file keeps its other footer bytes and receives the
  // first 8 bytes of the digest.
  std::fill(footer.begin() + 12, footer.end(), 0);
  const Bytes h = fixtures::Md5(footer);
  std::copy(h.begin(), h.begin() + 8, file.begin() + static_cast<long>(at + 12));
}

TEST(ArchiveIndexFooter, EachRuleRefusesTheOpenAndLeavesTheIndexEmpty) {
  const fixtures::ArchiveIndexFile f = fixtures::RandomArchiveIndex(3, 500, 16, 4, 4, 8, 4);
  Bytes key;
  const Bytes good = f.Serialize(&key);
  // 500 entries fill three blocks, so the file is 3 * 4096 bytes of blocks, 3 * (16 + 8) of TOC, 8
  // of TOC hash and 20 of footer: 12388 bytes, with the footer at 12368.
  const size_t footer = good.size() - 20;
  struct Row {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* reason;
  };
  // Rows that change a footer field call Rehash, or the footer hash would refuse the file before
  // the rule under test is reached. Rows aimed at a hash leave it stale on purpose. The element
  // count is little-endian at footer + 8, so 0x10 in its third byte adds 0x100000 elements.
  const std::vector<Row> rows = {
      {"version 2", [&](Bytes& b) { b[footer] = 2, Rehash(b); }, "footer version 2 at offset"},
      {"one bit of the footer hash", [&](Bytes& b) { b[footer + 15] ^= 0x10; }, "footer hash"},
      {"checksum size 17", [&](Bytes& b) { b[footer + 7] = 17, Rehash(b); }, "checksum size 17 at offset"},
      {"block size 0 KiB", [&](Bytes& b) { b[footer + 3] = 0, Rehash(b); }, "block size 0 at offset"},
      {"key size 0", [&](Bytes& b) { b[footer + 6] = 0, Rehash(b); }, "key size 0 at offset"},
      {"key size 24", [&](Bytes& b) { b[footer + 6] = 24, Rehash(b); }, "key size 24 at offset"},
      {"size bytes 9", [&](Bytes& b) { b[footer + 5] = 9, Rehash(b); }, "size bytes 9 at offset"},
      {"offset bytes 9", [&](Bytes& b) { b[footer + 4] = 9, Rehash(b); }, "offset bytes 9 at offset"},
      {"entries for one more block",
       [&](Bytes& b) {
         // 670 elements need four blocks of 170 while the file holds three, so the count no longer
         // agrees with the file size.
         StoreLE32(&b[footer + 8], 500 + 170);
         Rehash(b);
       },
       "file size"},
      {"a million more elements", [&](Bytes& b) { b[footer + 10] = 0x10, Rehash(b); }, "file size"},
      {"one byte longer", [&](Bytes& b) { b.insert(b.begin(), 0); }, "file size"},
      {"TOC changed", [&](Bytes& b) { b[footer - 8 - 20] ^= 1; }, "TOC hash"},
      {"TOC hash changed", [&](Bytes& b) { b[footer - 1] ^= 1; }, "TOC hash"},
      {"30 bytes", [&](Bytes& b) { b.erase(b.begin(), b.end() - 30); }, "file size 30 at offset 0: must be "},
      {"23 bytes", [&](Bytes& b) { b.erase(b.begin(), b.end() - 23); },
       "file size 23 at offset 0: must be at least 24 bytes"},
      {"empty", [&](Bytes& b) { b.clear(); }, "file size 0 at offset 0"},
  };
  for (const auto& row : rows) {
    Bytes b = good;
    row.damage(b);
    // Opened under the key of what it now holds, so that the rule itself is what refuses it.
    const Bytes rowKey = b.size() >= 28 ? fixtures::Md5(Bytes(b.end() - 28, b.end())) : key;
    StaticArchiveIndex index;
    LogCapture log("StaticArchiveIndex");
    EXPECT_EQ(OpenBytes(index, b, rowKey), E_NOT_AVAILABLE) << row.name;
    EXPECT_TRUE(log.Contains(std::string("invalid archive index: ") + row.reason))
        << row.name << ": " << (log.Count() ? log.Lines()[0] : "");
    EXPECT_FALSE(index.isOpen()) << row.name;
    Span span;
    // An index that is not open answers E_NOT_AVAILABLE, which callers can tell from the
    // E_NOT_FOUND of an open index without the key.
    EXPECT_EQ(index.Find(K(f.entries[0].key), &span), E_NOT_AVAILABLE) << row.name;
  }
  // The archive key must be the MD5 of the TOC hash and the footer.
  StaticArchiveIndex index;
  Bytes wrong = key;
  wrong[3] ^= 1;
  LogCapture log("StaticArchiveIndex");
  EXPECT_EQ(OpenBytes(index, good, wrong), E_NOT_AVAILABLE);
  // The message quotes the key computed from the file as the value and the requested key as what
  // it must be. The offset is that of the TOC hash, where the hashed range starts.
  EXPECT_TRUE(log.Contains("invalid archive index: archive key '" + fixtures::Hex(key) + "' at offset " +
                           std::to_string(footer - 8) + ": must be " + fixtures::Hex(wrong)));
  EXPECT_EQ(OpenBytes(index, good, Bytes(15, 1)), E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("Failed to load the index file - " + fixtures::Hex(Bytes(15, 1))));
  // The same object opens after two refusals, and being filled now is what gives the next open
  // something to empty.
  ASSERT_EQ(OpenBytes(index, good, key), E_SUCCESS);
  // A second open empties the index first.
  EXPECT_EQ(OpenBytes(index, Bytes(good.begin() + 1, good.end()), key), E_NOT_AVAILABLE);
  EXPECT_FALSE(index.isOpen());
}

TEST(ArchiveIndexFooter, ATinyIndexShorterThanTheTailIsReadWhole) {
  // No entries and a 4-byte checksum: 4 bytes of TOC hash and the footer.
  fixtures::ArchiveIndexFile f;
  f.checksumSize = 4;
  Bytes key;
  const Bytes file = f.Serialize(&key);
  ASSERT_EQ(file.size(), 24u);
  StaticArchiveIndex index;
  ASSERT_EQ(OpenBytes(index, file, key), E_SUCCESS);
  EXPECT_EQ(index.blockCount(), 0u);
  Span span;
  // With no blocks the index is still open, so a lookup reports an absent key and not an
  // unavailable index.
  EXPECT_EQ(index.Find(K(fixtures::PseudoRandomBytes(1, 16)), &span), E_NOT_FOUND);
  // A checksum longer than what stands ahead of the footer.
  f.checksumSize = 5;
  Bytes b = f.Serialize(&key);
  // Serialize gives 5 + 20 bytes; dropping one leaves 24, which meets the minimum file size but
  // has 4 bytes ahead of the footer where the checksum needs 5.
  b.erase(b.begin());
  EXPECT_EQ(OpenBytes(index, b, key), E_NOT_AVAILABLE);
}

TEST(ArchiveIndexBlocks, ADamagedBlockFailsOnlyItsLookups) {
  const fixtures::ArchiveIndexFile f = fixtures::RandomArchiveIndex(4, 1000, 16, 4, 4, 8, 4);
  Bytes key;
  Bytes file = f.Serialize(&key);
  const size_t perBlock = f.EntriesPerBlock();
  // Byte 100 of block 2. The TOC and its hash are untouched, so the open succeeds and the damage
  // shows when that block is loaded.
  file[2 * 4096 + 100] ^= 0x40;
  StaticArchiveIndex index;
  ASSERT_EQ(OpenBytes(index, file, key), E_SUCCESS);
  Span span;
  // With 170 entries per block, entry 343 lies in the damaged block, while 173 and 510 lie in its
  // neighbours, 510 being the first entry of block 3.
  EXPECT_EQ(index.Find(K(f.entries[2 * perBlock + 3].key), &span), E_DATA_ERROR);
  EXPECT_EQ(index.Find(K(f.entries[perBlock + 3].key), &span), E_SUCCESS);
  EXPECT_EQ(index.Find(K(f.entries[3 * perBlock].key), &span), E_SUCCESS);
  std::vector<Span> spans(perBlock);
  // The keys array may be null when the caller wants just the spans.
  EXPECT_EQ(index.GetBlockEntries(2, spans.data(), nullptr), 0u);
  EXPECT_EQ(index.GetBlockEntries(1, spans.data(), nullptr), perBlock);
  EXPECT_EQ(index.Find(KeyRef(f.entries[0].key.data(), 8), &span), E_INVALID_KEY_FORMAT);
}

class ArchiveIndexFiles : public quarn::testing::TempDirTest {};

TEST_F(ArchiveIndexFiles, OpenFindsTheFileByItsKeyAndReportsReadFailures) {
  const fixtures::ArchiveIndexFile f = fixtures::RandomArchiveIndex(5, 2000, 16, 4, 4, 8, 4);
  Bytes key;
  const Bytes file = f.Serialize(&key);
  const std::string path = P(fixtures::Hex(key) + ".index");
  WriteFile(path, std::string(file.begin(), file.end()));
  StaticArchiveIndexPtr index(new StaticArchiveIndex);
  ASSERT_EQ(index->Open(dir.c_str(), K(key)), E_SUCCESS);
  Span span;
  ASSERT_EQ(index->Find(K(f.entries[1500].key), &span), E_SUCCESS);
  EXPECT_EQ(span, (Span{f.entries[1500].offset, f.entries[1500].size}));

  // The file shrinks under the open index: the block read fails, and says where.
  ASSERT_EQ(truncate(path.c_str(), 4096), 0);
  LogCapture log("StaticArchiveIndex");
  EXPECT_EQ(index->Find(K(f.entries[1500].key), &span), E_IO_ERROR);
  EXPECT_TRUE(log.Contains("LoadBlock: Read failed - " + path + "(E_SUCCESS); size:")) << log.Lines().size();

  StaticArchiveIndex other;
  Bytes absent = key;
  absent[0] ^= 1;
  EXPECT_EQ(other.Open(dir.c_str(), K(absent)), E_NOT_FOUND);
  // The directory alone is 255 characters, and the file name adds 32 hex digits and ".index", so
  // the path is refused while it is being built.
  const std::string longDir = "/tmp/" + std::string(250, 'd');
  EXPECT_EQ(other.Open(longDir.c_str(), K(key)), E_INVALID_ARGUMENT);
  EXPECT_TRUE(log.Contains("The path concatenation failed - " + longDir + " + " + fixtures::Hex(key) + ".index"));
}

TEST(ArchiveIndexHelpers, WritersOfTheGroupIndex) {
  // Starts with one byte in place to show that StoreLE32 appends and does not overwrite.
  std::vector<uint8_t> out = {9};
  StoreLE32(&out, 0x01020304);
  EXPECT_EQ(out, (std::vector<uint8_t>{9, 4, 3, 2, 1}));
  const Key k = KeyFromWords(0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF);
  EXPECT_EQ(k.ToHex(), "00112233445566778899aabbccddeeff");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // The helper closes the write end itself, so the test closes just the read ends. The error code
  // is passed in and not taken from errno, so no write has to fail here.
  EXPECT_EQ(CloseAfterFailedWrite(fds[1], ENOSPC), E_DISK_FULL);
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_EQ(CloseAfterFailedWrite(fds[1], EIO), E_IO_ERROR);
}

}  // namespace
}  // namespace quarn
