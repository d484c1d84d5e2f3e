// Packed tables: bit arrays, field sizing, serialisation and the checks that refuse hostile bodies.
#include <random>

#include <gtest/gtest.h>

#include "archive/format/archive_flags.h"
#include "archive/format/packed_tables.h"
#include "archive/hash/lookup3.h"

namespace Zendra {
namespace {

// Random fields of 1 to 64 bits are written to the array and to a plain bit vector, then read back
// at an unrelated position, so reads straddle earlier fields and untouched zero bits. The fixed
// seed repeats the same sequence on each run.
TEST(BitArray, GetAndSetMatchAPlainBitVector) {
  std::mt19937 rng(5);
  BitArray bits(1000, 0);
  std::vector<bool> model(1000, false);
  for (int round = 0; round < 3000; ++round) {
    const uint32_t n = 1 + rng() % 64;
    // The start is at most 999 - n, so the field ends within the 1000 bits and Fits has to accept
    // it.
    const uint64_t at = rng() % (1000 - n);
    // Shifting a 64-bit value by 64 is undefined, so a full-width field takes the all-ones mask
    // instead of the computed one.
    const uint64_t value = (uint64_t{rng()} << 32 | rng()) & (n == 64 ? ~0ull : (1ull << n) - 1);
    ASSERT_TRUE(bits.Fits(at, n));
    bits.Set(at, n, value);
    // This fixes the bit order: bit k of the value sits at position at + k, lowest bit first.
    for (uint32_t k = 0; k < n; ++k) model[at + k] = (value >> k) & 1;
    const uint64_t probe = rng() % (1000 - n);
    uint64_t expected = 0;
    for (uint32_t k = 0; k < n; ++k) expected |= uint64_t{model[probe + k]} << k;
    ASSERT_EQ(bits.Get(probe, n), expected) << probe << " " << n;
  }
  // 990 + 11 = 1001, one bit past the end.
  EXPECT_FALSE(bits.Fits(990, 11));
  uint8_t bytes[2];
  // The low eight bits, 0xBC, fill the first byte and the remaining 0xA the low half of the
  // second. The output bytes start uninitialised, so the clear upper half must come from GetBits.
  bits.Set(0, 12, 0xABC);
  bits.GetBits(0, 12, bytes);
  EXPECT_EQ(bytes[0], 0xBC);
  EXPECT_EQ(bytes[1], 0x0A) << "unused high bits of the last byte are cleared";
}

TEST(BitLength64, Table) {
  const std::pair<uint64_t, uint32_t> rows[] = {{0, 0}, {1, 1}, {0xFFFFFFFF, 32}, {1ull << 32, 33}, {~0ull, 64}};
  for (auto [v, n] : rows) EXPECT_EQ(BitLength64(v), n) << v;
}

// Spreads the positions evenly from 0 to exactly maxPosition, so the widest position is known in
// advance: two members with 77 get 0 and 77. A single member divides by 1 and gets position 0.
std::vector<MemberEntry> Members(const std::vector<uint32_t>& flags, uint64_t maxPosition) {
  std::vector<MemberEntry> out;
  for (size_t i = 0; i < flags.size(); ++i) {
    MemberEntry e;
    e.position = maxPosition * i / (flags.size() > 1 ? flags.size() - 1 : 1);
    e.fileSize = 1000 + i;
    e.storedSize = 500 + i;
    e.flags = flags[i];
    out.push_back(e);
  }
  return out;
}

TEST(PackedBlockTable, SizingEdgeCases) {
  auto one = PackedBlockTable::Create(3, 0);
  auto members = Members({0x80000000, 0x80000000, 0x80000000}, 0);
  // The maxima are scanned before the fields are sized, and the entries are written after that,
  // since SetEntry needs the final widths.
  one->ScanMaxima(members);
  one->SizeFields();
  EXPECT_EQ(one->layout.width[PackedBlockTable::FIELD_FLAG_INDEX], 0u) << "one flag value: width 0";
  EXPECT_EQ(one->layout.width[PackedBlockTable::FIELD_POSITION], 0u) << "largest position 0: width 0";
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(one->SetEntry(i, members[i]));
  MemberEntry e;
  // Fields of width 0 still have to read back: flags and position return their values although no
  // bits are stored for them per entry.
  ASSERT_TRUE(one->GetEntry(2, &e));
  EXPECT_EQ(e.flags, 0x80000000u);
  EXPECT_EQ(e.position, 0u);
  EXPECT_EQ(e.fileSize, 1002u);
  auto two = PackedBlockTable::Create(2, 0);
  auto mixed = Members({0x80000000, 0x81000200}, 77);
  two->ScanMaxima(mixed);
  two->SizeFields();
  EXPECT_EQ(two->layout.width[PackedBlockTable::FIELD_FLAG_INDEX], 2u) << "two flag values: 2 bits";
  // Both expected sizes equal the member count times 4/3, rounded down: 3 gives 4, and 4 gives 5.
  // The index widths equal the bit length of the count: 3 needs 2 bits, 4 needs 3.
  auto het3 = HashEntryTable::Create(3, 64);
  EXPECT_EQ(het3->tableSize, 4u);
  EXPECT_EQ(het3->indexLayout.width, 2u);
  auto het4 = HashEntryTable::Create(4, 64);
  EXPECT_EQ(het4->tableSize, 5u);
  EXPECT_EQ(het4->indexLayout.width, 3u);
}

// The two serialised bodies with the names and entries they were made from; index i means the same
// member in names, members and both tables.
struct Built {
  std::vector<uint8_t> bet, het;
  std::vector<std::string> names;
  std::vector<MemberEntry> members;
};

// Uses EXPECT rather than ASSERT because gtest's fatal assertions work only in functions that
// return void.
Built Build(uint32_t n) {
  Built b;
  std::vector<uint32_t> flags;
  for (uint32_t i = 0; i < n; ++i) flags.push_back(i % 3 ? 0x80000200 : 0x80000000);
  // The last position is 2^40, which needs 41 bits, so positions wider than 32 bits go through
  // packing and loading.
  b.members = Members(flags, 1ull << 40);
  auto packed = PackedBlockTable::Create(n, 0);
  packed->ScanMaxima(b.members);
  packed->SizeFields();
  for (uint32_t i = 0; i < n; ++i) EXPECT_TRUE(packed->SetEntry(i, b.members[i]));
  // Set before the first Insert, which works on the packed table too; the width matches the 64
  // given to HashEntryTable::Create.
  packed->SetHashBits(64);
  auto hashes = HashEntryTable::Create(n, 64);
  for (uint32_t i = 0; i < n; ++i) {
    b.names.push_back("folder\\member" + std::to_string(i) + ".bin");
    EXPECT_TRUE(hashes->Insert(b.names.back().c_str(), i, packed.get()));
  }
  // The bodies are saved after this refusal, so the later lookups also show that a failed insert
  // leaves the table usable.
  EXPECT_FALSE(hashes->Insert(b.names[0].c_str(), 0, packed.get())) << "a duplicate name fails";
  b.bet.resize(packed->SerializedSize());
  EXPECT_TRUE(packed->SaveBlockTableToBuffer(b.bet.data(), b.bet.size()));
  b.het.resize(hashes->SerializedSize());
  EXPECT_TRUE(hashes->SaveHashEntryTableToBuffer(b.het.data(), b.het.size()));
  return b;
}

TEST(PackedTables, SerialiseLoadAndFindEveryMember) {
  const Built b = Build(37);
  auto packed = PackedBlockTable::Load(b.bet.data(), b.bet.size(), 0);
  auto hashes = HashEntryTable::Load(b.het.data(), b.het.size());
  ASSERT_TRUE(packed && hashes);
  for (uint32_t i = 0; i < 37; ++i) {
    MemberEntry e;
    ASSERT_TRUE(packed->GetEntry(i, &e));
    EXPECT_EQ(e.position, b.members[i].position);
    EXPECT_EQ(e.storedSize, b.members[i].storedSize);
    EXPECT_EQ(e.flags, b.members[i].flags);
    EXPECT_EQ(hashes->Find(NameHash64(b.names[i].c_str()), *packed), i);
  }
  EXPECT_EQ(hashes->Find(NameHash64("absent"), *packed), -1);
}

TEST(PackedTables, LoadRefusesTruncatedAndInconsistentBodies) {
  const Built b = Build(9);
  // Tries each shorter length, including 0. The vector keeps its full size and only the stated
  // length shrinks.
  for (size_t n = 0; n < b.bet.size(); ++n) EXPECT_FALSE(PackedBlockTable::Load(b.bet.data(), n, 0)) << n;
  for (size_t n = 0; n < b.het.size(); ++n) EXPECT_FALSE(HashEntryTable::Load(b.het.data(), n)) << n;
  // One 32-bit field to overwrite: bet selects the body, at is the byte offset within it.
  struct Damage {
    const char* what;
    bool bet;
    size_t at;
    uint32_t value;
  };
  // The offsets follow the serialised layout, so a layout change means revising these rows.
  const Damage damages[] = {
      {"field width above 64", true, 36, 65},
      {"hash width above 64", true, 64, 70},
      {"hash byte size", true, 68, 1},
      {"flag value count", true, 72, 1000},
      {"member count", true, 4, 0x7FFFFFFF},
      {"hash bits below 8", false, 12, 4},
      {"table size", false, 8, 0},
      {"index width", false, 24, 40},
      {"index byte size", false, 28, 3},
      {"used count", false, 4, 1},
  };
  for (const Damage& d : damages) {
    // A fresh copy per row keeps the damages apart, so a refusal is due to that row's field alone.
    std::vector<uint8_t> body = d.bet ? b.bet : b.het;
    // Written little-endian: 1000 = 0x3E8 becomes E8 03 00 00.
    for (int k = 0; k < 4; ++k) body[d.at + k] = static_cast<uint8_t>(d.value >> (8 * k));
    if (d.bet) {
      EXPECT_FALSE(PackedBlockTable::Load(body.data(), body.size(), 0)) << d.what;
    } else {
      EXPECT_FALSE(HashEntryTable::Load(body.data(), body.size())) << d.what;
    }
  }
}

TEST(PackedTables, EmptyTableFindsNothing) {
  auto hashes = HashEntryTable::Create(0, 64);
  auto packed = PackedBlockTable::Create(0, 0);
  EXPECT_EQ(hashes->Find(NameHash64("x"), *packed), -1) << "no slots: no division by zero";
  EXPECT_FALSE(hashes->Insert("x", 0, packed.get()));
}

}  // namespace
}  // namespace Zendra
