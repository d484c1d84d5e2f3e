// The stream ciphers of encrypted content: Salsa20/20 usable at any byte offset of its
// keystream, and ARC4 (kept only to read content encrypted with it).
#pragma once

#include <cstddef>
#include <cstdint>

#include <nettle/arcfour.h>

namespace quarn {

// XORs size bytes at data with the Salsa20/20 keystream starting at byte offset of the stream
// given by the key (16 or 32 bytes) and the 8-byte nonce. The 64-byte block counter is
// offset / 64; a start inside a block uses the rest of that block first.
void Salsa20XorAt(const uint8_t* key, size_t keySize, const uint8_t nonce[8], uint64_t offset, uint8_t* data,
                  size_t size);

// An ARC4 keystream position.
class Arc4Stream {
 public:
  void SetKey(const uint8_t* key, size_t keySize);
  // Moves the keystream on by count bytes without using them.
  void Discard(size_t count);
  void Xor(uint8_t* data, size_t size);
  // Overwrites the state with zeros.
  void Wipe();

 private:
  arcfour_ctx m_ctx{};
};

// Overwrites size bytes in a way the compiler keeps.
void SecureWipe(void* data, size_t size);

}  // namespace quarn
