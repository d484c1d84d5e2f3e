// Hexadecimal digits: single digits, byte strings and the 16-byte digest text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Halvorn::String {

// Hexadecimal digit of the low four bits of value.
char HexDigit(unsigned value);
char UpperHexDigit(unsigned value);
// Value 0..15 of a hexadecimal digit of either case, -1 for any other character.
int HexDigitValue(int c);

// Two digits per byte, high digit first.
std::string HexEncode(const void* data, size_t size);
std::string UpperHexEncode(const void* data, size_t size);

// Bytes of outside data as a message may quote them: printable ASCII as it is, every other byte
// as \xHH, so that a byte order mark or a control byte shows as what it is.
std::string PrintableBytes(std::string_view bytes);

// Writes 32 upper-case hexadecimal characters (high digit first) and a terminator: out needs 33.
void DigestToHex(const uint8_t digest[16], char out[33]);
// Reads 32 characters into 16 bytes, high digit first; both letter cases; any other character
// counts as 0 (the text must hold at least 32 characters).
void HexToDigest(const char* text, uint8_t digest[16]);

}  // namespace Halvorn::String
