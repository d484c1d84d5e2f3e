#include "content/frames/lz4_block.h"

#include <cstring>

namespace quarn {

namespace {

// The format's end rules: the last 5 bytes of a block are literals, and the last match starts
// at least 12 bytes before the end.
constexpr size_t kLastLiterals = 5;
constexpr size_t kMatchLimit = 12;
// Copies in whole chunks may write up to this many bytes past the end of a sequence; the fast
// paths are taken only where the output has that much room left.
constexpr size_t kCopySlack = 16;

inline void Copy16(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 16); }
inline void Copy8(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 8); }

// Reads the continuation bytes of a length; false when the input ends first. A length beyond
// limit stops the reading (it cannot fit in any case).
inline bool ReadLength(const uint8_t*& ip, const uint8_t* iend, size_t& length, size_t limit) {
  unsigned b;
  do {
    if (ip >= iend) return false;
    b = *ip++;
    length += b;
  } while (b == 255 && length <= limit);
  return true;
}

// Copies a match of length bytes from offset bytes back, where source and destination may
// overlap (the match repeats its own output). wide: the output has kCopySlack bytes of room
// past op + length.
inline void CopyMatch(uint8_t* op, size_t offset, size_t length, bool wide) {
  const uint8_t* match = op - offset;
  uint8_t* const end = op + length;
  if (!wide) {
    if (offset >= length) {
      std::memcpy(op, match, length);
    } else {
      while (op < end) *op++ = *match++;
    }
    return;
  }
  if (offset >= 16) {
    do {
      Copy16(op, match);
      op += 16;
      match += 16;
    } while (op < end);
  } else if (offset >= 8) {
    do {
      Copy8(op, match);
      op += 8;
      match += 8;
    } while (op < end);
  } else {
    // A short period: the first 8 bytes one by one, then 8-byte chunks from a whole number of
    // periods back, at least 8 bytes, where the pattern already stands.
    for (int i = 0; i < 8; ++i) op[i] = match[i];
    static constexpr uint8_t kStep[8] = {0, 8, 8, 9, 8, 10, 12, 14};
    match = op + 8 - kStep[offset];
    op += 8;
    while (op < end) {
      Copy8(op, match);
      op += 8;
      match += 8;
    }
  }
}

}  // namespace

Lz4BlockResult Lz4DecodeBlock(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t target, const uint8_t* dict,
                              size_t dictSize) {
  if (target == 0) return {LZ4_BLOCK_OVERRUN, 0};
  const uint8_t* ip = src;
  const uint8_t* const iend = src + srcSize;
  uint8_t* op = dst;
  uint8_t* const oend = dst + target;
  for (;;) {
    if (ip >= iend) return {LZ4_BLOCK_TRUNCATED, 0};
    const unsigned token = *ip++;
    size_t literals = token >> 4;
    size_t offset;
    if (literals != 15 && iend - ip >= 18 && oend - op >= 48) {
      // Far from both ends: the short literal run is one 16-byte copy, the offset is surely
      // there, and neither end rule can apply.
      Copy16(op, ip);
      ip += literals;
      op += literals;
      offset = ip[0] | static_cast<size_t>(ip[1]) << 8;
      ip += 2;
      if ((token & 15) != 15 && offset >= 8 && offset <= static_cast<size_t>(op - dst)) {
        // A short match within this block's output: 18 bytes in 8-byte steps, each reading
        // only bytes already in place.
        const uint8_t* match = op - offset;
        Copy8(op, match);
        Copy8(op + 8, match + 8);
        Copy8(op + 16, match + 16);
        op += (token & 15) + 4;
        continue;
      }
    } else {
      if (literals == 15 && !ReadLength(ip, iend, literals, target)) return {LZ4_BLOCK_TRUNCATED, 0};
      if (literals > static_cast<size_t>(oend - op)) return {LZ4_BLOCK_OVERRUN, 0};
      if (literals > static_cast<size_t>(iend - ip)) return {LZ4_BLOCK_TRUNCATED, 0};
      if (literals <= 16 && iend - ip >= 16 && oend - op >= 16) {
        Copy16(op, ip);
      } else {
        std::memcpy(op, ip, literals);
      }
      ip += literals;
      op += literals;
      // Only the last sequence, literals alone, reaches the end.
      if (op == oend) return {static_cast<long>(ip - src), static_cast<int>(target)};
      if (static_cast<size_t>(oend - op) < kMatchLimit) return {LZ4_BLOCK_BAD_END, 0};
      if (iend - ip < 2) return {LZ4_BLOCK_TRUNCATED, 0};
      offset = ip[0] | static_cast<size_t>(ip[1]) << 8;
      ip += 2;
    }

    if (offset == 0) return {LZ4_BLOCK_BAD_OFFSET, 0};
    size_t length = token & 15;
    if (length == 15 && !ReadLength(ip, iend, length, target)) return {LZ4_BLOCK_TRUNCATED, 0};
    length += 4;
    const size_t room = static_cast<size_t>(oend - op);
    if (length > room) return {LZ4_BLOCK_OVERRUN, 0};
    if (room - length < kLastLiterals) return {LZ4_BLOCK_BAD_END, 0};
    const bool wide = room - length >= kCopySlack;

    const size_t written = static_cast<size_t>(op - dst);
    if (offset > written) {
      // The match starts in the dictionary and may run on into this block's own start.
      const size_t back = offset - written;
      if (back > dictSize) return {LZ4_BLOCK_FAR_OFFSET, 0};
      const uint8_t* from = dict + dictSize - back;
      if (length <= back) {
        std::memcpy(op, from, length);
        op += length;
        continue;
      }
      std::memcpy(op, from, back);
      op += back;
      length -= back;
    }
    CopyMatch(op, offset, length, wide);
    op += length;
  }
}

}  // namespace quarn
