// Payload decoders of compressed blocks: a zlib stream ('Z') and an LZ4 stream ('4') of
// linked LZ4 blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <zlib.h>

#include "content/core/result.h"
#include "content/util/freelist.h"

namespace quarn {

class Decompressor {
 public:
  enum Mode { ZLIB, LZ4 };

  explicit Decompressor(Mode mode);
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Decodes payload bytes; without out the decoded bytes (up to outSize) are discarded.
  // flags carries DECODE_LAST when in holds the payload's last byte.
  Result Decode(const uint8_t* in, size_t inSize, size_t* consumed, uint8_t* out, size_t outSize, size_t* produced,
                uint32_t flags);

  // Back to the payload's first byte.
  void Restart();
  // The stream has ended and every decoded byte has been handed out.
  bool Done() const { return m_done; }

  // Instances come from a pool of their own.
  QUARN_POOLED_CLASS(Decompressor);

 private:
  struct Lz4State;

  Result DecodeZlib(const uint8_t* in, size_t inSize, size_t* consumed, uint8_t* out, size_t outSize, size_t* produced,
                    uint32_t flags);
  Result InflateStep(uint8_t* out, size_t outSize, uint32_t flags, size_t* made);
  Result DecodeLz4(const uint8_t* in, size_t inSize, size_t* consumed, uint8_t* out, size_t outSize, size_t* produced,
                   uint32_t flags);
  // Decodes the next LZ4 block from src; *used is its compressed length.
  Result DecodeLz4Block(const uint8_t* src, size_t srcSize, size_t* used);
  void ReleaseState();

  Mode m_mode;
  bool m_setUp = false;
  bool m_done = false;  // the stream ended and its state is released
  z_stream m_zlib{};
  std::unique_ptr<Lz4State> m_lz4;
};

}  // namespace quarn
