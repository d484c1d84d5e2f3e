/*
 * Checks lookup3, the 64-bit name hash built on it and the CRC-32. Fixed values pin HashLittle2
 * and ComputeCrc32 to known results. Further tests compare calls that must agree, such as one key
 * at several addresses, a name before and after folding, or a CRC taken in one pass and in two.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/hash/crc32.h"
#include "archive/hash/lookup3.h"

namespace Zendra {
namespace {

// The self-test values published with lookup3.
TEST(Lookup3, PublishedValues) {
  struct Row {
    const char* key;
    uint32_t primary, secondary;  // seeds in
    uint32_t wantPrimary, wantSecondary;
  };
  // The empty key shows the seeding alone. In the third row 0xdeadbeef + 0xdeadbeef wraps to
  // 0xbd5b7dde, the secondary result, and adding the secondary seed gives 0x9c093ccd, the primary
  // one.
  const Row rows[] = {
      {"", 0, 0, 0xdeadbeef, 0xdeadbeef},
      {"", 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
      {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
      {"Four score and seven years ago", 0, 0, 0x17770551, 0xce7226e6},
      {"Four score and seven years ago", 0, 1, 0xe3607cae, 0xbd371de4},
      {"Four score and seven years ago", 1, 0, 0xcd628161, 0x6cbea4b3},
  };
  for (const Row& r : rows) {
    // Copied because HashLittle2 overwrites the seeds with the hashes.
    uint32_t p = r.primary, s = r.secondary;
    HashLittle2(r.key, std::strlen(r.key), &p, &s);
    EXPECT_EQ(p, r.wantPrimary) << r.key;
    EXPECT_EQ(s, r.wantSecondary) << r.key;
  }
}

TEST(Lookup3, SameResultAtEveryAlignmentAndLength) {
  std::vector<uint8_t> bytes(64 + 4);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  // Lengths 0 to 40 cover the empty key, each tail size from 1 to 12 and up to three full 12-byte
  // rounds before the tail.
  for (size_t length = 0; length <= 40; ++length) {
    std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + static_cast<long>(length));
    const uint64_t want = Lookup3Hash64(copy.data(), length);
    for (size_t shift = 1; shift < 4; ++shift) {
      std::vector<uint8_t> moved(length + shift);
      // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
      if (length > 0) std::memcpy(moved.data() + shift, copy.data(), length);
      EXPECT_EQ(Lookup3Hash64(moved.data() + shift, length), want) << length << " at +" << shift;
    }
  }
}

TEST(Lookup3, Hash64IsSecondaryAbovePrimaryWithSeedsTwoAndOne) {
  // Empty key: all three state words start at 0xdeadbeef + 2, and c also gains the secondary 1.
  EXPECT_EQ(Lookup3Hash64("", 0), 0xDEADBEF1DEADBEF2ull);
  uint32_t p = 2, s = 1;
  HashLittle2("abc", 3, &p, &s);
  EXPECT_EQ(Lookup3Hash64("abc", 3), (uint64_t{s} << 32) | p);
}

TEST(NameHash64, FoldsCaseAndSlashes) {
  EXPECT_EQ(NameHash64("Dir/File.TXT"), NameHash64("dir\\file.txt"));
  EXPECT_EQ(NameHash64("A/B"), NameHash64("a\\b"));
  // The raw hash of the lower-case name pins the direction of the fold, which the comparisons
  // above leave open.
  EXPECT_EQ(NameHash64("dir\\file.txt"), Lookup3Hash64("dir\\file.txt", 12));
  EXPECT_NE(NameHash64("dir\\file.txt"), NameHash64("dir\\file.txu"));
  EXPECT_EQ(NameHash64(nullptr), Lookup3Hash64("", 0));
}

TEST(NameHash64, OnlyTheFirst259BytesCount) {
  std::string a(259, 'x'), b(259, 'x');
  a += "tail one";
  b += "other tail";
  EXPECT_EQ(NameHash64(a.c_str()), NameHash64(b.c_str()));
  EXPECT_EQ(NameHash64(a.c_str()), Lookup3Hash64(std::string(259, 'x').data(), 259));
  // Index 258 is the last byte that counts, so a change there must still show.
  b[258] = 'y';
  EXPECT_NE(NameHash64(a.c_str()), NameHash64(b.c_str()));
}

TEST(ComputeCrc32, ZlibValuesAndNullBuffer) {
  EXPECT_EQ(ComputeCrc32("123456789", 9, 0), 0xCBF43926u);
  // Continuing from an earlier value equals one pass.
  EXPECT_EQ(ComputeCrc32("6789", 4, ComputeCrc32("12345", 5, 0)), 0xCBF43926u);
  EXPECT_EQ(ComputeCrc32(nullptr, 10, 0x12345678), 0u);
  EXPECT_EQ(ComputeCrc32(nullptr, 0, 0), 0u);
}

}  // namespace
}  // namespace Zendra
