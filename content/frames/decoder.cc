/*
 * Decodes an object incrementally: a header, gathered across calls if need be, selects plain
 * copying, a frame reader, a decompressor or a decrypting block, and payload then flows through
 * that one implementation. Decode limits input and output to the known sizes, feeds consumed bytes
 * to an MD5 when a key is set, and compares the digest once the encoded size is reached. Seek
 * either moves the implementation or leaves a count of decoded bytes for Decode to discard. The
 * key must be set before input arrives, and the first hard error sticks until Reset.
 */
#include "content/frames/decoder.h"

#include <algorithm>
#include <cstring>

#include "content/core/key.h"
#include "content/frames/crypt_block.h"
#include "content/frames/decompressor.h"
#include "content/frames/frame_reader.h"
#include "net/base/diag_log.h"
#include "net/base/util.h"

namespace quarn {

namespace {

constexpr uint64_t kUnknown = ~uint64_t{0};
constexpr size_t kMinHeaderBuffer = 1024;

// Errors that neither stop the decoder nor become its sticky error.
bool IsSoft(Result r) { return r == E_SUCCESS || r == E_MISSING_CRYPTKEY || r == E_NOT_VERIFIED || r == E_NOT_ALIGNED; }

// The worse of two results of one call: a hard error over a soft one over success.
Result Worse(Result a, Result b) {
  // Between two hard errors or two soft ones the first argument wins, so callers pass the result
  // they already hold first.
  if (!IsSoft(a)) return a;
  if (!IsSoft(b)) return b;
  return a != E_SUCCESS ? a : b;
}

// The buffer must hold two characters per byte and the terminator, 33 for a 16-byte digest.
void Hex(char* buffer, const uint8_t* bytes, size_t size) { buffer[tzl::HexEncode(bytes, size, buffer)] = 0; }

}  // namespace

QUARN_POOLED_CLASS_IMPL(Decoder, 16)

Decoder* Decoder::CreateFrameDecoder(IKeyService* keyService, uint32_t flags) {
  return new Decoder(keyService, flags, true, 0);
}

Decoder* Decoder::CreateBlockDecoder(IKeyService* keyService, uint32_t flags) {
  return new Decoder(keyService, flags, false, 0);
}

void Decoder::Release(Decoder* decoder) { delete decoder; }

Decoder::Decoder(IKeyService* keyService, uint32_t flags, bool frame, unsigned depth)
    : m_keyService(keyService), m_flags(flags), m_frame(frame), m_depth(depth) {
  RestartHashing();
}

Decoder::~Decoder() {
  ReleaseImpl();
  SecureWipe(m_key, sizeof m_key);
}

// m_type tells which union member is live, so the two change together; leaving the type set would
// make the next release delete the object again. The header buffer goes too.
void Decoder::ReleaseImpl() {
  switch (m_type) {
    case DEC_FRAME:
      delete m_impl.frame;
      break;
    case DEC_DECOMPRESS:
      delete m_impl.decompressor;
      break;
    case DEC_CRYPT:
      delete m_impl.crypt;
      break;
    case DEC_NONE:
      break;
  }
  m_impl.frame = nullptr;
  m_type = DEC_NONE;
  std::vector<uint8_t>().swap(m_headerBuffer);
  m_headerBufferSize = 0;
}

void Decoder::RestartHashing() {
  m_hashing = true;
  // Without a key there is nothing to compare a digest with, so no bytes are hashed. This is why
  // m_haveKey must be settled before the call.
  m_md5Active = m_haveKey;
  tzl::MD5Init(&m_md5);
}

// Keeps the key, both sizes, the sticky error and the block index; Seek relies on this to decode
// the same object again from its first byte.
void Decoder::Restart() {
  ReleaseImpl();
  m_inOffset = 0;
  m_outOffset = 0;
  m_outSkip = 0;
  m_headerSize = 0;
  m_ready = false;
  m_finished = false;
  RestartHashing();
}

void Decoder::Reset() {
  Restart();
  m_error = E_SUCCESS;
  SecureWipe(m_key, sizeof m_key);
  m_keySize = 0;
  m_haveKey = false;
  m_eSize = kUnknown;
  m_cSize = kUnknown;
  m_keep = false;
  // Restart has already set up hashing, but with the old m_haveKey. Repeating it after the key is
  // gone turns the digest off.
  RestartHashing();
}

void Decoder::KeyHex(char* buffer) const {
  if (m_haveKey) {
    Hex(buffer, m_key, m_keySize);
  } else {
    buffer[0] = 0;
  }
}

Result Decoder::Fail(Result r) {
  // Soft results pass through without being stored, so the caller can go on after them. A later
  // hard error does not replace the first one.
  if (!IsSoft(r) && m_error == E_SUCCESS) m_error = r;
  return r;
}

void Decoder::SetBlockIndex(uint32_t index) {
  m_blockIndex = index;
  // Before the header is parsed there is no crypt block to tell; ParseHeader hands it m_blockIndex
  // when creating it.
  if (m_type == DEC_CRYPT) m_impl.crypt->SetBlockIndex(index);
}

Result Decoder::SetEKey(const void* key, size_t keySize, uint64_t eSize, uint64_t cSize) {
  if (keySize > sizeof m_key) {
    TZL_LOG(tzl::DIAG_ERROR, "Decoder", "SetEKey error - size = %d", static_cast<uint64_t>(keySize));
    return E_INVALID_ARGUMENT;
  }
  if (keySize != sizeof m_key) {
    TZL_LOG(tzl::DIAG_ERROR, "Decoder", "SetEKey error - size: %d!=16", static_cast<uint64_t>(keySize));
    return E_INVALID_ARGUMENT;
  }
  // The digest has to cover the object from its first byte, so a key that came after some input
  // could not be checked. Buffered header bytes count as input here.
  if (m_headerBufferSize > 0 || m_inOffset > 0) {
    TZL_LOG(tzl::DIAG_ERROR, "Decoder", "SetEKey error - m_headerBufferSize: %d>0",
            static_cast<uint64_t>(m_headerBufferSize + m_inOffset));
    return E_INVALID_ARGUMENT;
  }
  if (eSize == 0) {
    TZL_LOG(tzl::DIAG_ERROR, "Decoder", "SetEKey error - eSize is zero");
    return E_INVALID_ARGUMENT;
  }
  // Zero and all ones both mean unknown and are stored as kUnknown, the one value the later size
  // checks test for.
  const bool cKnown = cSize != 0 && cSize != kUnknown;
  const uint64_t c = cKnown ? cSize : kUnknown;
  if (m_haveKey) {
    // The same key again may only tell the decoded size.
    if (std::memcmp(m_key, key, sizeof m_key) == 0 && m_eSize == eSize &&
        (c == m_cSize || c == kUnknown || m_cSize == kUnknown)) {
      // A repeated call can fill in the decoded size but not erase it: after a call with 500, one
      // with 0 still leaves 500.
      if (c != kUnknown) m_cSize = c;
      return E_SUCCESS;
    }
    TZL_LOG(tzl::DIAG_ERROR, "Decoder", "SetEKey error - The decoder key has been assigned already");
    return E_INVALID_ARGUMENT;
  }
  std::memcpy(m_key, key, sizeof m_key);
  m_keySize = sizeof m_key;
  m_eSize = eSize;
  m_cSize = c;
  m_haveKey = true;
  // Construction left the digest inactive because there was no key yet.
  RestartHashing();
  return E_SUCCESS;
}

Result Decoder::GetOffsets(uint64_t* inputOffset, uint64_t* outputOffset) const {
  // Buffered header bytes have been taken from the caller while m_inOffset is still 0, so they are
  // added. With 3 bytes of an unfinished header held, the next byte to feed is number 3.
  // CryptBlock also uses this value as its Salsa20 position.
  if (inputOffset) *inputOffset = m_inOffset + m_headerBufferSize;
  if (outputOffset) *outputOffset = m_outOffset;
  return m_error;
}

bool Decoder::HasTable() const { return m_type == DEC_FRAME && m_impl.frame->hasTable(); }

// The frame starts at p + base: base is 0 for a frame decoder and 1 behind a mode byte. Sizes
// stored in *needed and m_headerSize include base. The same header may be parsed several times as
// more of it arrives, so nothing is stored in the decoder before all its bytes are there.
Result Decoder::ParseFrameHeader(const uint8_t* p, size_t size, size_t base, size_t* needed) {
  const uint8_t* f = p + base;
  const size_t n = size - base;
  char hex[Key::HEX_BUFFER_SIZE];
  auto bad = [&](Result r) {
    KeyHex(hex);
    TZL_LOG(tzl::DIAG_WARNING, "Decoder", "bad frame header for E-key %s", static_cast<const char*>(hex));
    return r;
  };
  if (n < kFramePrefixSize) {
    *needed = base + kFramePrefixSize;
    return E_END;
  }
  if (std::memcmp(f, kFrameMagic, sizeof kFrameMagic) != 0) {
    TZL_LOG(tzl::DIAG_WARNING, "Decoder", "frame header mismatch (bad QFRM file)");
    return bad(E_DATA_ERROR);
  }
  const uint32_t headerSize = LoadBE32(f + 4);
  // A header size of 0 means a frame without a block table. Its key is then checked as an MD5 over
  // the whole object, because m_md5Active stays on.
  if (headerSize == 0) {
    m_impl.frame = new FrameReader(m_keyService, m_flags, m_depth);
    m_type = DEC_FRAME;
    m_headerSize = base + kFramePrefixSize;
    return E_SUCCESS;
  }
  if (n < kTablePrefixSize) {
    *needed = base + kTablePrefixSize;
    return E_END;
  }
  const uint32_t count = LoadBE24(f + 9);
  if (f[8] != kTableFormat || count == 0) {
    TZL_LOG(tzl::DIAG_WARNING, "Decoder", "bad table format 0x%x", static_cast<unsigned>(f[8]));
    return bad(E_DATA_ERROR);
  }
  // The product is formed in 64 bits, so a large 24-bit count cannot wrap round to a matching
  // size.
  if (headerSize != kTablePrefixSize + uint64_t{kTableEntrySize} * count) {
    TZL_LOG(tzl::DIAG_WARNING, "Decoder", "header size mismatch");
    return bad(E_DATA_ERROR);
  }
  // The header is gathered before it can be checked: refuse sizes no real frame has.
  if (headerSize > kMaxFrameHeaderSize || (m_eSize != kUnknown && base + headerSize > m_eSize)) {
    TZL_LOG(tzl::DIAG_WARNING, "Decoder", "frame header too large (%d bytes)", headerSize);
    return bad(E_DATA_ERROR);
  }
  if (n < headerSize) {
    *needed = base + headerSize;
    return E_END;
  }
  const uint8_t* table = f + kTablePrefixSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (LoadBE32(table + i * kTableEntrySize) == 0) {
      TZL_LOG(tzl::DIAG_WARNING, "Decoder", "empty block %d in block table", i);
      return bad(E_DATA_ERROR);
    }
  }
  auto* frame = new FrameReader(m_keyService, m_flags, m_depth);
  frame->SetTable(table, count);
  m_impl.frame = frame;
  m_type = DEC_FRAME;
  m_headerSize = base + headerSize;
  // A frame nested in a raw block does not come here, as m_frame is false for it; that block's own
  // digest goes on over all its bytes.
  if (m_frame && m_haveKey) {
    // The key of a frame with a table is the MD5 of its header; the blocks carry their own.
    uint8_t digest[16];
    tzl::MD5(digest, f, headerSize);
    m_md5Active = false;
    if (std::memcmp(digest, m_key, sizeof digest) != 0) {
      char actual[33];
      KeyHex(hex);
      Hex(actual, digest, sizeof digest);
      TZL_LOG(tzl::DIAG_WARNING, "Decoder", "hash verification failed (expected %s, actual %s)",
              static_cast<const char*>(hex), static_cast<const char*>(actual));
      return E_DATA_ERROR;
    }
    // The table already fixes both totals, so wrong sizes are found before any block is decoded.
    if (m_eSize != headerSize + frame->totalRaw()) {
      KeyHex(hex);
      TZL_LOG(tzl::DIAG_WARNING, "Decoder", "encoded size mismatch for E-key %s", static_cast<const char*>(hex));
      return E_DATA_ERROR;
    }
    if (m_cSize != kUnknown && m_cSize != frame->totalLogical()) {
      KeyHex(hex);
      TZL_LOG(tzl::DIAG_WARNING, "Decoder", "decoded size mismatch for E-key %s", static_cast<const char*>(hex));
      return E_INTERNAL_DATA_ERROR;
    }
  }
  return E_SUCCESS;
}

