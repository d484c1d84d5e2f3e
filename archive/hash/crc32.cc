/*
 * Passes the buffer to zlib's crc32_z, which takes a size_t length, unlike crc32.
 */
#include "archive/hash/crc32.h"

#include <zlib.h>

namespace Zendra {

uint32_t ComputeCrc32(const void* buffer, size_t length, uint32_t start) {
  if (!buffer) return 0;
  return static_cast<uint32_t>(crc32_z(start, static_cast<const Bytef*>(buffer), length));
}

}  // namespace Zendra
