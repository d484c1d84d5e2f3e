// Digest text: 16 bytes as 32 hexadecimal characters.
#pragma once

#include <cstdint>

namespace Halvorn::String {

// Writes 32 upper-case hexadecimal characters (high digit first) and a terminator: out needs 33.
void DigestToHex(const uint8_t digest[16], char out[33]);
// Reads 32 characters into 16 bytes, high digit first; both letter cases; any other character
// counts as 0 (the text must hold at least 32 characters).
void HexToDigest(const char* text, uint8_t digest[16]);

}  // namespace Halvorn::String
