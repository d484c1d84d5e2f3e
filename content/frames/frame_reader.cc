/*
 * Presents the blocks of a frame as one continuous stream, handing each block's share of input and
 * output to a Decoder of its own. m_inOffset and m_outOffset are the shared position: Decode
 * advances them by what the block decoder moved, Seek sets them, and FindCurrent derives the
 * current block from them. Before each step Decode seeks the block decoder to that position, which
 * also brings decoders left elsewhere by an earlier Seek back into line. A table, if there is one,
 * has to be set before decoding starts.
 */
#include "content/frames/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "content/frames/decoder.h"
#include "content/frames/frame_format.h"
#include "net/base/diag_log.h"

namespace quarn {

QUARN_POOLED_CLASS_IMPL(FrameReader, 32)

FrameReader::FrameReader(IKeyService* keyService, uint32_t flags, unsigned depth)
    : m_keyService(keyService), m_flags(flags), m_depth(depth) {
  // Without a table the one block is the rest of the object, of unknown size.
  m_blocks.push_back(Block{~uint64_t{0}, ~uint64_t{0}, 0, 0, {}, nullptr});
}

// The entries own their decoders through plain pointers, so they are given back here one by one.
FrameReader::~FrameReader() {
  for (Block& b : m_blocks) Decoder::Release(b.decoder);
}

// Call it before the first Decode or Seek: the old entries are dropped without releasing decoders,
// and the current offsets are not reset. The bases are 64-bit sums of 32-bit sizes; raw sizes 100
// and 50 give inBase 0 and 100 and a total of 150.
void FrameReader::SetTable(const uint8_t* table, size_t count) {
  m_blocks.clear();
  m_blocks.reserve(count);
  m_hasTable = true;
  m_totalRaw = 0;
  m_totalLogical = 0;
  for (size_t i = 0; i < count; ++i, table += kTableEntrySize) {
    Block b{LoadBE32(table), LoadBE32(table + 4), m_totalRaw, m_totalLogical, {}, nullptr};
    std::memcpy(b.md5, table + 8, 16);
    m_totalRaw += b.rawSize;
    m_totalLogical += b.logicalSize;
    m_blocks.push_back(b);
  }
}

size_t FrameReader::FindCurrent() {
  // With a first block of 100 raw and 400 logical bytes, offsets 100 and 300 still select that
  // block; the next one becomes current at 100 and 400. Blocks empty on both sides are stepped
  // over.
  if (!m_hasTable) return 0;
  // A block stays current until both its input and its output are complete: a decoder may
  // hold decoded bytes after it has taken all of its block's input.
  size_t i = m_inOffset >= m_blocks[m_current].inBase ? m_current : 0;
  while (i + 1 < m_blocks.size() && m_inOffset >= m_blocks[i].inBase + m_blocks[i].rawSize &&
         m_outOffset >= m_blocks[i].outBase + m_blocks[i].logicalSize) {
    ++i;
  }
  m_current = i;
  return i;
}

Result FrameReader::PrepareBlock(size_t index, Decoder** decoder) {
  Block& b = m_blocks[index];
  if (!b.decoder) {
    b.decoder = new Decoder(m_keyService, m_flags, false, m_depth + 1);
    b.decoder->SetBlockIndex(static_cast<uint32_t>(index));
    if (m_hasTable) {
      const Result r = b.decoder->SetEKey(b.md5, sizeof b.md5, b.rawSize, b.logicalSize);
      if (r != E_SUCCESS) return r;
    }
  }
  *decoder = b.decoder;
  return E_SUCCESS;
}

Result FrameReader::Decode(const uint8_t* in, size_t inSize, size_t* consumed, uint8_t* out, size_t outSize,
                           size_t* produced, uint32_t flags) {
  size_t used = 0;
  size_t made = 0;
  Result result = E_SUCCESS;
  for (;;) {
    // This also covers a table with no entries, where there is no block to index.
    if (m_hasTable && m_inOffset >= m_totalRaw && m_outOffset >= m_totalLogical) break;
    const size_t index = FindCurrent();
    Block& b = m_blocks[index];
    Decoder* sub = nullptr;
    Result r = PrepareBlock(index, &sub);
    if (r != E_SUCCESS) {
      result = r;
      break;
    }
    const uint64_t inInBlock = m_inOffset - b.inBase;
    const uint64_t outInBlock = m_outOffset - b.outBase;
    uint64_t subIn = 0;
    r = sub->Seek(outInBlock, inInBlock == 0 ? DECODE_VERIFY : 0, &subIn);
    if (r != E_SUCCESS && r != E_NOT_VERIFIED) {
      result = r;
      break;
    }
    // Input is fed from m_inOffset, so a decoder that expects any other position would read the
    // wrong bytes.
    if (subIn != inInBlock) {
      TZL_LOG(tzl::DIAG_ERROR, "Decoder", "block decoder out of step at input offset %d", m_inOffset);
      result = E_FAILURE;
      break;
    }
    const uint64_t inLeft = m_hasTable ? b.rawSize - inInBlock : ~uint64_t{0};
    const uint64_t outLeft = m_hasTable ? b.logicalSize - outInBlock : ~uint64_t{0};
    const size_t inAvail = static_cast<size_t>(std::min<uint64_t>(inSize - used, inLeft));
    const size_t outAvail = static_cast<size_t>(std::min<uint64_t>(outSize - made, outLeft));
    // The caller's DECODE_LAST speaks of the whole input, while a block decoder needs to know
    // about its own block. With 60 raw bytes left in the block, 200 bytes of input set the flag
    // and 50 do not. Without a table the caller's flag carries over.
    uint32_t f = flags & ~(DECODE_LAST | DECODE_ALIGNED);
    if (m_hasTable ? inAvail == inLeft : (flags & DECODE_LAST) && inAvail == inSize - used) f |= DECODE_LAST;
    size_t c = inAvail;
    size_t p = outAvail;
    // c and p go in as the limits and come back as the bytes actually taken and made.
    r = sub->Decode(in + used, &c, out ? out + made : nullptr, &p, f);
    used += c;
    made += p;
    m_inOffset += c;
    m_outOffset += p;
    if (r == E_MISSING_CRYPTKEY) {
      result = r;
      break;
    }
    // Decoding goes on, but the result is kept, so later blocks that succeed do not hide it from
    // the caller.
    if (r == E_NOT_VERIFIED) {
      result = r;
    } else if (r != E_SUCCESS) {
      result = r;
      break;
    }
    if (c != 0 || p != 0) continue;
    // The block moved neither way: find out whether it waits for the caller or is broken.
    const bool inRemains = inLeft != 0;
    const bool outRemains = outLeft != 0;
    // A side that is complete cannot be what the block waits for: with all its input taken, only
    // missing output room excuses the standstill. If the caller offered everything still needed,
    // the table and the data disagree.
    if (m_hasTable) {
      if (inRemains && inAvail == 0) break;
      if (outRemains && outAvail == 0) break;
    } else if (inAvail == 0 || outAvail == 0) {
      break;
    }
    if (inRemains && outRemains) {
      TZL_LOG(tzl::DIAG_ERROR, "Decoder", "block decoder stalled at input offset %d", m_inOffset);
    } else if (inRemains) {
      TZL_LOG(tzl::DIAG_ERROR, "Decoder", "short block at input offset %d", m_inOffset);
    } else {
      TZL_LOG(tzl::DIAG_ERROR, "Decoder", "long block at input offset %d", m_inOffset);
    }
    result = E_DATA_ERROR;
    break;
  }
  *consumed = used;
  *produced = made;
  return result;
}

Result FrameReader::Seek(uint64_t outputOffset, uint32_t flags, uint64_t* inputOffset) {
  size_t index = 0;
  if (m_hasTable) {
    if (outputOffset > m_totalLogical) {
      TZL_LOG(tzl::DIAG_ERROR, "DecoderFrame", "Invalid offset: %d>%d", outputOffset, m_totalLogical);
      return E_INVALID_ARGUMENT;
    }
    // The end belongs to no block, so no decoder is involved. An empty table returns here too, and
    // the search below therefore always finds a block.
    if (outputOffset == m_totalLogical) {
      m_inOffset = m_totalRaw;
      m_outOffset = outputOffset;
      *inputOffset = m_inOffset;
      return E_SUCCESS;
    }
    // The block whose logical range holds the target (empty blocks hold nothing).
    auto it = std::upper_bound(m_blocks.begin(), m_blocks.end(), outputOffset,
                               [](uint64_t v, const Block& b) { return v < b.outBase + b.logicalSize; });
    // For logical sizes 100, 0 and 50 the ends are 100, 100 and 150, so offset 100 selects index
    // 2.
    index = static_cast<size_t>(it - m_blocks.begin());
  }
  Decoder* sub = nullptr;
  Result r = PrepareBlock(index, &sub);
  if (r != E_SUCCESS) return r;
  const Block& b = m_blocks[index];
  uint64_t subIn = 0;
  r = sub->Seek(outputOffset - b.outBase, flags, &subIn);
  if (r != E_SUCCESS && r != E_NOT_VERIFIED) return r;
  // The position changes only once the block decoder has accepted the seek. The input offset
  // handed back is where the caller must continue feeding.
  m_current = index;
  m_inOffset = b.inBase + subIn;
  m_outOffset = outputOffset;
  *inputOffset = m_inOffset;
  return r;
}

// Finds the first block whose raw end is not before m_inOffset and requires both ends to match.
// After blocks of 100 raw and 400 logical bytes and of 50 and 200, offsets 150 and 600 are a
// boundary; 100 and 300 are not, as output is still due.
bool FrameReader::OnBlockBoundary() const {
  if (m_inOffset == 0 && m_outOffset == 0) return true;
  auto it = std::lower_bound(m_blocks.begin(), m_blocks.end(), m_inOffset,
                             [](const Block& b, uint64_t v) { return b.inBase + b.rawSize < v; });
  return it != m_blocks.end() && it->inBase + it->rawSize == m_inOffset && it->outBase + it->logicalSize == m_outOffset;
}

}  // namespace quarn
