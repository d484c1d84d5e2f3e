/*
 * Encodes data into frames, a header followed by blocks that each start with a mode letter, and
 * computes the key a frame is named by. WriteFrame cuts the data and has each piece encoded, then
 * AssembleFrame puts the header in front and hashes. Encoding recurses: an encrypted block wraps
 * one complete inner block, and a nested frame runs the whole process again inside a block. The
 * block's index travels down with it because the ciphers mix it into their key stream. The ciphers
 * work in place on the encoded bytes, and bad specifications or failed compression throw.
 */
#include "testing/frame-writer/frame_writer.h"

#include <cstring>
#include <stdexcept>

#include <lz4.h>
#include <nettle/md5.h>
#include <zlib.h>

namespace framewriter {

namespace {

// Most significant byte first: 0x0102 in 4 bytes gives 00 00 01 02. Higher bytes that do not fit
// are dropped.
void PutBE(Bytes& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// n must be 1 to 31, since shifting a 32-bit value by 32 is undefined.
uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

uint32_t LoadLE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The Salsa20/20 block function: 20 rounds over the 16-word state, then the state added.
void SalsaBlock(const uint32_t in[16], uint8_t out[64]) {
  uint32_t x[16];
  // The rounds work on a copy because the input is added at the end and the caller reuses its
  // state for the next block.
  std::memcpy(x, in, sizeof x);
  auto quarter = [&x](int a, int b, int c, int d) {
    x[b] ^= Rotl(x[a] + x[d], 7);
    x[c] ^= Rotl(x[b] + x[a], 9);
    x[d] ^= Rotl(x[c] + x[b], 13);
    x[a] ^= Rotl(x[d] + x[c], 18);
  };
  // Each pass is two rounds, first down the columns and then along the rows of the 4 by 4 state,
  // so ten passes make twenty.
  for (int round = 0; round < 10; ++round) {
    quarter(0, 4, 8, 12);
    quarter(5, 9, 13, 1);
    quarter(10, 14, 2, 6);
    quarter(15, 3, 7, 11);
    quarter(0, 1, 2, 3);
    quarter(5, 6, 7, 4);
    quarter(10, 11, 8, 9);
    quarter(15, 12, 13, 14);
  }
  for (int i = 0; i < 16; ++i) {
    const uint32_t v = x[i] + in[i];
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
}

}  // namespace

std::array<uint8_t, 16> Md5(const uint8_t* data, size_t size) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, size, data);
  std::array<uint8_t, 16> digest;
  md5_digest(&ctx, digest.size(), digest.data());
  return digest;
}

// Encrypts or decrypts, as both are the same XOR. A size of 32 uses both halves of the key; any
// other size reads 16 bytes and uses them twice, so the key must have at least that many.
void Salsa20Xor(const uint8_t* key, size_t keySize, const uint8_t nonce[8], uint64_t offset, uint8_t* data,
                size_t size) {
  static const char kSigma[] = "expand 32-byte k";
  static const char kTau[] = "expand 16-byte k";
  const char* constants = keySize == 32 ? kSigma : kTau;
  const uint8_t* upper = keySize == 32 ? key + 16 : key;
  uint32_t state[16];
  state[0] = LoadLE(reinterpret_cast<const uint8_t*>(constants));
  state[5] = LoadLE(reinterpret_cast<const uint8_t*>(constants) + 4);
  state[10] = LoadLE(reinterpret_cast<const uint8_t*>(constants) + 8);
  state[15] = LoadLE(reinterpret_cast<const uint8_t*>(constants) + 12);
  for (int i = 0; i < 4; ++i) {
    state[1 + i] = LoadLE(key + 4 * i);
    state[11 + i] = LoadLE(upper + 4 * i);
  }
  state[6] = LoadLE(nonce);
  state[7] = LoadLE(nonce + 4);
  for (size_t i = 0; i < size;) {
    const uint64_t position = offset + i;
    // The block number is the counter, so work can start at any byte. Offset 100 is block 1 from
    // stream byte 36; after 28 bytes the loop goes on with block 2 from its start.
    const uint64_t block = position / 64;
    state[8] = static_cast<uint32_t>(block);
    state[9] = static_cast<uint32_t>(block >> 32);
    uint8_t stream[64];
    SalsaBlock(state, stream);
    for (size_t k = position % 64; k < 64 && i < size; ++k, ++i) data[i] ^= stream[k];
  }
}

// RC4 with the first drop bytes of key stream thrown away. keySize must not be 0, as the key index
// is taken modulo it.
void Arc4Xor(const uint8_t* key, size_t keySize, size_t drop, uint8_t* data, size_t size) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % keySize]) & 255;
    std::swap(s[i], s[j]);
  }
  // Eight-bit counters wrap at 256 by themselves, which keeps the table indexes in range.
  uint8_t i = 0, j = 0;
  for (size_t n = 0; n < drop + size; ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    const uint8_t k = s[static_cast<uint8_t>(s[i] + s[j])];
    if (n >= drop) data[n - drop] ^= k;
  }
}

