// The patch blob as the patch objects see it, and the chunk searches of chunked patches.
//
// A chunked patch is a sequence of chunks, each starting with an 8-byte header: a tag (four
// letters in file order, read as a little-endian 32-bit value) and the chunk's size including
// the header. The "PTCH" chunk is always 16 bytes long whatever its size field says.
#pragma once

#include <cstdint>

#include "archive/common/little_endian.h"

namespace Halvorn::Patch {

constexpr uint32_t MakeTag(const char (&letters)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(letters[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(letters[3])) << 24;
}

inline constexpr uint32_t TAG_PTCH = MakeTag("PTCH");
inline constexpr uint32_t TAG_MD5 = MakeTag("MD5_");
inline constexpr uint32_t TAG_XFRM = MakeTag("XFRM");
// Transform types.
inline constexpr uint32_t TAG_COPY = MakeTag("COPY");
inline constexpr uint32_t TAG_BSDP = MakeTag("BSDP");
inline constexpr uint32_t TAG_BSD0 = MakeTag("BSD0");
inline constexpr uint32_t TAG_COUP = MakeTag("COUP");
inline constexpr uint32_t TAG_CPOG = MakeTag("CPOG");

inline constexpr uint32_t kChunkHeaderSize = 8;
inline constexpr uint32_t kPatchChunkSize = 16;       // "PTCH": header, size field unread, source and target size
inline constexpr uint32_t kMd5ChunkSize = 40;         // "MD5_": header, source and result digests
inline constexpr uint32_t kTransformHeaderSize = 12;  // "XFRM": header and the transform type

using ::Zendra::ReadLe32;

// Where missing bytes of a patch blob come from.
class IStream {
 public:
  virtual ~IStream() = default;
  // Answered 0 by every stream here; nothing calls it.
  virtual int Reserved() { return 0; }
  virtual bool Read(uint64_t at, void* destination, uint32_t count) = 0;
};

// The stream of a blob that is wholly in memory: every read fails.
class NullStream : public IStream {
 public:
  bool Read(uint64_t, void*, uint32_t) override { return false; }
};

class PatchBuffer {
 public:
  // A blob wholly in memory, not owned; nothing is ever read from a stream.
  PatchBuffer(const uint8_t* data, uint32_t length);
  // A blob of `total` bytes of which the first `available` are at data, which has room for all
  // of them; the rest is read from the stream on demand. `owned`: data is a block of the base
  // allocator that the buffer frees.
  PatchBuffer(uint8_t* data, uint32_t available, uint32_t total, bool owned, IStream* stream);
  ~PatchBuffer();
  PatchBuffer(const PatchBuffer&) = delete;
  PatchBuffer& operator=(const PatchBuffer&) = delete;

  // Makes the bytes up to offset + count available, reading the missing tail from the stream;
  // false when that passes the blob's end or the stream fails.
  bool Require(uint64_t offset, uint64_t count);

  const uint8_t* Data() const { return m_data; }
  uint32_t Available() const { return m_available; }
  uint32_t Length() const { return m_total; }

 private:
  uint32_t m_available;
  uint8_t* m_data;
  uint32_t m_total;
  bool m_owned;
  IStream* m_stream;
  NullStream m_nullStream;
};

// Patch data that the chunk searches read at offsets: a blob in memory (PatchMemory) or a
// member read through the layers below the delta layer.
class PatchSource {
 public:
  virtual ~PatchSource() = default;
  // False unless all count bytes at offset were read.
  virtual bool ReadAt(uint64_t offset, void* destination, uint32_t count) = 0;
};

class PatchMemory : public PatchSource {
 public:
  PatchMemory(const void* data, uint64_t length) : m_data(static_cast<const uint8_t*>(data)), m_length(length) {}
  bool ReadAt(uint64_t offset, void* destination, uint32_t count) override;

 private:
  const uint8_t* m_data;
  uint64_t m_length;
};

struct ChunkHeader {
  uint32_t tag = 0;
  uint32_t size = 0;
};

// From `start`, reads a chunk header at each step: the tag ends the search with its offset; a
// "PTCH" chunk advances by 16, any other by its size field. Fails when fewer than 8 bytes
// remain, on a size below 8 (a size of 0 included) and when the offset would leave the 32-bit
// range.
bool FindChunkIn(PatchSource& source, uint32_t tag, uint64_t start, uint64_t* offset, ChunkHeader* header);
bool FindChunk(PatchBuffer& buffer, uint32_t tag, uint64_t start, uint64_t* offset, ChunkHeader* header);
bool FindMd5Chunk(PatchSource& source, uint64_t start, uint64_t* offset, ChunkHeader* header);
bool FindPatchChunk(PatchSource& source, uint64_t start, uint64_t* offset, ChunkHeader* header);

}  // namespace Halvorn::Patch
