/*
 * Computes the name hash and the table cipher from a word table and a set of constants, both made
 * at compile time by FormatGenerator from fixed labels. The order of the draws is part of the
 * format: adding or moving one changes the values after it. Hash and cipher each carry two running
 * values from one character or word to the next, so a result depends on what came before.
 */
#include "archive/hash/format_hash.h"

#include <array>
#include <bit>
#include <cstring>

#include "archive/hash/format_generator.h"

namespace Zendra {
namespace {

constexpr std::array<uint32_t, kFormatTableRows * 256> MakeTable() {
  std::array<uint32_t, kFormatTableRows * 256> table{};
  FormatGenerator generator("ZNDTABLE");
  // Drawn row by row, so the word for row r and index i is draw number r * 256 + i, counted from
  // 0.
  for (uint32_t& word : table) word = generator.NextWord();
  return table;
}

struct Constants {
  uint32_t cipherAccumulator;  // the accumulator's initial value
  uint32_t cipherKeyAdd;       // added after the key's rotation
  uint32_t cipherMultiplier;   // odd
  uint32_t cipherAdd;
  uint32_t hashInitial;     // the name hash's initial value
  uint32_t hashSecond;      // the second running value's initial value
  uint32_t hashMultiplier;  // odd
  uint32_t hashAdd;
  uint32_t hashTableKey;
  uint32_t blockTableKey;
};

constexpr Constants MakeConstants() {
  FormatGenerator g("ZNDCONST");
  Constants c{};
  c.cipherAccumulator = g.NextWord();
  c.cipherKeyAdd = g.NextWord();
  // An odd multiplier is invertible modulo 2^32, so multiplying by it never maps two running
  // values to the same one.
  c.cipherMultiplier = g.NextWord() | 1;
  c.cipherAdd = g.NextWord();
  c.hashInitial = g.NextWord();
  c.hashSecond = g.NextWord();
  c.hashMultiplier = g.NextWord() | 1;
  c.hashAdd = g.NextWord();
  c.hashTableKey = g.NextWord();
  c.blockTableKey = g.NextWord();
  return c;
}

constexpr std::array<uint32_t, kFormatTableRows* 256> kTable = MakeTable();
constexpr Constants kConstants = MakeConstants();

inline uint32_t LoadWord(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}

inline void StoreWord(uint8_t* p, uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  std::memcpy(p, &w, 4);
}

// Both directions in one routine: the accumulator always mixes in the plain word.
template <bool kEncipher>
void RunCipher(void* buffer, size_t length, uint32_t key) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint32_t accumulator = kConstants.cipherAccumulator;
  for (size_t n = length / 4; n > 0; --n, p += 4) {
    accumulator += kTable[kCipherRow * 256 + (key & 0xFF)];
    const uint32_t in = LoadWord(p);
    // XOR with the same key + accumulator undoes itself, provided both directions keep the same
    // running values. Hence the next line picks the plain word: the input when enciphering, the
    // output when deciphering.
    const uint32_t out = in ^ (key + accumulator);
    StoreWord(p, out);
    const uint32_t plain = kEncipher ? in : out;
    key = std::rotl(key, 9) + kConstants.cipherKeyAdd;
    accumulator = accumulator * kConstants.cipherMultiplier + plain + kConstants.cipherAdd;
  }
}

}  // namespace

const uint32_t kHashTableKey = kConstants.hashTableKey;
const uint32_t kBlockTableKey = kConstants.blockTableKey;

uint32_t FormatTableWord(int row, uint8_t index) {
  // The index is a uint8_t and cannot leave the row, so only the row needs a range check.
  if (row < 0 || row >= kFormatTableRows) return 0;
  return kTable[row * 256 + index];
}

uint32_t NameHash(const char* name, int type) {
  // The mask keeps the row within 0 to 3, away from the cipher row; a type of 4 would hash like
  // type 0.
  const uint32_t* row = kTable.data() + (type & 3) * 256;
  uint32_t hash = kConstants.hashInitial;
  uint32_t second = kConstants.hashSecond;
  if (!name) return hash;
  // Read as unsigned, so bytes from 0x80 up index the row at 128 to 255 instead of at a negative
  // offset.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    uint32_t ch = *p;
    // Folding comes before the lookup and before ch is mixed into second, so both running values
    // see the same folded character.
    if (ch >= 'a' && ch <= 'z') ch -= 'a' - 'A';
    if (ch == '/') ch = '\\';
    hash = (hash + second) ^ row[ch];
    second = second * kConstants.hashMultiplier + ch + hash + kConstants.hashAdd;
  }
  return hash;
}

void EncipherTable(void* buffer, size_t length, uint32_t key) { RunCipher<true>(buffer, length, key); }
void DecipherTable(void* buffer, size_t length, uint32_t key) { RunCipher<false>(buffer, length, key); }

}  // namespace Zendra