Result Decoder::ParseHeader(const uint8_t* p, size_t size, size_t* needed) {
  if (m_frame) return ParseFrameHeader(p, size, 0, needed);
  if (size < 1) {
    *needed = 1;
    return E_END;
  }
  const uint8_t mode = p[0];
  // These two modes open a further level. An encrypted block's inner decoder gets m_depth + 1, so
  // the test keeps that value below kMaxNesting and bounds the recursion.
  if ((mode == MODE_ENCRYPTED || mode == MODE_FRAME) && m_depth + 1 >= kMaxNesting) {
    TZL_LOG(tzl::DIAG_WARNING, "Decoder", "frame nesting too deep");
    return E_DATA_ERROR;
  }
  switch (mode) {
    case MODE_PLAIN:
      // m_type stays DEC_NONE, which makes DecodeData copy the payload as it is.
      m_headerSize = 1;
      return E_SUCCESS;
    case MODE_ZLIB:
    case MODE_LZ4:
      m_impl.decompressor = new Decompressor(mode == MODE_ZLIB ? Decompressor::ZLIB : Decompressor::LZ4);
      m_type = DEC_DECOMPRESS;
      m_headerSize = 1;
      return E_SUCCESS;
    case MODE_ENCRYPTED: {
      CryptBlock::Header header;
      const Result r = CryptBlock::ParseHeader(p, size, needed, &header);
      if (r != E_SUCCESS) return r;
      // The inner decoder gets no key of its own: the digest of the outer object covers the
      // encrypted bytes. CryptBlock takes it over and releases it.
      auto* inner = new Decoder(m_keyService, m_flags, false, m_depth + 1);
      inner->SetBlockIndex(m_blockIndex);
      Result keyResult = E_SUCCESS;
      m_impl.crypt = new CryptBlock(header, m_keyService, m_flags, m_blockIndex, inner, &keyResult);
      m_type = DEC_CRYPT;
      m_headerSize = header.size;
      // A missing key is reported when the encrypted bytes are decoded.
      return keyResult == E_MISSING_CRYPTKEY ? E_SUCCESS : keyResult;
    }
    case MODE_FRAME:
      return ParseFrameHeader(p, size, 1, needed);
    default: {
      char hex[Key::HEX_BUFFER_SIZE];
      KeyHex(hex);
      TZL_LOG(tzl::DIAG_WARNING, "Decoder", "unrecognized encoding type for E-key %s", static_cast<const char*>(hex));
      return E_DATA_ERROR;
    }
  }
}

