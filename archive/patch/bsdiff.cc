/*
 * Rebuilds new bytes from old bytes and a patch. ApplyBsdiff follows control tuples: the positions
 * in the control, difference and extra blocks only move forward, while the old position may jump
 * either way. UnpackBsd0 expands the zero-run packing, and its output can serve as ApplyBsdiff's
 * input. Both return false on bad input; by then ApplyBsdiff may have filled part of the new
 * buffer, whereas UnpackBsd0 sets its outputs only on success.
 */
#include "archive/patch/bsdiff.h"

#include <algorithm>
#include <cstring>

#include "archive/patch/patch_buffer.h"
#include "base/memory/memory.h"

namespace Halvorn::Patch {

int64_t ReadSignMagnitude(const uint8_t* p) {
  const uint32_t v = ReadLe32(p);
  const int64_t magnitude = v & 0x7FFFFFFF;
  return (v & 0x80000000u) ? -magnitude : magnitude;
}

bool ApplyBsdiff(const uint8_t* data, uint32_t L, const uint8_t* oldBytes, uint32_t O, uint8_t* newBytes, uint32_t N) {
  if (L < kBsdiffHeaderSize || std::memcmp(data, "BSDIFF40", 8) != 0) return false;
  const int64_t controlLength = ReadSignMagnitude(data + 8);
  const int64_t differenceLength = ReadSignMagnitude(data + 16);
  const int64_t newSize = ReadSignMagnitude(data + 24);
  if (controlLength < 0 || differenceLength < 0 || newSize != static_cast<int64_t>(N)) return false;
  // Neither length is negative or above 2^31 - 1, so the 64-bit sum cannot overflow. Past this
  // check the three block pointers stay within the data and extraLength is at least 0.
  if (controlLength + differenceLength > static_cast<int64_t>(L) - kBsdiffHeaderSize) return false;
  const uint8_t* control = data + kBsdiffHeaderSize;
  const uint8_t* difference = control + controlLength;
  const uint8_t* extra = difference + differenceLength;
  const int64_t extraLength = static_cast<int64_t>(L) - kBsdiffHeaderSize - controlLength - differenceLength;

  int64_t newPos = 0, oldPos = 0;
  int64_t controlPos = 0, differencePos = 0, extraPos = 0;
  while (newPos < N) {
    if (controlLength - controlPos < 12) return false;
    const int64_t x = ReadSignMagnitude(control + controlPos);
    const int64_t y = ReadSignMagnitude(control + controlPos + 4);
    const int64_t z = ReadSignMagnitude(control + controlPos + 8);
    controlPos += 12;
    // Negative copy lengths would copy backwards or huge counts.
    if (x < 0 || y < 0) return false;
    if (x > N - newPos || x > differenceLength - differencePos) return false;
    std::memcpy(newBytes + newPos, difference + differencePos, static_cast<size_t>(x));
    // Only the part of the run whose old position lies inside the old data gets an old byte.
    const int64_t from = std::max<int64_t>(0, -oldPos);
    // With 4 old bytes, oldPos -2 and x 4, k runs from 2 to 3 and reads old bytes 0 and 1. A run
    // wholly outside gives from >= to, so the loop does nothing.
    const int64_t to = std::min<int64_t>(x, static_cast<int64_t>(O) - oldPos);
    for (int64_t k = from; k < to; ++k)
      newBytes[newPos + k] = static_cast<uint8_t>(newBytes[newPos + k] + oldBytes[oldPos + k]);
    newPos += x;
    differencePos += x;
    if (y > N - newPos || y > extraLength - extraPos) return false;
    std::memcpy(newBytes + newPos, extra + extraPos, static_cast<size_t>(y));
    extraPos += y;
    newPos += y;
    // The old position advances by x even where no old byte was read, and y does not move it: 0 +
    // 4 - 6 gives -2.
    oldPos += x + z;
  }
  return controlPos == controlLength && differencePos == differenceLength && extraPos == extraLength;
}

void FreeWithMemoryChain::operator()(uint8_t* block) const { Halvorn::Memory::Free(block); }

bool UnpackBsd0(const uint8_t* data, uint32_t length, bool legacy, UnpackedBuffer* out, uint32_t* outLength) {
  if (length < 4) return false;
  uint32_t size = ReadLe32(data);
  if (legacy) {
    if (size < kLegacyUnpackedSizeBias) return false;
    size -= kLegacyUnpackedSizeBias;
  }
  // Each input byte yields at most 128 bytes: a larger size cannot be filled.
  if (static_cast<uint64_t>(size) > static_cast<uint64_t>(length - 4) * 128) return false;
  void* block = nullptr;
  // A size of 0 still allocates one byte, so success comes with a non-null block.
  if (!Halvorn::Memory::AllocateTagged(&block, size ? size : 1, "Halvorn::Patch::BSD0") || !block) return false;
  UnpackedBuffer buffer(static_cast<uint8_t*>(block));
  uint8_t* o = buffer.get();
  uint32_t produced = 0, p = 4;
  while (p < length && produced < size) {
    const uint8_t c = data[p++];
    uint32_t run = std::min<uint32_t>((c & 0x7Fu) + 1, size - produced);
    if (c & 0x80) {
      // A literal run cut short by the input's end is caught by the size check after the loop.
      run = std::min(run, length - p);
      std::memcpy(o + produced, data + p, run);
      p += run;
    } else {
      std::memset(o + produced, 0, run);
    }
    produced += run;
  }
  // Input left over once the size is reached is accepted.
  if (produced != size) return false;
  *out = std::move(buffer);
  *outLength = size;
  return true;
}

}  // namespace Halvorn::Patch
