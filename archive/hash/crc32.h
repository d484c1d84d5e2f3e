// CRC-32 of the archive's attributes and legacy patches (zlib's crc32).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zendra {

// zlib's crc32 continued from `start`; 0 for a null buffer, whatever the start value.
uint32_t ComputeCrc32(const void* buffer, size_t length, uint32_t start);

}  // namespace Zendra