// Returns E_SUCCESS with m_ready still false when the header is incomplete and more input may
// follow; the bytes seen so far are then held in m_headerBuffer and reported as consumed.
Result Decoder::DecodeHeader(const uint8_t* in, size_t inSize, size_t* consumed, uint32_t flags) {
  *consumed = 0;
  size_t needed = 0;
  const uint8_t* header = nullptr;
  if (m_headerBufferSize == 0) {
    // Decide from the caller's input when it holds the whole header.
    const Result r = ParseHeader(in, inSize, &needed);
    if (r == E_SUCCESS) {
      header = in;
      *consumed = static_cast<size_t>(m_headerSize);
    } else if (r != E_END) {
      return r;
    } else {
      // E_END means that inSize is below needed, so the copy fits.
      m_headerBuffer.resize(std::max(kMinHeaderBuffer, needed));
      if (inSize != 0) std::memcpy(m_headerBuffer.data(), in, inSize);
      m_headerBufferSize = inSize;
      *consumed = inSize;
    }
  } else {
    size_t taken = 0;
    for (;;) {
      const size_t take = std::min(m_headerBuffer.size() - m_headerBufferSize, inSize - taken);
      if (take != 0) std::memcpy(m_headerBuffer.data() + m_headerBufferSize, in + taken, take);
      m_headerBufferSize += take;
      taken += take;
      const Result r = ParseHeader(m_headerBuffer.data(), m_headerBufferSize, &needed);
      if (r == E_SUCCESS) {
        // Bytes beyond the header go back to the caller's input.
        header = m_headerBuffer.data();
        *consumed = taken - (m_headerBufferSize - static_cast<size_t>(m_headerSize));
        break;
      }
      *consumed = taken;
      if (r != E_END) return r;
      // The needed size can grow in stages, since a frame's table size is known only once its
      // prefix is read. After growing, the loop goes on with the rest of the input.
      if (needed > m_headerBuffer.size()) {
        m_headerBuffer.resize(needed);
        continue;
      }
      // The buffer is large enough yet input is left over, so another round would make no
      // progress.
      if (taken != inSize) return E_FAILURE;
      break;
    }
  }
  if (!header) {
    if (flags & DECODE_LAST) {
      char hex[Key::HEX_BUFFER_SIZE];
      KeyHex(hex);
      TZL_LOG(tzl::DIAG_WARNING, "Decoder", "truncated header for E-key %s", static_cast<const char*>(hex));
      return E_DATA_ERROR;
    }
    return E_SUCCESS;
  }
  // The header is hashed in one piece when complete, which must happen before the buffer it may
  // lie in is freed. A keyed frame with a table has already turned the digest off.
  if (m_md5Active) tzl::MD5Update(&m_md5, header, static_cast<size_t>(m_headerSize));
  m_inOffset = m_headerSize;
  m_ready = true;
  std::vector<uint8_t>().swap(m_headerBuffer);
  m_headerBufferSize = 0;
  // An object may end with its header, in which case the digest is due now.
  return CheckHash();
}

