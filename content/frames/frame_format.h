// Layout of encoded-data frames and the flags of the decoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/core/byte_order.h"

namespace quarn {

// Decode flags.
constexpr uint32_t DECODE_LAST = 1;     // the input given is the last of the object
constexpr uint32_t DECODE_VERIFY = 2;   // the caller needs verified output
constexpr uint32_t DECODE_ALIGNED = 4;  // the caller stops only at a block boundary
// Seek flags (with DECODE_VERIFY).
constexpr uint32_t SEEK_RESTART = 8;   // start again from input offset 0 (output offset 0 only)
constexpr uint32_t SEEK_FORCE = 0x10;  // reposition even when already at the offset

constexpr char kFrameMagic[4] = {'Q', 'F', 'R', 'M'};
constexpr uint8_t kTableFormat = 0x0F;
constexpr size_t kFramePrefixSize = 8;   // magic and header size
constexpr size_t kTablePrefixSize = 12;  // ... then table format and block count
constexpr size_t kTableEntrySize = 24;   // raw size, logical size, MD5
constexpr uint64_t kMaxFrameHeaderSize = 64u << 20;
// Frames inside blocks inside frames: more levels than any encoder writes are refused.
constexpr unsigned kMaxNesting = 8;

enum BlockMode : uint8_t {
  MODE_PLAIN = 'N',
  MODE_ZLIB = 'Z',
  MODE_LZ4 = '4',
  MODE_ENCRYPTED = 'E',
  MODE_FRAME = 'F',
};

}  // namespace quarn
