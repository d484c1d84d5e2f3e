// The decoder of encoded objects: a frame whose blocks are stored plainly, compressed,
// encrypted or as further frames, turned into its decoded bytes incrementally. Input is fed as
// it arrives, output goes to the caller's buffers; every block is checked against the MD5 its
// frame's block table gives, and the object itself against its encoded key when one is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "content/core/result.h"
#include "content/frames/frame_format.h"
#include "content/util/freelist.h"
#include "net/base/md5.h"

namespace quarn {

class IKeyService;
class FrameReader;
class Decompressor;
class CryptBlock;

class Decoder {
 public:
  enum Type { DEC_NONE, DEC_FRAME, DEC_DECOMPRESS, DEC_CRYPT };

  // A decoder of a whole frame ("QFRM" first).
  static Decoder* CreateFrameDecoder(IKeyService* keyService, uint32_t flags);
  // A decoder of one raw block (its mode byte first).
  static Decoder* CreateBlockDecoder(IKeyService* keyService, uint32_t flags);
  // Gives a decoder back (none is allowed).
  static void Release(Decoder* decoder);

  // Sets the object's encoded key (16 bytes), its encoded size and its decoded size (0 or all
  // ones when unknown). Only before any input.
  Result SetEKey(const void* key, size_t keySize, uint64_t eSize, uint64_t cSize);

  // In: input bytes available and output capacity; out: bytes consumed and produced. Without
  // an output buffer the decoded bytes are discarded.
  Result Decode(const void* input, size_t* inputSize, void* output, size_t* outputSize, uint32_t flags);

  // Positions the decoder so that its next output is the decoded byte at outputOffset; the
  // caller then feeds input from *inputOffset.
  Result Seek(uint64_t outputOffset, uint32_t flags, uint64_t* inputOffset);

  // The sticky error, else E_SUCCESS.
  Result GetOffsets(uint64_t* inputOffset, uint64_t* outputOffset) const;

  void SetBlockIndex(uint32_t index);

  // Frees the header buffer and the decoding object; the decoder is as after construction.
  void Reset();

  Type type() const { return m_type; }

  // Instances come from a pool of their own.
  QUARN_POOLED_CLASS(Decoder);

 private:
  friend class FrameReader;
  friend class CryptBlock;

  Decoder(IKeyService* keyService, uint32_t flags, bool frame, unsigned depth);
  ~Decoder();

  Result DecodeData(const uint8_t* in, size_t inSize, size_t* consumed, uint8_t* out, size_t outSize, size_t* produced,
                    uint32_t flags);
  Result DecodeHeader(const uint8_t* in, size_t inSize, size_t* consumed, uint32_t flags);
  Result ParseHeader(const uint8_t* p, size_t size, size_t* needed);
  Result ParseFrameHeader(const uint8_t* p, size_t size, size_t base, size_t* needed);
  Result Fail(Result r);
  void Consumed(const uint8_t* data, size_t size);
  Result CheckHash();
  Result CheckAligned() const;
  void ReleaseImpl();
  // Back to input offset 0 with the key kept.
  void Restart();
  void RestartHashing();
  void KeyHex(char* buffer) const;
  bool HasTable() const;

  // Input consumed, decoded bytes produced (delivered or discarded) and decoded bytes still to
  // discard ahead of delivered output.
  uint64_t m_inOffset = 0;
  uint64_t m_outOffset = 0;
  uint64_t m_outSkip = 0;
  uint64_t m_headerSize = 0;
  Result m_error = E_SUCCESS;
  std::vector<uint8_t> m_headerBuffer;
  size_t m_headerBufferSize = 0;
  bool m_ready = false;     // the header is parsed
  bool m_finished = false;  // the block is complete and its decoding state released
  Type m_type = DEC_NONE;
  union {
    FrameReader* frame;
    Decompressor* decompressor;
    CryptBlock* crypt;
  } m_impl{nullptr};
  uint8_t m_key[16] = {};
  size_t m_keySize = 0;
  uint64_t m_eSize = ~uint64_t{0};
  uint64_t m_cSize = ~uint64_t{0};
  bool m_haveKey = false;
  // Decoding has run without a break from input offset 0, so its input can be (or has been)
  // verified; m_md5Active while bytes still go into the digest.
  bool m_hashing = true;
  bool m_md5Active = false;
  tzl::MD5Context m_md5{};
  IKeyService* m_keyService;
  uint32_t m_flags;
  uint32_t m_blockIndex = 0;
  bool m_frame;  // a frame decoder (else a raw block decoder)
  unsigned m_depth;
  bool m_keep = false;
};

}  // namespace quarn
