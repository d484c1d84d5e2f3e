// MD5 (RFC 1321) for the archive's table, member and block digests.
//
// The context is a plain value: the checksum layer saves and restores running states by copying
// it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zendra {

struct Md5Context {
  uint32_t bitCountLow = 0;
  uint32_t bitCountHigh = 0;
  uint32_t state[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  uint8_t block[64] = {};

  void Init();
  void Update(const void* bytes, size_t length);
  // Writes the digest; the context must be initialised again before further use.
  void Final(uint8_t digest[16]);
};

// Init, Update and Final in one call.
void Md5Digest(uint8_t digest[16], const void* bytes, size_t length);

}  // namespace Zendra
