// The data phase of a frame: its block table and the sub-decoders of its blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "content/core/result.h"
#include "content/util/freelist.h"

namespace quarn {

class Decoder;
class IKeyService;

class FrameReader {
 public:
  struct Block {
    uint64_t rawSize;
    uint64_t logicalSize;
    uint64_t inBase;  // running sums of the blocks before it
    uint64_t outBase;
    uint8_t md5[16];
    Decoder* decoder;  // made on first use
  };

  // A frame without a block table: a single block that is the rest of the object.
  FrameReader(IKeyService* keyService, uint32_t flags, unsigned depth);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads count table entries (raw size, logical size, MD5) at table.
  void SetTable(const uint8_t* table, size_t count);
  bool hasTable() const { return m_hasTable; }
  uint64_t totalRaw() const { return m_totalRaw; }
  uint64_t totalLogical() const { return m_totalLogical; }
  const std::vector<Block>& blocks() const { return m_blocks; }

  // Offsets count from the first byte after the frame header.
  Result Decode(const uint8_t* in, size_t inSize, size_t* consumed, uint8_t* out, size_t outSize, size_t* produced,
                uint32_t flags);
  Result Seek(uint64_t outputOffset, uint32_t flags, uint64_t* inputOffset);
  // After some block (or at 0), both offsets on the running sums.
  bool OnBlockBoundary() const;

  // Instances come from a pool of their own.
  QUARN_POOLED_CLASS(FrameReader);

 private:
  size_t FindCurrent();
  Result PrepareBlock(size_t index, Decoder** decoder);

  std::vector<Block> m_blocks;
  bool m_hasTable = false;
  uint64_t m_totalRaw = 0;
  uint64_t m_totalLogical = 0;
  uint64_t m_inOffset = 0;
  uint64_t m_outOffset = 0;
  size_t m_current = 0;
  IKeyService* m_keyService;
  uint32_t m_flags;
  unsigned m_depth;
};

}  // namespace quarn
