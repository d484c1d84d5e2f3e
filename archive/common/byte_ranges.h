// Whether two byte ranges share a byte (compared as addresses, so any two ranges may be asked).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zendra {

inline bool RangesOverlap(const void* a, size_t aLength, const void* b, size_t bLength) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return aLength > 0 && bLength > 0 && x < y + bLength && y < x + aLength;
}

}  // namespace Zendra
