// Golden values that freeze the format's constants (archive/FORMAT.md): if one of these fails,
// stored archives would no longer read.
#include "archive/hash/format_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/hash/md5.h"

namespace Zendra {
namespace {

// Two lower-case digits per byte, high half first: 0x8A gives "8a".
std::string Hex(const uint8_t* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return s;
}

// Single words give a readable failure at the row starts and the table's end; the digest further
// down covers the words between them.
TEST(FormatConstants, TableAndKeysAreFrozen) {
  EXPECT_EQ(FormatTableWord(0, 0), 0x653D9067u);
  EXPECT_EQ(FormatTableWord(0, 1), 0xF9801D04u);
  EXPECT_EQ(FormatTableWord(1, 0), 0x41E0697Fu);
  EXPECT_EQ(FormatTableWord(2, 0), 0xD5054C3Fu);
  EXPECT_EQ(FormatTableWord(3, 0), 0x13AFB05Eu);
  EXPECT_EQ(FormatTableWord(4, 0), 0x7CEEC43Du);
  EXPECT_EQ(FormatTableWord(4, 255), 0x9B65D9B0u);
  std::vector<uint8_t> table;
  // Lays the table out as 5 * 256 * 4 = 5120 bytes, row by row and little-endian, so the digest is
  // the same on hosts of either byte order.
  for (int r = 0; r < kFormatTableRows; ++r)
    for (int i = 0; i < 256; ++i)
      for (int k = 0; k < 4; ++k)
        table.push_back(static_cast<uint8_t>(FormatTableWord(r, static_cast<uint8_t>(i)) >> (8 * k)));
  uint8_t digest[16];
  Md5Digest(digest, table.data(), table.size());
  EXPECT_EQ(Hex(digest, 16), "6cfdfe347d3ab4d2d21729356c350f87");
  EXPECT_EQ(kHashTableKey, 0x24D02369u);
  EXPECT_EQ(kBlockTableKey, 0x0E9F762Au);
}

TEST(FormatConstants, NameHashValuesAreFrozen) {
  // The expected hash is indexed by the type, 0 to 3. The empty name gives one value for all four,
  // because the table row matters only once there is a character to look up.
  struct Row {
    const char* name;
    uint32_t want[4];
  };
  const Row rows[] = {
      {"", {0xB4DBCA06, 0xB4DBCA06, 0xB4DBCA06, 0xB4DBCA06}},
      {"(listfile)", {0x8A0B07BD, 0xA39881EC, 0xABFA4988, 0x0573EF5B}},
      {"(attributes)", {0x1B7D1AA9, 0x3E4F22D6, 0xE3751DD1, 0x66DB0652}},
      {"Dir\\File.txt", {0x1BC228F3, 0xF4DAA509, 0xF10E3785, 0x1C43E9EA}},
  };
  for (const Row& r : rows)
    for (int type = 0; type < 4; ++type) EXPECT_EQ(NameHash(r.name, type), r.want[type]) << r.name << " type " << type;
  EXPECT_EQ(NameHash(nullptr, NAME_HASH_SLOT), 0xB4DBCA06u);
}

// A round trip would still pass if both directions changed in the same way; comparing the
// enciphered bytes with a fixed result catches that.
TEST(FormatConstants, CipherBytesAreFrozen) {
  uint8_t buffer[16];
  for (int i = 0; i < 16; ++i) buffer[i] = static_cast<uint8_t>(i);
  EncipherTable(buffer, sizeof buffer, kHashTableKey);
  EXPECT_EQ(Hex(buffer, 16), "8a3a99664f24ec03a8825fb0bf80f808");
}

TEST(NameHash, FoldsCaseAndSlashesInEveryType) {
  for (int type = 0; type < 4; ++type) {
    const uint32_t want = NameHash("dir\\file.txt", type);
    EXPECT_EQ(NameHash("Dir/File.TXT", type), want);
    EXPECT_EQ(NameHash("DIR\\FILE.TXT", type), want);
    EXPECT_EQ(NameHash("dir/file.txt", type), want);
    // One changed last letter has to change the hash, so the equalities above cannot be met by a
    // hash that ignores its input.
    EXPECT_NE(NameHash("dir\\file.txu", type), want);
  }
  // The four types are four different hashes of the same name.
  EXPECT_NE(NameHash("units\\human\\footman.mdx", 0), NameHash("units\\human\\footman.mdx", 1));
  EXPECT_NE(NameHash("units\\human\\footman.mdx", 1), NameHash("units\\human\\footman.mdx", 2));
  EXPECT_NE(NameHash("units\\human\\footman.mdx", 2), NameHash("units\\human\\footman.mdx", 3));
}

// Deciphering undoes enciphering for every length 0..64 and several keys; only whole words
// change, the 1 to 3 trailing bytes stay; different keys give different bytes.
TEST(TableCipher, RoundTripsEveryLength) {
  std::mt19937 rng(64);
  // Besides the two real table keys, the list holds extremes such as 0 and 0xFFFFFFFF, where the
  // key arithmetic wraps.
  const uint32_t keys[] = {0, 1, 0xFFFFFFFF, kHashTableKey, kBlockTableKey, 0x80000000, 0x12345678};
  for (uint32_t key : keys) {
    for (size_t length = 0; length <= 64; ++length) {
      std::vector<uint8_t> plain(length);
      for (auto& b : plain) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> data = plain;
      EncipherTable(data.data(), length, key);
      // The length rounded down to whole words: 7 gives 4, and 3 gives 0.
      const size_t whole = length / 4 * 4;
      EXPECT_TRUE(
          std::equal(data.begin() + static_cast<long>(whole), data.end(), plain.begin() + static_cast<long>(whole)));
      // Below four bytes there is no whole word, so the data stays equal to the plain bytes and
      // the inequality would fail.
      if (whole > 0) {
        EXPECT_NE(data, plain) << "key " << key << " length " << length;
      }
      std::vector<uint8_t> other = plain;
      EncipherTable(other.data(), length, key ^ 0x5A5A0001);
      // The other key differs in its lowest bit too, so it picks another table word from the
      // start. One word could still coincide by chance; agreement over two or more is far less
      // likely.
      if (whole >= 8) {
        EXPECT_NE(other, data);
      }
      DecipherTable(data.data(), length, key);
      EXPECT_EQ(data, plain) << "key " << key << " length " << length;
    }
  }
}

// A changed word changes every word after it (the accumulator carries the plain words), so a
// table cannot be patched word by word without deciphering.
TEST(TableCipher, LaterWordsDependOnEarlierPlainWords) {
  std::vector<uint8_t> a(64, 0), b(64, 0);
  // Only the first plain word differs, so a difference in a later word must have come through the
  // accumulator.
  b[0] = 1;
  EncipherTable(a.data(), a.size(), kBlockTableKey);
  EncipherTable(b.data(), b.size(), kBlockTableKey);
  // Starts at word 1, since word 0 differs simply because its plain bytes do; 64 bytes make 16
  // words.
  for (size_t w = 1; w < 16; ++w) EXPECT_NE(std::memcmp(a.data() + 4 * w, b.data() + 4 * w, 4), 0) << "word " << w;
}

}  // namespace
}  // namespace Zendra
