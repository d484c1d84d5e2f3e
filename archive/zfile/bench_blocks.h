// The mixed data of the archive benchmarks: 4 KiB blocks of text, sparse bytes, counters and
// noise in turn, each made from its index alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>

#include "archive/common/little_endian.h"

namespace Zendra::bench {

inline constexpr uint32_t kBlockSize = 4096;

inline void MixedBlock(uint64_t index, uint8_t* out) {
  std::mt19937 rng(static_cast<uint32_t>(index));
  switch (index % 4) {
    case 0:
      for (uint32_t i = 0; i < kBlockSize; ++i) out[i] = static_cast<uint8_t>("sector member archive table "[i % 28]);
      break;
    case 1:
      std::memset(out, 0, kBlockSize);
      for (uint32_t i = 0; i < kBlockSize; i += 1 + rng() % 32) out[i] = static_cast<uint8_t>(rng());
      break;
    case 2:
      for (uint32_t i = 0; i < kBlockSize; i += 4) WriteLe32(out + i, static_cast<uint32_t>(index * 1000 + i));
      break;
    default:
      for (uint32_t i = 0; i < kBlockSize; ++i) out[i] = static_cast<uint8_t>(rng() >> 8);
  }
}

}  // namespace Zendra::bench
