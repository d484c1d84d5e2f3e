#include "archive/compression/zlib_stage.h"

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <new>

#include "base/memory/memory.h"

namespace System_ZComp {
namespace {

struct Arena {
  uint32_t used = 0;
  uint64_t misses = 0;
  alignas(16) uint8_t bytes[kZlibArenaSize];
};

// Made on a thread's first zlib call and freed when the thread ends. (A C++ thread-local
// rather than the base library's slots: those destroy values only for threads they can see
// end, and at most 16 at a time for threads they did not start.)
Arena* ThreadArena() {
  thread_local std::unique_ptr<Arena> arena(new (std::nothrow) Arena);
  return arena.get();
}

// The calling thread's arena, emptied; null when none can be had (zlib then uses the heap).
Arena* ResetArena() {
  Arena* arena = ThreadArena();
  if (arena) arena->used = 0;
  return arena;
}

voidpf ArenaAlloc(voidpf opaque, uInt items, uInt size) {
  // Sizes are kept to multiples of 16 so that zlib's structures stay aligned.
  const uint64_t bytes = (static_cast<uint64_t>(items) * size + 15) & ~uint64_t{15};
  Arena* arena = static_cast<Arena*>(opaque);
  if (arena && bytes <= kZlibArenaSize - arena->used) {
    void* p = arena->bytes + arena->used;
    arena->used += static_cast<uint32_t>(bytes);
    return p;
  }
  if (arena) ++arena->misses;
  void* block = nullptr;
  Halvorn::Memory::AllocateTagged(&block, bytes, "System_ZComp::zlib");
  return block;
}

void ArenaFree(voidpf opaque, voidpf address) {
  Arena* arena = static_cast<Arena*>(opaque);
  const uint8_t* p = static_cast<const uint8_t*>(address);
  if (arena && p >= arena->bytes && p < arena->bytes + kZlibArenaSize) return;
  Halvorn::Memory::Free(address);
}

int LevelFor(uint8_t level) {
  if (level == 1) return 9;
  if (level == 2) return 1;
  return Z_DEFAULT_COMPRESSION;
}

}  // namespace

int WindowBitsFor(uint32_t inLength) {
  int bits = 8;
  while (bits < 15 && inLength > (1u << bits)) ++bits;
  return bits;
}

namespace {

// One zlib call over the whole block with the arena as zlib's memory: init, one step with the
// finish flag (which must end the stream), end. True with the stream's output length.
template <typename Init, typename Step, typename End>
bool RunOnce(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength, Init init, Step step, End end) {
  z_stream stream{};
  stream.zalloc = ArenaAlloc;
  stream.zfree = ArenaFree;
  stream.opaque = ResetArena();
  stream.next_in = const_cast<Bytef*>(in);
  stream.avail_in = inLength;
  stream.next_out = out;
  stream.avail_out = *outLength;
  if (init(&stream) != Z_OK) return false;
  const int result = step(&stream, Z_FINISH);
  const uLong produced = stream.total_out;
  end(&stream);
  if (result != Z_STREAM_END) return false;
  *outLength = static_cast<uint32_t>(produced);
  return true;
}

}  // namespace

bool DeflateStage(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength, uint8_t level) {
  auto init = [&](z_stream* s) {
    return deflateInit2(s, LevelFor(level), Z_DEFLATED, WindowBitsFor(inLength), 8, Z_DEFAULT_STRATEGY);
  };
  return RunOnce(out, outLength, in, inLength, init, deflate, deflateEnd);
}

bool InflateStage(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength) {
  auto init = [](z_stream* s) { return inflateInit(s); };
  return RunOnce(out, outLength, in, inLength, init, inflate, inflateEnd);
}

uint64_t ArenaMisses() {
  Arena* arena = ThreadArena();
  return arena ? arena->misses : 0;
}

}  // namespace System_ZComp