// Writes a 10-byte header (a 1, the plain size in 8 bytes, the shift), then the compressed blocks
// with no lengths between them. With shift 14, 40000 bytes become blocks of 16384, 16384 and 7232;
// empty data gives the header alone.
Bytes Lz4Stream(const uint8_t* data, size_t size, unsigned shift) {
  Bytes out{1};
  PutBE(out, size, 8);
  out.push_back(static_cast<uint8_t>(shift));
  const size_t blockSize = size_t{1} << shift;
  LZ4_stream_t* stream = LZ4_createStream();
  // Each block may refer back into the previous block only: the dictionary is reloaded from
  // a copy of that block alone before every block.
  Bytes dict, current;
  for (size_t pos = 0; pos < size; pos += blockSize) {
    const size_t n = std::min(blockSize, size - pos);
    current.assign(data + pos, data + pos + n);
    LZ4_resetStream_fast(stream);
    if (!dict.empty()) LZ4_loadDict(stream, reinterpret_cast<const char*>(dict.data()), static_cast<int>(dict.size()));
    Bytes compressed(LZ4_compressBound(static_cast<int>(n)));
    const int c = LZ4_compress_fast_continue(stream, reinterpret_cast<const char*>(current.data()),
                                             reinterpret_cast<char*>(compressed.data()), static_cast<int>(n),
                                             static_cast<int>(compressed.size()), 1);
    if (c <= 0) throw std::runtime_error("LZ4 compression failed");
    out.insert(out.end(), compressed.begin(), compressed.begin() + c);
    // LZ4 refers to the dictionary's memory instead of copying it, so the block just packed must
    // stay unchanged through the next round. The swap keeps it in dict, and the next assign
    // overwrites the older buffer.
    dict.swap(current);
  }
  LZ4_freeStream(stream);
  return out;
}

// index is the block's place in its frame and matters only to encrypted blocks, which need the
// same number again for decryption.
Bytes WriteBlock(const BlockSpec& spec, const uint8_t* data, size_t size, uint32_t index) {
  Bytes out;
  out.reserve(size + 64);
  out.push_back(static_cast<uint8_t>(spec.mode));
  switch (spec.mode) {
    case 'N':
      out.insert(out.end(), data, data + size);
      break;
    case 'Z': {
      // n goes in as the buffer's capacity and comes back as the compressed length, so only the
      // first n bytes are kept.
      uLongf n = compressBound(size);
      Bytes z(n);
      if (compress2(z.data(), &n, data, size, spec.zlibLevel) != Z_OK) throw std::runtime_error("deflate failed");
      out.insert(out.end(), z.begin(), z.begin() + n);
      break;
    }
    case '4': {
      const Bytes s = Lz4Stream(data, size, spec.lz4Shift);
      out.insert(out.end(), s.begin(), s.end());
      break;
    }
    case 'E': {
      if (spec.inner.size() != 1) throw std::invalid_argument("an encrypted block holds one block");
      // The inner block is encoded with its own mode letter and then encrypted whole, so
      // decrypting yields a block that can be decoded like any other. The key name and IV stay
      // readable in front, each behind a one-byte length, which limits them to 255 bytes.
      Bytes plain = WriteBlock(spec.inner[0], data, size, index);
      out.push_back(static_cast<uint8_t>(spec.keyName.size()));
      out.insert(out.end(), spec.keyName.begin(), spec.keyName.end());
      out.push_back(static_cast<uint8_t>(spec.iv.size()));
      out.insert(out.end(), spec.iv.begin(), spec.iv.end());
      out.push_back(static_cast<uint8_t>(spec.cipher));
      // Shorter keys are filled up with zeros and longer ones cut to 16 bytes.
      uint8_t key[16] = {};
      std::memcpy(key, spec.key.data(), std::min<size_t>(spec.key.size(), 16));
      if (spec.cipher == 'S') {
        uint8_t nonce[8] = {};
        std::memcpy(nonce, spec.iv.data(), std::min<size_t>(spec.iv.size(), 8));
        // Mixing in the index gives blocks with the same key and IV different streams. It goes low
        // byte first: index 258 changes nonce[0] by 2 and nonce[1] by 1.
        for (int i = 0; i < 4; ++i) nonce[i] ^= static_cast<uint8_t>(index >> (8 * i));
        Salsa20Xor(key, 16, nonce, 0, plain.data(), plain.size());
      } else {
        // Any cipher letter but 'S' comes here. The RC4 key is the MD5 of 28 bytes: the index in 8
        // bytes, high byte first, 4 bytes of IV and the 16-byte key. The index is widened because
        // shifting 32 bits by up to 56 is undefined.
        uint8_t seed[28] = {};
        for (int i = 0; i < 8; ++i) seed[i] = static_cast<uint8_t>(uint64_t{index} >> (56 - 8 * i));
        std::memcpy(seed + 8, spec.iv.data(), std::min<size_t>(spec.iv.size(), 4));
        std::memcpy(seed + 12, key, 16);
        const auto rc4Key = Md5(seed, sizeof seed);
        Arc4Xor(rc4Key.data(), rc4Key.size(), 768, plain.data(), plain.size());
      }
      out.insert(out.end(), plain.begin(), plain.end());
      break;
    }
    case 'F': {
      // The nested frame numbers its blocks from 0 again, and its own key is not kept.
      const Frame f = WriteFrame(spec.inner, spec.innerTable, data, size);
      out.insert(out.end(), f.bytes.begin(), f.bytes.end());
      break;
    }
    default:
      throw std::invalid_argument("unknown block mode");
  }
  return out;
}

