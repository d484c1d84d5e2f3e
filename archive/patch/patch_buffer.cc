/*
 * Gives bounds-checked access to a patch blob and walks the chunk headers in it. A PatchBuffer
 * holds an available prefix of the blob, which Require extends from a stream; PatchMemory reads a
 * plain block. FindChunkIn sees both through PatchSource, with BufferSource calling Require before
 * it copies from a buffer.
 */
#include "archive/patch/patch_buffer.h"

#include <cstring>

#include "base/memory/memory.h"

namespace Halvorn::Patch {

// The cast is never used to write: with all bytes available, Require returns before it reaches the
// stream.
PatchBuffer::PatchBuffer(const uint8_t* data, uint32_t length)
    : m_available(length), m_data(const_cast<uint8_t*>(data)), m_total(length), m_owned(false), m_stream(nullptr) {
  m_stream = &m_nullStream;
}

PatchBuffer::PatchBuffer(uint8_t* data, uint32_t available, uint32_t total, bool owned, IStream* stream)
    : m_available(available < total ? available : total),
      m_data(data),
      m_total(total),
      m_owned(owned),
      m_stream(stream) {
  if (!m_stream) m_stream = &m_nullStream;
}

PatchBuffer::~PatchBuffer() {
  if (m_owned) Halvorn::Memory::Free(m_data);
}

bool PatchBuffer::Require(uint64_t offset, uint64_t count) {
  // Compared by subtraction because offset + count can wrap: ~0 and 2 would add up to 1.
  if (offset > m_total || count > m_total - offset) return false;
  const uint64_t end = offset + count;
  if (end <= m_available) return true;
  // Reads from the end of the prefix, not from offset, so no gap is left: with 10 bytes available,
  // Require(20, 30) reads 40 bytes at 10. A failed read leaves m_available as it was.
  if (!m_stream->Read(m_available, m_data + m_available, static_cast<uint32_t>(end - m_available))) return false;
  m_available = static_cast<uint32_t>(end);
  return true;
}

bool PatchMemory::ReadAt(uint64_t offset, void* destination, uint32_t count) {
  if (offset > m_length || count > m_length - offset) return false;
  std::memcpy(destination, m_data + offset, count);
  return true;
}

namespace {

// The chunk searches over a patch buffer read its bytes through Require.
class BufferSource : public PatchSource {
 public:
  explicit BufferSource(PatchBuffer& buffer) : m_buffer(buffer) {}
  bool ReadAt(uint64_t offset, void* destination, uint32_t count) override {
    if (!m_buffer.Require(offset, count)) return false;
    std::memcpy(destination, m_buffer.Data() + offset, count);
    return true;
  }

 private:
  PatchBuffer& m_buffer;
};

}  // namespace

bool FindChunkIn(PatchSource& source, uint32_t tag, uint64_t start, uint64_t* offset, ChunkHeader* header) {
  uint64_t at = start;
  while (at <= 0xFFFFFFFFull) {
    uint8_t bytes[kChunkHeaderSize];
    if (!source.ReadAt(at, bytes, kChunkHeaderSize)) return false;
    const ChunkHeader found{ReadLe32(bytes), ReadLe32(bytes + 4)};
    // The tag is compared before the size is looked at, so a found chunk can have any size and the
    // caller must check it.
    if (found.tag == tag) {
      if (offset) *offset = at;
      if (header) *header = found;
      return true;
    }
    if (found.tag == TAG_PTCH) {
      at += kPatchChunkSize;
    } else {
      // A size below the header's own would not move past it (0 would never move at all).
      if (found.size < kChunkHeaderSize) return false;
      at += found.size;
    }
  }
  return false;
}

bool FindChunk(PatchBuffer& buffer, uint32_t tag, uint64_t start, uint64_t* offset, ChunkHeader* header) {
  BufferSource source(buffer);
  return FindChunkIn(source, tag, start, offset, header);
}

bool FindMd5Chunk(PatchSource& source, uint64_t start, uint64_t* offset, ChunkHeader* header) {
  return FindChunkIn(source, TAG_MD5, start, offset, header);
}

bool FindPatchChunk(PatchSource& source, uint64_t start, uint64_t* offset, ChunkHeader* header) {
  return FindChunkIn(source, TAG_PTCH, start, offset, header);
}

}  // namespace Halvorn::Patch
