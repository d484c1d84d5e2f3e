/*
 * Computes MD5 over data that may arrive in pieces. Update counts the bits, keeps an incomplete
 * 64-byte block in the context and passes whole blocks to Compress, straight from the caller's
 * memory once no partial block is pending. Final sends the padding and the length through Update
 * as well, then writes out the state. The number of buffered bytes is derived from the bit count,
 * so the count and the block must change together.
 */
#include "archive/hash/md5.h"

#include <bit>
#include <cstring>
#include <utility>

namespace Zendra {
namespace {

// The sines table of RFC 1321: floor(|sin(i + 1)| * 2^32).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts: four per round, repeated four times within the round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The message word used by step i.
constexpr int WordIndex(int i) {
  switch (i / 16) {
    case 0:
      return i;
    case 1:
      // Step 17 reads word (5 * 17 + 1) % 16 = 6. The full step number serves as well as the step
      // within the round, since multiples of 16 vanish in the remainder.
      return (5 * i + 1) % 16;
    case 2:
      return (3 * i + 5) % 16;
    default:
      return (7 * i) % 16;
  }
}

template <int I>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, const uint32_t* x) {
  uint32_t f;
  if constexpr (I < 16) {
    // Picks c where b has a 1 bit and d where it has a 0 bit.
    f = d ^ (b & (c ^ d));
  } else if constexpr (I < 32) {
    f = (d & b) + (~d & c);  // the two terms share no bit, so the sum is their union
  } else if constexpr (I < 48) {
    f = b ^ c ^ d;
  } else {
    f = c ^ (b | ~d);
  }
  a = b + std::rotl(a + f + x[WordIndex(I)] + kSine[I], kShift[I / 16][I % 4]);
}

// Step i works on the registers rotated by i: (a, b, c, d), then (d, a, b, c), ...
template <size_t... I>
inline void AllSteps(uint32_t v[4], const uint32_t* x, std::index_sequence<I...>) {
  (Step<static_cast<int>(I)>(v[(64 - I) % 4], v[(65 - I) % 4], v[(66 - I) % 4], v[(67 - I) % 4], x), ...);
}

void Compress(uint32_t state[4], const uint8_t* data, size_t blocks) {
  uint32_t v[4] = {state[0], state[1], state[2], state[3]};
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t x[16];
    std::memcpy(x, data, 64);
    if constexpr (std::endian::native == std::endian::big) {
      for (uint32_t& w : x) w = __builtin_bswap32(w);
    }
    // The state from before the block is added back after the 64 steps, so it has to be saved
    // here.
    const uint32_t before[4] = {v[0], v[1], v[2], v[3]};
    AllSteps(v, x, std::make_index_sequence<64>());
    for (int i = 0; i < 4; ++i) v[i] += before[i];
  }
  for (int i = 0; i < 4; ++i) state[i] = v[i];
}

}  // namespace

void Md5Context::Init() { *this = Md5Context(); }

void Md5Context::Update(const void* bytes, size_t length) {
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  // Bytes waiting in block. The low word is enough, because the count modulo 64 depends only on
  // bits 3 to 8.
  const size_t used = (bitCountLow >> 3) & 63;
  // Summed in 64 bits so that a carry from the low word reaches the high one.
  const uint64_t bits = (static_cast<uint64_t>(bitCountHigh) << 32 | bitCountLow) + static_cast<uint64_t>(length) * 8;
  bitCountLow = static_cast<uint32_t>(bits);
  bitCountHigh = static_cast<uint32_t>(bits >> 32);
  if (length == 0) return;
  if (used > 0) {
    // With 60 bytes waiting and 100 arriving, 4 complete the block, the next 64 are compressed in
    // place and 32 are kept.
    const size_t take = length < 64 - used ? length : 64 - used;
    std::memcpy(block + used, in, take);
    in += take;
    length -= take;
    if (used + take < 64) return;
    Compress(state, block, 1);
  }
  Compress(state, in, length / 64);
  in += length / 64 * 64;
  std::memcpy(block, in, length % 64);
}

void Md5Context::Final(uint8_t digest[16]) {
  uint8_t tail[8];
  // The length is saved before padding, because the Update calls below advance the count.
  for (int i = 0; i < 4; ++i) {
    tail[i] = static_cast<uint8_t>(bitCountLow >> (8 * i));
    tail[4 + i] = static_cast<uint8_t>(bitCountHigh >> (8 * i));
  }
  const size_t used = (bitCountLow >> 3) & 63;
  static const uint8_t kPadding[64] = {0x80};
  // Pads to 56 bytes modulo 64, so the 8 length bytes complete a block: 55 waiting bytes take 1
  // byte of padding, 56 take 64, which is the most kPadding has to supply.
  Update(kPadding, used < 56 ? 56 - used : 120 - used);
  Update(tail, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state[i] >> (8 * j));
}

void Md5Digest(uint8_t digest[16], const void* bytes, size_t length) {
  Md5Context context;
  context.Update(bytes, length);
  context.Final(digest);
}

}  // namespace Zendra
