// Encrypted blocks ('E'): the encryption header names a key id, an IV and a cipher; the
// decrypted bytes are again a block, decoded by an inner raw block decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "content/core/result.h"
#include "content/crypto/stream_ciphers.h"
#include "content/util/freelist.h"

namespace quarn {

class Decoder;
class IKeyService;

class CryptBlock {
 public:
  enum Algorithm : uint8_t { SALSA20 = 'S', ARC4 = 'A' };

  struct Header {
    size_t size = 0;  // n + c + 4 bytes, the mode byte included
    const uint8_t* keyName = nullptr;
    size_t keyNameSize = 0;
    const uint8_t* iv = nullptr;
    size_t ivSize = 0;
    Algorithm algorithm = SALSA20;
  };
  // Reads the encryption header at p (p[0] is the mode byte). E_SUCCESS, E_DATA_ERROR, or
  // E_END with *needed set when more bytes are needed.
  static Result ParseHeader(const uint8_t* p, size_t size, size_t* needed, Header* header);

  // Looks the key up with the key service; *result becomes E_MISSING_CRYPTKEY when it is
  // unknown, E_FAILURE when it is longer than 16 bytes.
  CryptBlock(const Header& header, IKeyService* keyService, uint32_t flags, uint32_t blockIndex, Decoder* inner,
             Result* result);
  ~CryptBlock();
  CryptBlock(const CryptBlock&) = delete;
  CryptBlock& operator=(const CryptBlock&) = delete;

  Result Decode(const uint8_t* in, size_t inSize, size_t* consumed, uint8_t* out, size_t outSize, size_t* produced,
                uint32_t flags);
  // Seeks the inner decoder; *inputOffset is the payload offset to feed from. An ARC4 block
  // cannot be entered in the middle: it restarts and *restarted is set (the caller then skips
  // to the target).
  Result Seek(uint64_t outputOffset, uint32_t flags, uint64_t* inputOffset, bool* restarted);
  void SetBlockIndex(uint32_t index);
  bool hasKey() const { return m_keySize != 0; }

  // Instances come from a pool of their own.
  QUARN_POOLED_CLASS(CryptBlock);

 private:
  void BuildArc4();
  void Decrypt(uint8_t* data, size_t size, uint64_t payloadOffset);

  uint8_t m_iv[16] = {};
  size_t m_ivSize = 0;
  uint8_t m_key[16] = {};
  size_t m_keySize = 0;
  uint32_t m_blockIndex = 0;
  Algorithm m_algorithm;
  Decoder* m_decoder;
  Arc4Stream m_arc4;
  uint64_t m_arc4Offset = 0;
  std::vector<uint8_t> m_scratch;
};

}  // namespace quarn
