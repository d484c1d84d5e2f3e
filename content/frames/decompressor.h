// Payload decoders of compressed blocks: a zlib stream ('Z') and an LZ4 stream ('4') of
// linked LZ4 blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <zlib.h>

#include "content/core/result.h"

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

  static void* operator new(size_t size);
  static void operator delete(void* storage);

 private:
  struct Lz4State;

  Result DecodeZlib(const uint8_t* in, size_t inSize, size_t* consumed, uint8_t* out, size_t outSize,
                    size_t* produced, uint32_t flags);
  Result InflateStep(uint8_t* out, size_t outSize, uint32_t flags, size_t* made);
  Result DecodeLz4(const uint8_t* in, size_t inSize, size_t* consumed, uint8_t* out, size_t outSize,
                   size_t* produced, uint32_t flags);
  Result DecodeLz4Block();
  void ReleaseState();

  Mode m_mode;
  bool m_setUp = false;
  bool m_done = false;  // the stream ended and its state is released
  z_stream m_zlib{};
  std::unique_ptr<Lz4State> m_lz4;
};

}  // namespace quarn
