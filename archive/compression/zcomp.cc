#include "archive/compression/zcomp.h"

#include <cstring>

#include "archive/buffer/inline_buffer.h"
#include "archive/common/archive_error.h"
#include "archive/common/byte_ranges.h"
#include "archive/compression/explode.h"
#include "archive/compression/zero_run.h"
#include "archive/compression/zlib_stage.h"

namespace System_ZComp {
namespace {

using Zendra::RangesOverlap;
using Zendra::SetArchiveError;

bool IsListedType(uint8_t type) {
  switch (type) {
    case TYPE_ZLIB:
    case TYPE_IMPLODE:
    case TYPE_RESERVED_10:
    case TYPE_LZMA:
    case TYPE_ZERO_RUN:
    case TYPE_ZERO_RUN_ZLIB:
    case TYPE_RESERVED_30:
      return true;
    default:
      return false;
  }
}

bool IsChain(uint8_t type) { return type == TYPE_ZERO_RUN_ZLIB || type == TYPE_RESERVED_30; }

// One method stage: in -> out with a capacity of inLength - 1; the output must stay below that.
// Methods that cannot run (implode is decode-only, 0x10 does not exist) report no gain.
bool RunStage(uint8_t method, uint8_t level, uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength) {
  if (inLength < 2) return false;
  uint32_t produced = inLength - 1;
  bool ok = false;
  if (method == TYPE_ZLIB)
    ok = DeflateStage(out, &produced, in, inLength, level);
  else if (method == TYPE_ZERO_RUN)
    ok = ZeroRunEncode(out, &produced, in, inLength);
  if (!ok || produced >= inLength - 1) return false;
  *outLength = produced;
  return true;
}

bool NeedsChecksum(uint8_t type) { return !(type == TYPE_ZLIB || type == TYPE_RESERVED_10 || type == TYPE_LZMA); }

bool RunDecoder(uint8_t type, uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength) {
  if (type == TYPE_ZLIB) return InflateStage(out, outLength, in, inLength);
  if (type == TYPE_ZERO_RUN) return ZeroRunDecode(out, outLength, in, inLength);
  return ExplodeDecompress(out, outLength, in, inLength);
}

}  // namespace

bool Compress(void* destination, uint32_t* destinationLength, uint8_t* needsChecksum, const void* source,
              uint32_t sourceLength, int entryCount, const uint16_t* list) {
  uint8_t* dst = static_cast<uint8_t*>(destination);
  const uint8_t* src = static_cast<const uint8_t*>(source);
  const uint32_t capacity = *destinationLength;
  if (capacity < sourceLength) {
    SetArchiveError(Zendra::ERROR_INVALID_PARAMETER, "%s - size error %u %u", "System_ZComp::Compress", capacity,
                    sourceLength);
    return false;
  }
  if (entryCount < 0 || !list) entryCount = 0;
  bool chain = false;
  for (int i = 0; i < entryCount; ++i) {
    const uint8_t type = static_cast<uint8_t>(list[i]);
    if (type == TYPE_LZMA) {
      SetArchiveError(18, "System_ZComp::Compress - Lzma compression isn't enabled");
      return false;
    }
    if (!IsListedType(type)) {
      SetArchiveError(type, "System_ZComp::Compress - Unrecognized Compression Type");
      return false;
    }
    chain = chain || IsChain(type);
  }

  // Attempt slots: the destination (unless it overlaps the source) and scratch areas of the
  // source's length, two of them in all when the best so far must be kept while trying the
  // next entry; one more scratch area holds a chain's intermediate result.
  const bool overlap = RangesOverlap(src, sourceLength, dst, capacity);
  const uint32_t attemptAreas = overlap ? (entryCount > 1 ? 2 : 1) : (entryCount > 1 ? 1 : 0);
  const uint32_t scratchAreas = attemptAreas + (chain ? 1 : 0);
  Halvorn::InlineBuffer<16384> scratch;
  // Without scratch space the source is stored, which is always a valid block.
  const bool tryMethods = entryCount > 0 && sourceLength >= 2 &&
                          static_cast<uint64_t>(scratchAreas) * sourceLength <= 0xFFFFFFFFu &&
                          scratch.Resize(scratchAreas * sourceLength);
  uint8_t* slot[2] = {nullptr, nullptr};
  int slots = 0;
  uint8_t* intermediate = nullptr;
  if (tryMethods) {
    if (!overlap) slot[slots++] = dst;
    for (uint32_t k = 0; k < attemptAreas; ++k) slot[slots++] = scratch.Data() + k * sourceLength;
    if (chain) intermediate = scratch.Data() + attemptAreas * sourceLength;
  }

  int best = -1;  // the slot holding the best block; -1: the source, stored
  uint32_t bestLength = sourceLength;
  uint8_t bestType = 0;
  for (int i = 0; tryMethods && i < entryCount; ++i) {
    const uint8_t type = static_cast<uint8_t>(list[i]);
    const uint8_t level = static_cast<uint8_t>(list[i] >> 8);
    const int target = best == 0 ? 1 : 0;
    if (target >= slots) break;
    uint8_t* attempt = slot[target];
    uint32_t payload = 0;
    bool ok;
    if (IsChain(type)) {
      uint32_t middle = 0;
      const uint8_t second = type == TYPE_ZERO_RUN_ZLIB ? TYPE_ZLIB : TYPE_RESERVED_10;
      ok = RunStage(TYPE_ZERO_RUN, level, intermediate, &middle, src, sourceLength) &&
           RunStage(second, level, attempt + 1, &payload, intermediate, middle);
    } else {
      ok = RunStage(type, level, attempt + 1, &payload, src, sourceLength);
    }
    // Payload below the best block's length: at least two bytes saved over stored data, and
    // an equal payload of a later entry wins.
    if (!ok || payload >= bestLength) continue;
    attempt[0] = type;
    best = target;
    bestLength = payload + 1;
    bestType = type;
  }

  if (best < 0) {
    if (dst != src && sourceLength > 0) std::memmove(dst, src, sourceLength);
    *destinationLength = sourceLength;
    *needsChecksum = 1;
    return true;
  }
  if (slot[best] != dst) std::memcpy(dst, slot[best], bestLength);
  *destinationLength = bestLength;
  *needsChecksum = NeedsChecksum(bestType) ? 1 : 0;
  return true;
}

bool Decompress(void* destination, uint32_t* destinationLength, const void* source, uint32_t sourceLength) {
  uint8_t* dst = static_cast<uint8_t*>(destination);
  const uint8_t* src = static_cast<const uint8_t*>(source);
  const uint32_t capacity = *destinationLength;
  if (sourceLength == 0 || sourceLength > capacity) {
    // The third number stands for the caller's length argument; 0 here.
    SetArchiveError(Zendra::ERROR_INVALID_PARAMETER, "%s - size error %u %u %u", "System_ZComp::Decompress", capacity,
                    sourceLength, 0u);
    return false;
  }
  if (sourceLength == capacity) {
    if (dst != src) std::memmove(dst, src, sourceLength);
    return true;
  }
  const uint8_t type = src[0];
  uint8_t first = type, second = 0;
  switch (type) {
    case TYPE_IMPLODE:
    case TYPE_ZERO_RUN:
    case TYPE_ZLIB:
      break;
    case TYPE_ZERO_RUN_ZLIB:
      first = TYPE_ZLIB;
      second = TYPE_ZERO_RUN;
      break;
    default:
      SetArchiveError(type, "System_ZComp::Decompress - Unrecognized Compression Type");
      return false;
  }
  const uint8_t* payload = src + 1;
  const uint32_t payloadLength = sourceLength - 1;
  if (!second && !RangesOverlap(src, sourceLength, dst, capacity)) {
    uint32_t produced = capacity;
    if (!RunDecoder(first, dst, &produced, payload, payloadLength)) return false;
    *destinationLength = produced;
    return true;
  }
  // The first decoder writes scratch space; a second one reads it and writes the destination,
  // whose overlap with the source no longer matters then.
  Halvorn::InlineBuffer<16384> scratch;
  if (!scratch.Resize(capacity)) return false;
  uint32_t middle = capacity;
  if (!RunDecoder(first, scratch.Data(), &middle, payload, payloadLength)) return false;
  if (!second) {
    std::memcpy(dst, scratch.Data(), middle);
    *destinationLength = middle;
    return true;
  }
  uint32_t produced = capacity;
  if (!RunDecoder(second, dst, &produced, scratch.Data(), middle)) return false;
  *destinationLength = produced;
  return true;
}

}  // namespace System_ZComp
