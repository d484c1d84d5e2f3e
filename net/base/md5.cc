/*
 * Computes MD5 digests, in one call or over data that arrives in pieces. MD5Init sets the chaining
 * values, MD5Update compresses whole 64-byte blocks and keeps the remainder in the context, and
 * MD5Final sends the padding and the length through that same update before it writes the digest.
 * The fill level of the buffer is not stored but derived from the bit count, so count and buffer
 * must change together. MD5Final clears the context, so the next digest has to start with MD5Init
 * again.
 */
#include "net/base/md5.h"

#include <cstring>

namespace tzl {

namespace {

// c must lie in 1..31, as shifting a 32-bit value by 32 is undefined; the steps below use 4 to 23.
inline uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Built byte by byte, low byte first, so the result does not depend on the machine's byte order
// and p needs no alignment. The bytes 01 02 03 04 give 0x04030201.
inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Bitwise choice without a branch: a 1 in x takes the bit of y, a 0 the bit of z.
#define TZL_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same choice with z as the selector: a 1 takes x, a 0 takes y.
#define TZL_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define TZL_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define TZL_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements, so it cannot be the body of an unbraced if or loop. Sums wrap modulo
// 2^32, which the algorithm relies on.
#define TZL_MD5_STEP(f, a, b, c, d, x, t, s) \
  (a) += f((b), (c), (d)) + (x) + (t);       \
  (a) = Rotl((a), (s)) + (b)

// Runs the compression function over `blocks` consecutive 64-byte blocks.
void Transform(uint32_t state[4], const uint8_t* p, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks != 0; --blocks, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = Load32(p + 4 * i);
    // The 64 steps overwrite all four words; adding the saved values back afterwards chains this
    // block to the one before.
    const uint32_t sa = a, sb = b, sc = c, sd = d;

    // Round one takes the message words in order. The values never move between variables; the
    // argument order rotates instead, so four steps update a, d, c and b once each.
    TZL_MD5_STEP(TZL_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    TZL_MD5_STEP(TZL_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    TZL_MD5_STEP(TZL_MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    TZL_MD5_STEP(TZL_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    TZL_MD5_STEP(TZL_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    TZL_MD5_STEP(TZL_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    TZL_MD5_STEP(TZL_MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    TZL_MD5_STEP(TZL_MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    TZL_MD5_STEP(TZL_MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    TZL_MD5_STEP(TZL_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    TZL_MD5_STEP(TZL_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    TZL_MD5_STEP(TZL_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    TZL_MD5_STEP(TZL_MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    TZL_MD5_STEP(TZL_MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    TZL_MD5_STEP(TZL_MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    TZL_MD5_STEP(TZL_MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    // Round two starts at word 1 and advances by 5 modulo 16: 1, 6, 11, 0, 5 and so on.
    TZL_MD5_STEP(TZL_MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    TZL_MD5_STEP(TZL_MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    TZL_MD5_STEP(TZL_MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    TZL_MD5_STEP(TZL_MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    TZL_MD5_STEP(TZL_MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    TZL_MD5_STEP(TZL_MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    TZL_MD5_STEP(TZL_MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    TZL_MD5_STEP(TZL_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    TZL_MD5_STEP(TZL_MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    TZL_MD5_STEP(TZL_MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    TZL_MD5_STEP(TZL_MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    TZL_MD5_STEP(TZL_MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    TZL_MD5_STEP(TZL_MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    TZL_MD5_STEP(TZL_MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    TZL_MD5_STEP(TZL_MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    TZL_MD5_STEP(TZL_MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Round three starts at word 5 and advances by 3 modulo 16.
    TZL_MD5_STEP(TZL_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    TZL_MD5_STEP(TZL_MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    TZL_MD5_STEP(TZL_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    TZL_MD5_STEP(TZL_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    TZL_MD5_STEP(TZL_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    TZL_MD5_STEP(TZL_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    TZL_MD5_STEP(TZL_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    TZL_MD5_STEP(TZL_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    TZL_MD5_STEP(TZL_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    TZL_MD5_STEP(TZL_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    TZL_MD5_STEP(TZL_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    TZL_MD5_STEP(TZL_MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    TZL_MD5_STEP(TZL_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    TZL_MD5_STEP(TZL_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    TZL_MD5_STEP(TZL_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    TZL_MD5_STEP(TZL_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // Round four starts at word 0 and advances by 7 modulo 16.
    TZL_MD5_STEP(TZL_MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    TZL_MD5_STEP(TZL_MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    TZL_MD5_STEP(TZL_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    TZL_MD5_STEP(TZL_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    TZL_MD5_STEP(TZL_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    TZL_MD5_STEP(TZL_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    TZL_MD5_STEP(TZL_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    TZL_MD5_STEP(TZL_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    TZL_MD5_STEP(TZL_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    TZL_MD5_STEP(TZL_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    TZL_MD5_STEP(TZL_MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    TZL_MD5_STEP(TZL_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    TZL_MD5_STEP(TZL_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    TZL_MD5_STEP(TZL_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    TZL_MD5_STEP(TZL_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    TZL_MD5_STEP(TZL_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    a += sa;
    b += sb;
    c += sc;
    d += sd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef TZL_MD5_F
#undef TZL_MD5_G
#undef TZL_MD5_H
#undef TZL_MD5_I
#undef TZL_MD5_STEP

}  // namespace

// The buffer needs no clearing: with a count of 0 none of its bytes is taken as used.
void MD5Init(MD5Context* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void MD5Update(MD5Context* ctx, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Bytes waiting in the buffer. After 70 bytes the count is 560 bits; 560 >> 3 is 70 and 70 & 63
  // is 6. This must be read before the count advances.
  const size_t used = (ctx->count[0] >> 3) & 63;
  // Joined to 64 bits so that a carry out of the low half reaches the high half.
  const uint64_t bits =
      (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) + (static_cast<uint64_t>(length) << 3);
  ctx->count[0] = static_cast<uint32_t>(bits);
  ctx->count[1] = static_cast<uint32_t>(bits >> 32);
  if (used != 0) {
    const size_t room = 64 - used;
    // Strictly less: a piece that exactly fills the block has to be compressed now, because the
    // next call would compute used as 0 and overwrite it.
    if (length < room) {
      std::memcpy(ctx->buffer + used, p, length);
      return;
    }
    std::memcpy(ctx->buffer + used, p, room);
    Transform(ctx->state, ctx->buffer, 1);
    p += room;
    length -= room;
  }
  // Whole blocks are compressed straight from the caller's memory without a copy.
  const size_t blocks = length / 64;
  if (blocks) {
    Transform(ctx->state, p, blocks);
    p += blocks * 64;
    length -= blocks * 64;
  }
  // The buffer is empty here, so the tail goes to its front. Feeding 200 bytes to a fresh context
  // compresses 3 blocks and leaves 8 bytes.
  if (length) std::memcpy(ctx->buffer, p, length);
}

void MD5Final(MD5Context* ctx, uint8_t digest[16]) {
  // The length is captured before the padding, because the updates below advance the count as
  // well.
  uint8_t bits[8];
  for (int i = 0; i < 4; ++i) {
    bits[i] = static_cast<uint8_t>(ctx->count[0] >> (8 * i));
    bits[4 + i] = static_cast<uint8_t>(ctx->count[1] >> (8 * i));
  }
  static const uint8_t kPadding[64] = {0x80};
  const size_t used = (ctx->count[0] >> 3) & 63;
  // Pads to 56 modulo 64, which leaves exactly 8 bytes for the length, and adds at least one byte.
  // A used of 10 gives 46; 56 gives 64, the whole of kPadding, and spills into a further block.
  const size_t pad = used < 56 ? 56 - used : 120 - used;
  MD5Update(ctx, kPadding, pad);
  MD5Update(ctx, bits, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(ctx->state[i] >> (8 * j));
  }
  // The chaining values are zero from here on, so the context needs MD5Init before any further
  // use.
  std::memset(ctx, 0, sizeof(*ctx));
}

void MD5(uint8_t digest[16], const void* data, size_t length) {
  MD5Context ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, data, length);
  MD5Final(&ctx, digest);
}

void MD5String(uint8_t digest[16], const char* text) { MD5(digest, text, std::strlen(text)); }

}  // namespace tzl