Result Decoder::CheckHash() {
  if (!m_md5Active || m_inOffset != m_eSize) return E_SUCCESS;
  // Cleared before finishing, so that the context is finalized once and later calls return at the
  // top.
  m_md5Active = false;
  uint8_t digest[16];
  tzl::MD5Final(&m_md5, digest);
  if (std::memcmp(digest, m_key, sizeof digest) == 0) return E_SUCCESS;
  char expected[Key::HEX_BUFFER_SIZE];
  char actual[33];
  KeyHex(expected);
  Hex(actual, digest, sizeof digest);
  TZL_LOG(tzl::DIAG_WARNING, "Decoder", "hash verification failed (expected %s, actual %s)",
          static_cast<const char*>(expected), static_cast<const char*>(actual));
  return E_DATA_ERROR;
}

// Hashes the encoded bytes, not the decoded ones. It has to see each consumed piece in order, as
// CheckHash depends on both the digest and m_inOffset.
void Decoder::Consumed(const uint8_t* data, size_t size) {
  if (m_md5Active && size != 0) tzl::MD5Update(&m_md5, data, size);
  m_inOffset += size;
}

Result Decoder::DecodeData(const uint8_t* in, size_t inSize, size_t* consumed, uint8_t* out, size_t outSize,
                           size_t* produced, uint32_t flags) {
  *consumed = 0;
  *produced = 0;
  // Must come before the switch: finishing a block resets m_type to DEC_NONE, and further input
  // would otherwise be copied out as plain data.
  if (m_finished) return E_SUCCESS;
  switch (m_type) {
    case DEC_NONE: {
      const size_t n = std::min(inSize, outSize);
      // Without an output buffer the bytes still count as consumed and produced, which is how a
      // skip advances.
      if (out && n != 0) std::memcpy(out, in, n);
      *consumed = n;
      *produced = n;
      return E_SUCCESS;
    }
    case DEC_FRAME:
      return m_impl.frame->Decode(in, inSize, consumed, out, outSize, produced, flags);
    case DEC_DECOMPRESS:
      return m_impl.decompressor->Decode(in, inSize, consumed, out, outSize, produced, flags);
    case DEC_CRYPT:
      return m_impl.crypt->Decode(in, inSize, consumed, out, outSize, produced, flags);
  }
  return E_FAILURE;
}

