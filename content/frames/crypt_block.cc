/*
 * Parses the header of an encrypted block and turns its ciphertext into plain bytes for an inner
 * raw block decoder. The constructor copies the IV and fetches the key; Decode then decrypts
 * bounded pieces into a scratch buffer and offers them to the inner decoder, which decides how
 * much it takes. The cipher position must match what that decoder has consumed: for Salsa20 it is
 * read from the inner decoder's input offset, while ARC4 carries a running stream that Decode
 * rewinds and Seek restarts.
 */
#include "content/frames/crypt_block.h"

#include <algorithm>
#include <cstring>

#include "content/frames/decoder.h"
#include "content/frames/frame_format.h"
#include "content/keys/key_service.h"
#include "net/base/diag_log.h"
#include "net/base/md5.h"

namespace quarn {

namespace {
constexpr size_t kMaxStep = 128 * 1024;
constexpr size_t kArc4Drop = 768;
}  // namespace

QUARN_POOLED_CLASS_IMPL(CryptBlock, 8)

Result CryptBlock::ParseHeader(const uint8_t* p, size_t size, size_t* needed, Header* header) {
  if (size < 3) {
    *needed = 3;
    return E_END;
  }
  const size_t n = p[1];
  if (n == 0) {
    TZL_LOG(tzl::DIAG_WARNING, "DecoderCrypt", "bad encryption header: empty key name");
    return E_DATA_ERROR;
  }
  // The IV length sits behind the name, at p[2 + n]. With an 8-byte name and a 4-byte IV that is
  // p[10], the cipher is p[15] and the header takes 16 bytes.
  if (size < n + 3) {
    *needed = n + 3;
    return E_END;
  }
  const size_t c = p[2 + n];
  // The limit is the size of m_iv, which the constructor fills without another check.
  if (c > 16) {
    TZL_LOG(tzl::DIAG_WARNING, "DecoderCrypt", "bad encryption header: IV length %d", static_cast<int>(c));
    return E_DATA_ERROR;
  }
  if (size < n + c + 4) {
    *needed = n + c + 4;
    return E_END;
  }
  const uint8_t cipher = p[3 + n + c];
  if (cipher != SALSA20 && cipher != ARC4) {
    TZL_LOG(tzl::DIAG_WARNING, "DecoderCrypt", "bad encryption header: cipher 0x%x", static_cast<unsigned>(cipher));
    return E_DATA_ERROR;
  }
  header->size = n + c + 4;
  // Name and IV point into the caller's bytes, so the header is usable only while those stay in
  // place.
  header->keyName = p + 2;
  header->keyNameSize = n;
  header->iv = p + 3 + n;
  header->ivSize = c;
  header->algorithm = static_cast<Algorithm>(cipher);
  return E_SUCCESS;
}

CryptBlock::CryptBlock(const Header& header, IKeyService* keyService, uint32_t flags, uint32_t blockIndex,
                       Decoder* inner, Result* result)
    : m_ivSize(header.ivSize), m_blockIndex(blockIndex), m_algorithm(header.algorithm), m_decoder(inner) {
  std::memcpy(m_iv, header.iv, m_ivSize);
  *result = E_SUCCESS;
  const uint32_t size =
      keyService ? keyService->GetKey(header.keyName, header.keyNameSize, m_key, sizeof m_key, flags) : 0;
  // m_keySize stays 0 on both failure paths, which makes Decode answer E_MISSING_CRYPTKEY.
  if (size > sizeof m_key) {
    SecureWipe(m_key, sizeof m_key);
    *result = E_FAILURE;
    return;
  }
  if (size == 0) {
    *result = E_MISSING_CRYPTKEY;
    return;
  }
  // A shorter key is used zero-padded to 16 bytes.
  m_keySize = size;
  if (m_algorithm == ARC4) BuildArc4();
}

CryptBlock::~CryptBlock() {
  // The inner decoder belongs to this block.
  Decoder::Release(m_decoder);
  SecureWipe(m_iv, sizeof m_iv);
  SecureWipe(m_key, sizeof m_key);
  m_arc4.Wipe();
  if (!m_scratch.empty()) SecureWipe(m_scratch.data(), m_scratch.size());
}

void CryptBlock::BuildArc4() {
  uint8_t seed[28] = {};
  const uint64_t index = m_blockIndex;
  // The index goes in big-endian: 258 gives seed[6] = 1 and seed[7] = 2. An IV shorter than 4
  // bytes leaves zeros behind it.
  for (int i = 0; i < 8; ++i) seed[i] = static_cast<uint8_t>(index >> (56 - 8 * i));
  std::memcpy(seed + 8, m_iv, std::min<size_t>(m_ivSize, 4));
  std::memcpy(seed + 12, m_key, sizeof m_key);
  uint8_t key[16];
  tzl::MD5(key, seed, sizeof seed);
  m_arc4.SetKey(key, sizeof key);
  m_arc4.Discard(kArc4Drop);
  m_arc4Offset = 0;
  SecureWipe(seed, sizeof seed);
  SecureWipe(key, sizeof key);
}

void CryptBlock::Decrypt(uint8_t* data, size_t size, uint64_t payloadOffset) {
  if (m_algorithm == ARC4) {
    m_arc4.Xor(data, size);
    m_arc4Offset += size;
    return;
  }
  uint8_t nonce[8] = {};
  std::memcpy(nonce, m_iv, std::min<size_t>(m_ivSize, 8));
  // Here the index goes in little-endian: 258 XORs nonce[0] with 2 and nonce[1] with 1.
  for (int i = 0; i < 4; ++i) nonce[i] ^= static_cast<uint8_t>(m_blockIndex >> (8 * i));
  Salsa20XorAt(m_key, sizeof m_key, nonce, payloadOffset, data, size);
}

void CryptBlock::SetBlockIndex(uint32_t index) {
  m_blockIndex = index;
  // The index is part of the ARC4 seed, so changing it puts the keystream back at payload offset
  // 0.
  if (m_algorithm == ARC4 && m_keySize != 0) BuildArc4();
  if (m_decoder) m_decoder->SetBlockIndex(index);
}

Result CryptBlock::Decode(const uint8_t* in, size_t inSize, size_t* consumed, uint8_t* out, size_t outSize,
                          size_t* produced, uint32_t flags) {
  *consumed = 0;
  *produced = 0;
  if (m_keySize == 0) return E_MISSING_CRYPTKEY;
  if (!m_decoder) {
    TZL_LOG(tzl::DIAG_ERROR, "DecoderCrypt", "No specified Decoder");
    return E_INVALID_ARGUMENT;
  }
  Result result = E_SUCCESS;
  size_t used = 0;
  size_t made = 0;
  // The body runs once even for empty input, so the inner decoder can still deliver output it
  // holds back.
  for (;;) {
    const size_t step = std::min(inSize - used, kMaxStep);
    if (m_scratch.size() < step) m_scratch.resize(step);
    if (step != 0) std::memcpy(m_scratch.data(), in + used, step);
    uint64_t payloadOffset = 0;
    m_decoder->GetOffsets(&payloadOffset, nullptr);
    Arc4Stream saved;
    uint64_t savedOffset = m_arc4Offset;
    if (m_algorithm == ARC4) saved = m_arc4;
    Decrypt(m_scratch.data(), step, payloadOffset);
    uint32_t f = flags & ~DECODE_ALIGNED;
    // Only the step that reaches the end of the input may pass on that nothing follows.
    if (used + step != inSize) f &= ~DECODE_LAST;
    size_t stepIn = step;
    size_t stepOut = outSize - made;
    const Result r = m_decoder->Decode(m_scratch.data(), &stepIn, out ? out + made : nullptr, &stepOut, f);
    if (m_algorithm == ARC4) {
      // Bytes left over are decrypted again next time: with 100 decrypted and 60 taken, the saved
      // state advances by 60.
      if (stepIn < step) {
        // The keystream must stand exactly at the bytes the inner decoder took.
        m_arc4 = saved;
        m_arc4.Discard(stepIn);
        m_arc4Offset = savedOffset + stepIn;
      }
      saved.Wipe();
    }
    used += stepIn;
    made += stepOut;
    if (r != E_SUCCESS) {
      if (result == E_SUCCESS) result = r;
      if (r != E_NOT_VERIFIED) break;
    }
    if (used == inSize || (stepIn == 0 && stepOut == 0)) break;
  }
  *consumed = used;
  *produced = made;
  return result;
}

Result CryptBlock::Seek(uint64_t outputOffset, uint32_t flags, uint64_t* inputOffset, bool* restarted) {
  *restarted = false;
  if (!m_decoder) {
    TZL_LOG(tzl::DIAG_ERROR, "DecoderCrypt", "No specified Decoder - Seek");
    return E_INVALID_ARGUMENT;
  }
  if (m_algorithm == ARC4) {
    // The keystream runs only forward from the block's start.
    m_decoder->Reset();
    m_decoder->SetBlockIndex(m_blockIndex);
    if (m_keySize != 0) BuildArc4();
    *inputOffset = 0;
    *restarted = true;
    return E_SUCCESS;
  }
  // Salsa20 needs no repositioning, since Decode asks the inner decoder for its offset at each
  // step.
  return m_decoder->Seek(outputOffset, flags, inputOffset);
}

}  // namespace quarn