Frame WriteFrame(const std::vector<BlockSpec>& blocks, bool table, const uint8_t* data, size_t size) {
  // Without a table nothing records where blocks end, so just one is allowed.
  if (blocks.empty() || (!table && blocks.size() != 1)) throw std::invalid_argument("bad block list");
  std::vector<Bytes> raw;
  std::vector<uint64_t> logical;
  size_t pos = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Size 0 takes all that is left: sizes 100 and 0 over 1000 bytes give 100 and 900. Comparing
    // with size - pos cannot wrap, since pos stays within size.
    const size_t n = blocks[i].size == 0 ? size - pos : blocks[i].size;
    if (n > size - pos) throw std::invalid_argument("blocks exceed the data");
    raw.push_back(WriteBlock(blocks[i], data + pos, n, static_cast<uint32_t>(i)));
    logical.push_back(n);
    pos += n;
  }
  return AssembleFrame(raw, logical, table);
}

// raw holds encoded blocks with their mode letters, logical their decoded sizes; with a table both
// need the same length.
Frame AssembleFrame(const std::vector<Bytes>& raw, const std::vector<uint64_t>& logical, bool table) {
  Frame frame;
  Bytes& out = frame.bytes;
  out = {'Q', 'F', 'R', 'M'};
  if (table) {
    // The header size counts everything from the magic on: 12 fixed bytes, then 24 per block for
    // two 4-byte sizes and an MD5. Two blocks give 60.
    PutBE(out, 12 + 24 * raw.size(), 4);
    out.push_back(0x0F);
    PutBE(out, raw.size(), 3);
    for (size_t i = 0; i < raw.size(); ++i) {
      PutBE(out, raw[i].size(), 4);
      PutBE(out, logical[i], 4);
      const auto md5 = Md5(raw[i].data(), raw[i].size());
      out.insert(out.end(), md5.begin(), md5.end());
    }
  } else {
    PutBE(out, 0, 4);
  }
  // Taken before the blocks are added, because the key of a frame with a table covers just these
  // bytes.
  frame.headerSize = out.size();
  for (const Bytes& r : raw) {
    out.insert(out.end(), r.begin(), r.end());
    frame.rawSizes.push_back(r.size());
  }
  // The table holds the MD5 of each block, so hashing the header also pins the contents. Without a
  // table the whole frame is hashed.
  frame.ekey = table ? Md5(out.data(), frame.headerSize) : Md5(out.data(), out.size());
  return frame;
}

// The last block takes the remainder: 10000 bytes in blocks of 4096 give 4096, 4096 and 1808.
// Empty data still gives one block, as WriteFrame refuses an empty list. blockSize must not be 0
// when there is data, or the loop would not advance.
std::vector<BlockSpec> EvenBlocks(char mode, size_t blockSize, size_t size) {
  std::vector<BlockSpec> blocks;
  for (size_t pos = 0; pos < size || blocks.empty(); pos += blockSize) {
    BlockSpec b;
    b.mode = mode;
    b.size = std::min(blockSize, size - pos);
    blocks.push_back(b);
    if (size == 0) break;
  }
  return blocks;
}

}  // namespace framewriter