Result Decoder::Decode(const void* input, size_t* inputSize, void* output, size_t* outputSize, uint32_t flags) {
  const auto* in = static_cast<const uint8_t*>(input);
  auto* out = static_cast<uint8_t*>(output);
  const size_t inCap = *inputSize;
  size_t outCap = *outputSize;
  *inputSize = 0;
  *outputSize = 0;
  if (m_error != E_SUCCESS) return m_error;

  size_t used = 0;
  if (!m_ready) {
    const Result r = DecodeHeader(in, inCap, &used, flags);
    *inputSize = used;
    if (r != E_SUCCESS) return Fail(r);
    if (!m_ready) return (flags & DECODE_ALIGNED) ? E_NOT_ALIGNED : E_SUCCESS;
  }

  // Never take input beyond the object's encoded size; reaching it is the object's end.
  size_t avail = inCap - used;
  uint32_t f = flags;
  if (m_eSize != kUnknown) {
    // The inner min keeps the subtraction from wrapping when the offset is past the end. With a
    // size of 100, offset 90 and 50 bytes offered, 10 are taken, and since 90 + 10 = 100 they
    // count as the last even if the caller did not say so.
    avail = static_cast<size_t>(std::min<uint64_t>(avail, m_eSize - std::min(m_inOffset, m_eSize)));
    if (m_inOffset + avail == m_eSize) f |= DECODE_LAST;
  }
  if (m_cSize != kUnknown) {
    outCap = static_cast<size_t>(std::min<uint64_t>(outCap, m_cSize - std::min(m_outOffset, m_cSize)));
  }

  Result result = E_SUCCESS;
  bool moved = false;
  size_t produced = 0;
  // Decoded bytes ahead of the seek target are discarded first.
  while (m_outSkip != 0) {
    size_t c = 0, p = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(m_outSkip, SIZE_MAX));
    // The null output discards what is decoded, with the wanted count as the capacity.
    const Result r = DecodeData(in + used, avail, &c, nullptr, want, &p, f);
    Consumed(in + used, c);
    used += c;
    avail -= c;
    m_outOffset += p;
    m_outSkip -= p;
    moved |= c != 0 || p != 0;
    result = Worse(result, r);
    // No progress means that more input is needed. m_outSkip keeps the remainder, and the next
    // call goes on discarding from there.
    if (!IsSoft(r) || r == E_MISSING_CRYPTKEY || (c == 0 && p == 0)) break;
  }
  if (IsSoft(result) && result != E_MISSING_CRYPTKEY && m_outSkip == 0) {
    if (m_cSize != kUnknown) {
      // Skipping has moved m_outOffset, so the earlier limit is out of date. For a decoded size of
      // 50 and a skip of 40, a 30-byte buffer is now limited to 10.
      outCap = static_cast<size_t>(std::min<uint64_t>(outCap, m_cSize - std::min(m_outOffset, m_cSize)));
    }
    size_t c = 0;
    const Result r = DecodeData(in + used, avail, &c, out, outCap, &produced, f);
    Consumed(in + used, c);
    used += c;
    m_outOffset += produced;
    moved |= c != 0 || produced != 0;
    result = Worse(result, r);
  }
  *inputSize = used;
  *outputSize = produced;
  if (!IsSoft(result)) return Fail(result);

  // The digest is complete only at the last input byte, so a mismatch is reported after output has
  // been written and counted.
  Result check = CheckHash();
  if (check != E_SUCCESS) return Fail(check);
  if ((flags & DECODE_LAST) && used == inCap && m_eSize != kUnknown && m_inOffset < m_eSize &&
      result != E_MISSING_CRYPTKEY) {
    // The object ended before its encoded size: it can never be verified.
    char hex[Key::HEX_BUFFER_SIZE];
    KeyHex(hex);
    TZL_LOG(tzl::DIAG_WARNING, "Decoder", "truncated data for E-key %s", static_cast<const char*>(hex));
    return Fail(E_DATA_ERROR);
  }
  if ((flags & DECODE_LAST) && used == inCap && m_eSize == kUnknown && HasTable() &&
      m_inOffset < m_headerSize + m_impl.frame->totalRaw() && result != E_MISSING_CRYPTKEY) {
    // Without a key the block table still says how much is due: ending early is a data error.
    TZL_LOG(tzl::DIAG_WARNING, "Decoder", "truncated frame: %d of %d bytes after its header", m_inOffset - m_headerSize,
            m_impl.frame->totalRaw());
    return Fail(E_DATA_ERROR);
  }
  if (m_type == DEC_DECOMPRESS && m_eSize != kUnknown && m_inOffset == m_eSize && m_cSize != kUnknown &&
      m_outOffset == m_cSize && m_outSkip == 0 && !m_impl.decompressor->Done()) {
    // Every mode alike: a payload that decodes to more than its block's logical size is a long block.
    TZL_LOG(tzl::DIAG_ERROR, "Decoder", "long block: the payload holds more than its %d bytes", m_cSize);
    return Fail(E_DATA_ERROR);
  }
  // A seek that moved the input broke the run from offset 0, so the digest can no longer vouch for
  // the output. Calls that moved nothing are not marked.
  if ((flags & DECODE_VERIFY) && !m_hashing && moved) result = Worse(result, E_NOT_VERIFIED);
  // An object with neither a key nor a block table has nothing its bytes could be checked against.
  if ((flags & DECODE_VERIFY) && m_depth == 0 && !m_haveKey && m_ready && !HasTable() && moved)
    result = Worse(result, E_NOT_VERIFIED);
  if ((flags & DECODE_ALIGNED) && m_haveKey && result == E_SUCCESS) result = CheckAligned();

  // A finished block gives its decoding state back at once.
  if (!m_keep && m_eSize != kUnknown && m_inOffset == m_eSize && m_cSize != kUnknown && m_outOffset == m_cSize &&
      m_outSkip == 0) {
    // This comes last because the checks above still use m_impl and m_type. m_keep holds the state
    // back after a seek to a nonzero offset; once it is released, a seek elsewhere has to restart
    // from the header.
    ReleaseImpl();
    m_finished = true;
  }
  return result;
}

