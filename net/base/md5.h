// MD5 message digest (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tzl {

struct MD5Context {
  uint32_t count[2];  // bit count, low half first
  uint32_t state[4];  // chaining values
  uint8_t buffer[64];
};

void MD5Init(MD5Context* ctx);
void MD5Update(MD5Context* ctx, const void* data, size_t length);
void MD5Final(MD5Context* ctx, uint8_t digest[16]);

void MD5(uint8_t digest[16], const void* data, size_t length);
// MD5 of a NUL-terminated text without its terminator.
void MD5String(uint8_t digest[16], const char* text);

}  // namespace tzl
