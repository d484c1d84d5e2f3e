/*
 * Rebuilds a new file by following the patch's control triplets (x, y, z): add x diff bytes to
 * base bytes, copy y extra bytes, then move the base position by z. BsPatch checks the header and
 * tells the output its final size, and only then opens one reader per section, each with its own
 * place in the same patch. Two positions drive the loop: outPos, which grows to newSize and never
 * passes it, and the signed basePos, which may lie outside the base. The content check comes last,
 * after the flush.
 */
#include "content/patch/bspatch.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "content/core/byte_order.h"
#include "net/base/diag_log.h"

namespace quarn {

namespace {
constexpr const char* kChannel = "ClientUpdate";
constexpr char kMagic[8] = {'Z', 'B', 'S', 'D', 'I', 'F', 'F', '1'};
}  // namespace

int64_t DecodeSignMagnitude(const uint8_t* p) {
  const uint64_t v = LoadLE64(p);
  // The magnitude is at most 2^63 - 1, so negating it cannot overflow. A 5 in the first byte and
  // 0x80 in the last give -5, and a lone sign bit gives 0.
  const int64_t magnitude = static_cast<int64_t>(v & ~(uint64_t{1} << 63));
  return (v >> 63) ? -magnitude : magnitude;
}

namespace {

struct PatchInfo {
  uint64_t controlSize = 0;
  uint64_t diffSize = 0;
  uint64_t extraSize = 0;
  uint64_t newSize = 0;
};

Result ReadInfo(PatchKeyedReader& patch, PatchInfo* info) {
  uint8_t header[BSPATCH_HEADER_SIZE];
  const QueryResult q = patch.Query(QUERY_READ | QUERY_SIZE, 0, sizeof header, header);
  if (q.result != E_SUCCESS) return q.result;
  if (q.transferred < sizeof header || std::memcmp(header, kMagic, sizeof kMagic) != 0) return E_DATA_ERROR;
  const int64_t control = DecodeSignMagnitude(header + 8), diff = DecodeSignMagnitude(header + 16),
                newSize = DecodeSignMagnitude(header + 24);
  // Sections must lie inside the patch: the extra section takes what the other two leave.
  const uint64_t sections = q.totalSize - BSPATCH_HEADER_SIZE;
  // With 100 bytes of sections and a control size of 60, a diff size of 40 passes and leaves an
  // empty extra section, while 41 is refused. The signs are tested before the casts, which would
  // turn -1 into a huge number.
  if (control < 0 || diff < 0 || newSize < 0 || static_cast<uint64_t>(control) > sections ||
      static_cast<uint64_t>(diff) > sections - static_cast<uint64_t>(control)) {
    return E_DATA_ERROR;
  }
  info->controlSize = static_cast<uint64_t>(control);
  info->diffSize = static_cast<uint64_t>(diff);
  info->extraSize = sections - info->controlSize - info->diffSize;
  info->newSize = static_cast<uint64_t>(newSize);
  return E_SUCCESS;
}

}  // namespace

Result BsPatch(PatchKeyedReader& base, PatchKeyedReader& patch, PatchOutputWriter& output, size_t chunkSize,
               size_t windowSize) {
  if (chunkSize == 0 || windowSize == 0 || chunkSize > BSPATCH_MAX_CHUNK_SIZE || windowSize > BSPATCH_MAX_CHUNK_SIZE) {
    return E_INVALID_ARGUMENT;
  }
  PatchInfo info;
  Result r = ReadInfo(patch, &info);
  if (r != E_SUCCESS) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "BsPatch: failed to read the patch info: %s", ResultName(r));
    return r;
  }
  const uint64_t newSize = info.newSize;
  r = output.Begin(newSize, chunkSize);
  if (r != E_SUCCESS) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "BsPatch: failed to allocate: %s, size %d", ResultName(r), newSize);
    return r;
  }
  // With control and diff sizes of 50 and 70, the three sections start at 32, 82 and 152.
  PatchSectionReader control(patch, BSPATCH_HEADER_SIZE, info.controlSize, chunkSize);
  PatchSectionReader diff(patch, BSPATCH_HEADER_SIZE + info.controlSize, info.diffSize, chunkSize);
  PatchSectionReader extra(patch, BSPATCH_HEADER_SIZE + info.controlSize + info.diffSize, info.extraSize, chunkSize);
  PatchBaseReader baseReader(base, windowSize);
  tzl::Buffer chunk(chunkSize);

  uint64_t outPos = 0;
  int64_t basePos = 0;
  // A triplet whose x and y are 0 writes nothing but still uses up 24 control bytes, so a patch
  // that makes no progress ends when its control section does. An empty new file reads no triplet
  // at all.
  while (outPos < newSize) {
    uint8_t triplet[24];
    r = control.Read(triplet, sizeof triplet);
    if (r != E_SUCCESS) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "BsPatch: failed to read a control data triplet: %s, offset %d, newSize %d",
              ResultName(r), outPos, newSize);
      return r;
    }
    const int64_t x = DecodeSignMagnitude(triplet), y = DecodeSignMagnitude(triplet + 8),
                  z = DecodeSignMagnitude(triplet + 16);
    // outPos is at most newSize, so the subtraction cannot wrap. The test comes before any byte of
    // this triplet is written.
    if (x < 0 || static_cast<uint64_t>(x) > newSize - outPos) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel,
              "BsPatch: failed to read a control data triplet: offset %d, diffBytes %d, newSize %d", outPos, x,
              newSize);
      return E_DATA_ERROR;
    }
    // Diff phase: base bytes plus diff bytes. Where the run lies outside the base (before its
    // start or past its end) the base byte counts as 0, so the diff byte is taken as it is; the
    // archive library's patch applier follows the same rule. Every step moves by at least one byte.
    for (uint64_t left = static_cast<uint64_t>(x); left > 0;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunkSize));
      const uint8_t* from = nullptr;
      size_t got = 0;
      if (basePos < 0) {
        // Ends the step at the start of the base: from basePos -2 with 4 bytes wanted it takes 2,
        // and the next step begins at base byte 0. The unsigned negation also holds for INT64_MIN,
        // which has no positive counterpart.
        want = static_cast<size_t>(std::min<uint64_t>(want, 0 - static_cast<uint64_t>(basePos)));
      } else {
        r = baseReader.Get(basePos, want, &from, &got);
        if (r != E_SUCCESS) {
          TZL_LOG(tzl::DIAG_ERROR, kChannel,
                  "BsPatch: failed to get the base data: %s, offset %d, readMax %d, chunkSize %d", ResultName(r),
                  basePos, want, got);
          return r;
        }
        // Get may hand out fewer bytes than wanted. The diff read below must then take the same
        // number, or base and diff would fall out of step.
        if (got > 0)
          want = got;
        else
          from = nullptr;  // past the end of the base
      }
      got = want;
      r = diff.Read(chunk.data(), got);
      if (r != E_SUCCESS) {
        TZL_LOG(tzl::DIAG_ERROR, kChannel, "BsPatch: failed to get the diff data: %s, offset %d, chunkSize %d",
                ResultName(r), outPos, got);
        return r;
      }
      uint8_t* d = chunk.data();
      if (from != nullptr)
        for (size_t i = 0; i < got; ++i) d[i] = static_cast<uint8_t>(d[i] + from[i]);
      r = output.Write(d, got);
      if (r != E_SUCCESS) {
        TZL_LOG(tzl::DIAG_ERROR, kChannel,
                "BsPatch: failed to write the patch-applied data: %s, offset %d, chunkSize %d", ResultName(r), outPos,
                got);
        return r;
      }
      // Stopping at INT64_MAX keeps the position beyond the base for the rest of the run; a
      // wrapped sum would be negative and would count as before its start.
      if (__builtin_add_overflow(basePos, static_cast<int64_t>(got), &basePos)) basePos = INT64_MAX;
      outPos += got;
      left -= got;
    }
    // Checked only now, so a bad y fails after the x diff bytes have been handed to the output.
    if (y < 0 || static_cast<uint64_t>(y) > newSize - outPos) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel,
              "BsPatch: found the abnormal size problem: %s, offset %d, newBytes %d, newSize %d",
              ResultName(E_DATA_ERROR), outPos, y, newSize);
      return E_DATA_ERROR;
    }
    // Extra phase: bytes copied as they are.
    for (uint64_t left = static_cast<uint64_t>(y); left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunkSize));
      r = extra.Read(chunk.data(), n);
      if (r != E_SUCCESS) {
        TZL_LOG(tzl::DIAG_ERROR, kChannel, "BsPatch: failed to read new data: %s, offset %d, newBytes %d, chunkSize %d",
                ResultName(r), outPos, y, n);
        return r;
      }
      r = output.Write(chunk.data(), n);
      if (r != E_SUCCESS) {
        TZL_LOG(tzl::DIAG_ERROR, kChannel, "BsPatch: failed to write new data: %s, offset %d, chunkSize %d",
                ResultName(r), outPos, n);
        return r;
      }
      outPos += n;
      left -= n;
    }
    // The seek counts from where the diff run ended, as extra bytes do not move basePos. It is
    // applied after the last triplet too, so an overflow there fails a patch whose bytes have all
    // been written.
    if (__builtin_add_overflow(basePos, z, &basePos)) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel,
              "BsPatch: found the abnormal size problem: %s, offset %d, newBytes %d, newSize %d",
              ResultName(E_DATA_ERROR), outPos, z, newSize);
      return E_DATA_ERROR;
    }
  }
  r = output.Flush();
  if (r != E_SUCCESS) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "BsPatch: failed to flush: %s", ResultName(r));
    return r;
  }
  uint8_t digest[16];
  if (!output.ContentMatches(digest)) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "BsPatch: the patched data does not match its content key: %s, MD5 %s",
            output.key(), Key(digest, 16));
    return E_DATA_ERROR;
  }
  return E_SUCCESS;
}

}  // namespace quarn
