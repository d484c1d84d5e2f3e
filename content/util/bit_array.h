// Bit arrays over bytes: bit i lives in byte i / 8 under the mask 0x80 >> (i % 8), so the first
// bit of a byte is its most significant one. Used by the install-manifest tags and by the
// decompressor's buffer allocator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarn {

inline bool BitArrayGet(const uint8_t* bits, size_t index) { return bits[index / 8] & (0x80 >> (index % 8)); }
// Sets or clears one bit; returns the new byte.
uint8_t BitArraySet(uint8_t* bits, size_t index, bool value);
// Sets or clears bits first .. end - 1.
void BitArraySetRange(uint8_t* bits, size_t first, size_t end, bool value);
// Index of the first bit in first .. end - 1 equal to value; end when there is none.
size_t BitArrayFind(const uint8_t* bits, size_t first, size_t end, bool value);
// The first of count bytes that differs from value; none when all are equal.
const uint8_t* FindDifferingByte(const uint8_t* bytes, uint8_t value, size_t count);
void AndBytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t length);
void OrBytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t length);

// ASCII letters and digits only.
inline bool IsAlphaNumeric(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace quarn
