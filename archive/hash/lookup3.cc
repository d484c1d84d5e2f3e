/*
 * Computes lookup3's pair of 32-bit hashes and the 64-bit values built from it. HashLittle2 seeds
 * three state words from the length and the caller's seeds, runs Mix after each 12 bytes while
 * more remain, and closes with Final on the last 1 to 12. NameHash64 folds a name into a stack
 * buffer and hashes it through Lookup3Hash64.
 */
#include "archive/hash/lookup3.h"

#include <bit>
#include <cstring>

namespace Zendra {
namespace {

inline uint32_t Word(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);  // one load on any alignment; the key bytes are little-endian words
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}

// The tail of 1 to 12 bytes as lookup3 reads it: bytes beyond the end count as zero.
inline uint32_t PartialWord(const uint8_t* p, size_t n) {
  uint32_t w = 0;
  // n can be as large as 11 here, so the i < 4 limit stops the shift before it reaches 32.
  for (size_t i = 0; i < n && i < 4; ++i) w |= static_cast<uint32_t>(p[i]) << (8 * i);
  return w;
}

inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c, a ^= std::rotl(c, 4), c += b;
  b -= a, b ^= std::rotl(a, 6), a += c;
  c -= b, c ^= std::rotl(b, 8), b += a;
  a -= c, a ^= std::rotl(c, 16), c += b;
  b -= a, b ^= std::rotl(a, 19), a += c;
  c -= b, c ^= std::rotl(b, 4), b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b, c -= std::rotl(b, 14);
  a ^= c, a -= std::rotl(c, 11);
  b ^= a, b -= std::rotl(a, 25);
  c ^= b, c -= std::rotl(b, 16);
  a ^= c, a -= std::rotl(c, 4);
  b ^= a, b -= std::rotl(a, 14);
  c ^= b, c -= std::rotl(b, 24);
}

}  // namespace

void HashLittle2(const void* key, size_t length, uint32_t* primary, uint32_t* secondary) {
  const uint8_t* k = static_cast<const uint8_t*>(key);
  uint32_t a = 0xdeadbeef + static_cast<uint32_t>(length) + *primary;
  uint32_t b = a;
  uint32_t c = a + *secondary;
  if (length == 0) {
    *primary = c;
    *secondary = b;
    return;
  }
  // Strictly greater, so that a last block of exactly 12 bytes is left for Final: a 24-byte key
  // goes through Mix once.
  while (length > 12) {
    a += Word(k);
    b += Word(k + 4);
    c += Word(k + 8);
    Mix(a, b, c);
    length -= 12;
    k += 12;
  }
  if (length == 12) {
    a += Word(k);
    b += Word(k + 4);
    c += Word(k + 8);
  } else {
    // A tail of 6 bytes puts bytes 0 to 3 into a and bytes 4 and 5 into b, and leaves c as it was.
    a += PartialWord(k, length);
    if (length > 4) b += PartialWord(k + 4, length - 4);
    if (length > 8) c += PartialWord(k + 8, length - 8);
  }
  Final(a, b, c);
  *primary = c;
  *secondary = b;
}

uint64_t Lookup3Hash64(const void* key, size_t length) {
  uint32_t primary = 2, secondary = 1;
  HashLittle2(key, length, &primary, &secondary);
  return (static_cast<uint64_t>(secondary) << 32) | primary;
}

uint64_t NameHash64(const char* name) {
  char folded[kMaxHashedNameLength + 1];
  size_t n = 0;
  if (name) {
    for (; n < kMaxHashedNameLength && name[n]; ++n) {
      char ch = name[n];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (ch == '/') ch = '\\';
      folded[n] = ch;
    }
  }
  // Hashed by length, so the buffer needs no terminator.
  return Lookup3Hash64(folded, n);
}

}  // namespace Zendra