Result Decoder::CheckAligned() const {
  // The end of the object counts as aligned. Before that, a frame with a table is aligned between
  // blocks, provided no bytes are still to be discarded.
  if (m_inOffset == m_eSize && (m_cSize == kUnknown || m_outOffset == m_cSize)) return E_SUCCESS;
  if (m_type == DEC_FRAME && m_impl.frame->hasTable() && m_outSkip == 0 && m_impl.frame->OnBlockBoundary()) {
    return E_SUCCESS;
  }
  return E_NOT_ALIGNED;
}

Result Decoder::Seek(uint64_t outputOffset, uint32_t flags, uint64_t* inputOffset) {
  if (m_error != E_SUCCESS) return m_error;
  // A pending skip counts as already done: at output offset 40 with 60 bytes to discard, a seek to
  // 100 changes nothing. SEEK_FORCE bypasses this shortcut.
  if (!(flags & SEEK_FORCE) && outputOffset == m_outOffset + m_outSkip) {
    *inputOffset = m_inOffset + m_headerBufferSize;
    return E_SUCCESS;
  }
  if ((flags & SEEK_RESTART) && outputOffset != 0) {
    TZL_LOG(tzl::DIAG_ERROR, "Decoder", "Seek sanity check error - %x", flags);
    return Fail(E_INVALID_ARGUMENT);
  }
  m_keep = outputOffset != 0;
  Result soft = E_SUCCESS;
  // Without a key the seek still goes ahead, as an unverified one, and the caller learns of it
  // through the soft result.
  if ((flags & DECODE_VERIFY) && !m_haveKey) {
    soft = E_NOT_VERIFIED;
    flags &= ~DECODE_VERIFY;
  }
  if (m_finished || (flags & SEEK_RESTART)) Restart();
  if (flags & DECODE_VERIFY) {
    // Verified output needs the hash to run over every input byte from the start.
    if (!(m_hashing && outputOffset >= m_outOffset)) Restart();
    m_outSkip = outputOffset - m_outOffset;
    *inputOffset = m_inOffset + m_headerBufferSize;
    return soft;
  }
  if (!m_ready) {
    // The header is still needed to know the encoding, so the whole target becomes a skip and
    // input continues behind the bytes already held.
    m_outSkip = outputOffset;
    *inputOffset = m_headerBufferSize;
    return soft;
  }
  const uint64_t before = m_inOffset;
  Result r = E_SUCCESS;
  uint64_t in = 0;
  switch (m_type) {
    case DEC_NONE:
      // Plain bytes map one to one: behind a 1-byte header, output 100 is at input 101.
      m_inOffset = m_headerSize + outputOffset;
      m_outOffset = outputOffset;
      m_outSkip = 0;
      break;
    case DEC_FRAME:
      r = m_impl.frame->Seek(outputOffset, flags, &in);
      if (!IsSoft(r)) return Fail(r);
      // The frame reader counts input from the end of the header, so the header size is added
      // back.
      m_inOffset = m_headerSize + in;
      m_outOffset = outputOffset;
      m_outSkip = 0;
      break;
    case DEC_DECOMPRESS:
      // A compressed payload cannot be entered in the middle. Going back means starting over;
      // going forward keeps the state and discards the difference.
      if (outputOffset < m_outOffset) {
        m_impl.decompressor->Restart();
        m_inOffset = m_headerSize;
        m_outOffset = 0;
      }
      m_outSkip = outputOffset - m_outOffset;
      break;
    case DEC_CRYPT: {
      bool restarted = false;
      r = m_impl.crypt->Seek(outputOffset, flags, &in, &restarted);
      if (!IsSoft(r)) return Fail(r);
      m_inOffset = m_headerSize + in;
      // After an ARC4 restart the inner output begins at 0 again, so the whole target has to be
      // discarded; a Salsa20 block is already at the target.
      m_outOffset = restarted ? 0 : outputOffset;
      m_outSkip = restarted ? outputOffset : 0;
      break;
    }
  }
  // Input has been jumped over or will be read again, so the digest would be wrong from here on. A
  // forward seek in compressed data leaves the offset alone and hashing goes on.
  if (m_inOffset != before) {
    m_hashing = false;
    m_md5Active = false;
  }
  *inputOffset = m_inOffset;
  return Worse(soft, r);
}

}  // namespace quarn
