/*
 * Turns the compressed bytes of one payload into plain bytes, with input and output cut into
 * whatever pieces the caller has at hand. Decode picks the zlib or the LZ4 path by m_mode; either
 * path sets up its state on first use and keeps it between calls. A stream may end only in a call
 * that carries DECODE_LAST and leaves no input over. ReleaseState then drops the state, and m_done
 * makes later calls return at once with nothing consumed or produced, until Restart clears it.
 */
#include "content/frames/decompressor.h"

#include <algorithm>
#include <cstring>

#include "content/frames/frame_format.h"
#include "content/frames/lz4_block.h"
#include "content/frames/window_allocator.h"
#include "net/base/diag_log.h"

namespace quarn {

namespace {
// One version byte, eight bytes of big-endian decoded size and one byte of block size shift: 1 + 8
// + 1.
constexpr size_t kLz4HeaderSize = 10;
constexpr size_t kScratchSize = 4096;
}  // namespace

QUARN_POOLED_CLASS_IMPL(Decompressor, 32)

// The LZ4 stream: its header, the compressed input gathered until a whole block is surely
// there, and two output buffers used in turn so that the previous block stays in place as the
// dictionary of the next.
struct Decompressor::Lz4State {
  uint8_t header[kLz4HeaderSize];
  size_t headerSize = 0;
  bool headerParsed = false;
  // The decoded size given by the header. produced counts bytes decoded so far, which can be ahead
  // of the bytes handed out by up to one block.
  uint64_t total = 0;
  uint64_t produced = 0;
  size_t blockSize = 0;
  size_t bound = 0;  // the largest compressed block
  // A single allocation for the input buffer followed by both output buffers; in and out only
  // point into it.
  std::unique_ptr<uint8_t[]> memory;
  // Input lies at in[inStart, inStart + inSize); the buffer holds two bounds, so the
  // unused rest of a block rarely has to move.
  uint8_t* in = nullptr;
  size_t inCapacity = 0;
  size_t inStart = 0;
  size_t inSize = 0;
  uint8_t* out[2] = {nullptr, nullptr};
  size_t outSize[2] = {0, 0};
  size_t delivered = 0;  // of out[current]
  int current = 0;
};

Decompressor::Decompressor(Mode mode) : m_mode(mode) {}

Decompressor::~Decompressor() { ReleaseState(); }

// Can run repeatedly: m_setUp keeps inflateEnd away from a stream that was never initialised or
// has already ended. m_done is left to the callers.
void Decompressor::ReleaseState() {
  if (m_setUp && m_mode == ZLIB) inflateEnd(&m_zlib);
  m_setUp = false;
  m_lz4.reset();
}

void Decompressor::Restart() {
  ReleaseState();
  m_done = false;
}

Result Decompressor::Decode(const uint8_t* in, size_t inSize, size_t* consumed, uint8_t* out, size_t outSize,
                            size_t* produced, uint32_t flags) {
  *consumed = 0;
  *produced = 0;
  if (m_done) return E_SUCCESS;
  return m_mode == ZLIB ? DecodeZlib(in, inSize, consumed, out, outSize, produced, flags)
                        : DecodeLz4(in, inSize, consumed, out, outSize, produced, flags);
}

Result Decompressor::DecodeZlib(const uint8_t* in, size_t inSize, size_t* consumed, uint8_t* out, size_t outSize,
                                size_t* produced, uint32_t flags) {
  if (!m_setUp) {
    m_zlib = z_stream{};
    m_zlib.zalloc = WindowAlloc;
    m_zlib.zfree = WindowFree;
    // 15 window bits admit zlib's largest window, 32 KB, and expect a zlib header. m_setUp follows
    // only on success, so a failed setup is tried again by the next call.
    if (inflateInit2(&m_zlib, 15) != Z_OK) return E_FAILURE;
    m_setUp = true;
  }
  m_zlib.next_in = const_cast<Bytef*>(in);
  m_zlib.avail_in = static_cast<uInt>(inSize);
  Result r = E_SUCCESS;
  if (out) {
    r = InflateStep(out, outSize, flags, produced);
  } else {
    // Skipping: inflate into scratch space until enough is discarded or nothing moves.
    // (at least one step: the stream's trailer needs no output room)
    uint8_t scratch[kScratchSize];
    // If each step fills its room, an outSize of 10000 is discarded as 4096, 4096 and 1808 bytes.
    do {
      const uInt inBefore = m_zlib.avail_in;
      size_t made = 0;
      r = InflateStep(scratch, std::min(outSize - *produced, kScratchSize), flags, &made);
      *produced += made;
      if (made == 0 && m_zlib.avail_in == inBefore) break;
    } while (*produced < outSize && r == E_SUCCESS && !m_done);
  }
  // A finished stream has used all of its input.
  *consumed = m_done ? inSize : inSize - m_zlib.avail_in;
  return r;
}

// One inflate call into out. At the end of the stream the input must be used up exactly at
// the payload's last byte.
Result Decompressor::InflateStep(uint8_t* out, size_t outSize, uint32_t flags, size_t* made) {
  m_zlib.next_out = out;
  m_zlib.avail_out = static_cast<uInt>(outSize);
  // With Z_FINISH inflate reports Z_BUF_ERROR instead of Z_OK when this call cannot reach the end
  // of the stream, so that code alone does not mean bad data.
  const int zr = inflate(&m_zlib, (flags & DECODE_LAST) ? Z_FINISH : Z_NO_FLUSH);
  *made = outSize - m_zlib.avail_out;
  if (zr == Z_STREAM_END) {
    if (!(flags & DECODE_LAST) || m_zlib.avail_in != 0) {
      TZL_LOG(tzl::DIAG_WARNING, "Decoder", "zlib stream ends before its block");
      return E_DATA_ERROR;
    }
    ReleaseState();
    m_done = true;
    return E_SUCCESS;
  }
  switch (zr) {
    case Z_OK:
      return E_SUCCESS;
    case Z_BUF_ERROR:
      // Running out of input or of output room is an ordinary pause, and the byte counts tell the
      // caller how far the call went.
      if (m_zlib.avail_in == 0 || m_zlib.avail_out == 0 || !(flags & DECODE_LAST)) return E_SUCCESS;
      return E_FAILURE;
    case Z_NEED_DICT:
    case Z_DATA_ERROR:
      TZL_LOG(tzl::DIAG_WARNING, "Decoder", "zlib data error: %s", m_zlib.msg ? m_zlib.msg : "");
      return E_DATA_ERROR;
    default:
      return E_FAILURE;
  }
}

Result Decompressor::DecodeLz4(const uint8_t* in, size_t inSize, size_t* consumed, uint8_t* out, size_t outSize,
                               size_t* produced, uint32_t flags) {
  if (!m_lz4) m_lz4 = std::make_unique<Lz4State>();
  Lz4State& s = *m_lz4;
  size_t inUsed = 0;
  size_t outMade = 0;
  Result r = E_SUCCESS;
  // Each pass first empties the current output buffer, then parses the header or decodes one more
  // block. That order matters: DecodeLz4Block switches buffers and resets delivered, so bytes not
  // yet handed out would be lost.
  for (;;) {
    if (s.headerParsed) {
      // Hand out what the current buffer still holds.
      const size_t n = std::min(s.outSize[s.current] - s.delivered, outSize - outMade);
      if (n != 0) {
        if (out) std::memcpy(out + outMade, s.out[s.current] + s.delivered, n);
        s.delivered += n;
        outMade += n;
      }
      // The caller's room is full; the rest stays in the buffer for the next call.
      if (s.delivered < s.outSize[s.current]) break;
      // A header with a total of 0 also ends here, before any block is decoded.
      if (s.produced == s.total) {
        if (s.inSize != 0 || inUsed < inSize || !(flags & DECODE_LAST)) {
          TZL_LOG(tzl::DIAG_ERROR, "LZ4", "LZ4 stream ends before its block (%d bytes left)",
                  static_cast<uint64_t>(s.inSize + (inSize - inUsed)));
          r = E_DATA_ERROR;
          break;
        }
        // This frees what s refers to, so the loop must be left without touching s again; the
        // results are in locals.
        ReleaseState();
        m_done = true;
        break;
      }
    }
    if (!s.headerParsed) {
      // The header may arrive in pieces: 4 bytes in one call and 6 in the next are joined in
      // s.header.
      const size_t take = std::min(kLz4HeaderSize - s.headerSize, inSize - inUsed);
      if (take != 0) std::memcpy(s.header + s.headerSize, in + inUsed, take);
      s.headerSize += take;
      inUsed += take;
      if (s.headerSize < kLz4HeaderSize) {
        if ((flags & DECODE_LAST) && inUsed == inSize) {
          TZL_LOG(tzl::DIAG_ERROR, "LZ4", "truncated LZ4 stream");
          r = E_DATA_ERROR;
        }
        break;
      }
      if (s.header[0] != 1) {
        TZL_LOG(tzl::DIAG_ERROR, "LZ4", "unsupported LZ4 stream version %d", static_cast<int>(s.header[0]));
        r = E_DATA_ERROR;
        break;
      }
      const unsigned shift = s.header[9];
      // The byte can be as large as 255, and shifting a 64-bit value by 64 or more is undefined,
      // so it is limited before use. The size check below then leaves shifts 10 to 16.
      if (shift >= 32) {
        TZL_LOG(tzl::DIAG_ERROR, "LZ4", "invalid LZ4 block size shift value %d", static_cast<int>(shift));
        r = E_DATA_ERROR;
        break;
      }
      const uint64_t blockSize = uint64_t{1} << shift;
      if (blockSize < 1024 || blockSize > 65536) {
        TZL_LOG(tzl::DIAG_ERROR, "LZ4", "invalid LZ4 block size %d", blockSize);
        r = E_DATA_ERROR;
        break;
      }
      s.total = LoadBE64(s.header + 1);
      s.blockSize = static_cast<size_t>(blockSize);
      // Room for a block that does not compress: one extra byte per 255 plus a fixed margin. A
      // block size of 1024 gives 1024 + 4 + 16 = 1044, an input buffer of 2088 and an allocation
      // of 2088 + 2048 = 4136 bytes.
      s.bound = s.blockSize + s.blockSize / 255 + 16;
      s.inCapacity = 2 * s.bound;
      s.memory.reset(new uint8_t[s.inCapacity + 2 * s.blockSize]);
      s.in = s.memory.get();
      s.out[0] = s.in + s.inCapacity;
      s.out[1] = s.out[0] + s.blockSize;
      s.headerParsed = true;
      continue;
    }
    // Buffered bytes come earlier in the stream than the caller's, so this shortcut, which saves a
    // copy, needs an empty buffer.
    if (s.inSize == 0 && (inSize - inUsed >= s.bound || (flags & DECODE_LAST))) {
      // A whole block surely lies in the caller's input: decode it from there.
      size_t used = 0;
      r = DecodeLz4Block(in + inUsed, inSize - inUsed, &used);
      inUsed += used;
      if (r != E_SUCCESS) break;
      continue;
    }
    // Gather input up to one bound beyond what is buffered.
    const size_t take = std::min(s.bound - std::min(s.bound, s.inSize), inSize - inUsed);
    // At most one bound is held after the top-up, so once the rest is moved to the front the new
    // bytes fit.
    if (s.inStart + s.inSize + take > s.inCapacity) {
      std::memmove(s.in, s.in + s.inStart, s.inSize);
      s.inStart = 0;
    }
    if (take != 0) std::memcpy(s.in + s.inStart + s.inSize, in + inUsed, take);
    s.inSize += take;
    inUsed += take;
    // Fewer bytes than a bound may stop in the middle of a block, so wait for more unless the
    // input is complete.
    if (s.inSize < s.bound && !((flags & DECODE_LAST) && inUsed == inSize)) break;
    size_t used = 0;
    r = DecodeLz4Block(s.in + s.inStart, s.inSize, &used);
    s.inStart += used;
    s.inSize -= used;
    if (s.inSize == 0) s.inStart = 0;
    if (r != E_SUCCESS) break;
  }
  *consumed = inUsed;
  *produced = outMade;
  return r;
}

Result Decompressor::DecodeLz4Block(const uint8_t* src, size_t srcSize, size_t* used) {
  *used = 0;
  Lz4State& s = *m_lz4;
  // Only the final block may be shorter: a total of 2500 with blocks of 1024 gives 1024, 1024 and
  // 452.
  const size_t expected = static_cast<size_t>(std::min<uint64_t>(s.blockSize, s.total - s.produced));
  // The block goes into the buffer not in use, because the other one serves as its dictionary. For
  // the first block that dictionary has size 0.
  const int next = 1 - s.current;
  const Lz4BlockResult res =
      Lz4DecodeBlock(src, srcSize, s.out[next], expected, s.out[s.current], s.outSize[s.current]);
  if (res.consumed == LZ4_BLOCK_TRUNCATED) {
    TZL_LOG(tzl::DIAG_ERROR, "LZ4", "LZ4 input sequence too long");
    return E_DATA_ERROR;
  }
  if (res.consumed < 0 || res.produced < 0) {
    TZL_LOG(tzl::DIAG_ERROR, "LZ4", "LZ4 decompression error (%d)",
            static_cast<int>(res.consumed < 0 ? res.consumed : res.produced));
    return E_DATA_ERROR;
  }
  if (res.produced == 0) {
    TZL_LOG(tzl::DIAG_ERROR, "LZ4", "LZ4 empty output block");
    return E_DATA_ERROR;
  }
  if (static_cast<size_t>(res.produced) != expected) {
    TZL_LOG(tzl::DIAG_ERROR, "LZ4", "output block size mismatch (expected %d, actual %d)",
            static_cast<uint64_t>(expected), res.produced);
    return E_DATA_ERROR;
  }
  *used = static_cast<size_t>(res.consumed);
  // The position moves only after all checks have passed; a failed block reports no input used and
  // leaves current and produced as they were.
  s.current = next;
  s.outSize[next] = expected;
  s.delivered = 0;
  s.produced += expected;
  return E_SUCCESS;
}

}  // namespace quarn
