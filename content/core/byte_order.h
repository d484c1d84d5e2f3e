// Fixed-width integers of the content network's binary formats. Most are big-endian; the
// archive index footer's element count and the numbers of binary patches are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

// The first width bytes as a big-endian number (width at most 8).
inline uint64_t LoadBE(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}
inline uint32_t LoadBE16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
inline uint32_t LoadBE24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
inline uint32_t LoadBE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline uint64_t LoadBE40(const uint8_t* p) { return static_cast<uint64_t>(p[0]) << 32 | LoadBE32(p + 1); }
inline uint64_t LoadBE64(const uint8_t* p) { return static_cast<uint64_t>(LoadBE32(p)) << 32 | LoadBE32(p + 4); }

inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
         p[0];
}
inline uint64_t LoadLE64(const uint8_t* p) { return static_cast<uint64_t>(LoadLE32(p + 4)) << 32 | LoadLE32(p); }

inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace quarn
