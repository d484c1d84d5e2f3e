#include "content/crypto/stream_ciphers.h"

#include <cstring>

#include <nettle/salsa20.h>

namespace quarn {

void Salsa20XorAt(const uint8_t* key, size_t keySize, const uint8_t nonce[8], uint64_t offset, uint8_t* data,
                  size_t size) {
  if (size == 0) return;
  salsa20_ctx ctx;
  if (keySize == SALSA20_256_KEY_SIZE) {
    salsa20_256_set_key(&ctx, key);
  } else {
    salsa20_128_set_key(&ctx, key);
  }
  salsa20_set_nonce(&ctx, nonce);
  // State words 8 and 9 hold the 64-bit block counter, low word first.
  uint64_t block = offset / SALSA20_BLOCK_SIZE;
  ctx.input[8] = static_cast<uint32_t>(block);
  ctx.input[9] = static_cast<uint32_t>(block >> 32);
  const size_t within = offset % SALSA20_BLOCK_SIZE;
  if (within != 0) {
    // The first bytes take the rest of their block: run a zeroed block holding them at their
    // position, then go on from the next counter value.
    uint8_t scratch[SALSA20_BLOCK_SIZE] = {};
    const size_t n = size < SALSA20_BLOCK_SIZE - within ? size : SALSA20_BLOCK_SIZE - within;
    std::memcpy(scratch + within, data, n);
    salsa20_crypt(&ctx, sizeof scratch, scratch, scratch);
    std::memcpy(data, scratch + within, n);
    SecureWipe(scratch, sizeof scratch);
    data += n;
    size -= n;
  }
  if (size != 0) salsa20_crypt(&ctx, size, data, data);
  SecureWipe(&ctx, sizeof ctx);
}

void Arc4Stream::SetKey(const uint8_t* key, size_t keySize) { arcfour_set_key(&m_ctx, keySize, key); }

void Arc4Stream::Discard(size_t count) {
  uint8_t scratch[256];
  while (count != 0) {
    const size_t n = count < sizeof scratch ? count : sizeof scratch;
    std::memset(scratch, 0, n);
    arcfour_crypt(&m_ctx, n, scratch, scratch);
    count -= n;
  }
  SecureWipe(scratch, sizeof scratch);
}

void Arc4Stream::Xor(uint8_t* data, size_t size) {
  if (size != 0) arcfour_crypt(&m_ctx, size, data, data);
}

void Arc4Stream::Wipe() { SecureWipe(&m_ctx, sizeof m_ctx); }

void SecureWipe(void* data, size_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  while (size-- != 0) *p++ = 0;
}

}  // namespace quarn
