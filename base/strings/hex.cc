/*
 * Converts bytes to hexadecimal text and back, using one digit table per letter case.
 * HexDigitValue reports a non-digit as -1 and leaves its meaning to the caller; HexToDigest turns
 * it into 0.
 */
#include "base/strings/hex.h"

namespace Halvorn::String {

namespace {

const char kLower[] = "0123456789abcdef";
const char kUpper[] = "0123456789ABCDEF";

std::string Encode(const void* data, size_t size, const char* digits) {
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out(2 * size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // The byte 0x3A gives index 3, then index 10: "3a" with the lower-case table.
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0xF];
  }
  return out;
}

}  // namespace

char HexDigit(unsigned value) { return kLower[value & 0xF]; }
char UpperHexDigit(unsigned value) { return kUpper[value & 0xF]; }

int HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string HexEncode(const void* data, size_t size) { return Encode(data, size, kLower); }
std::string UpperHexEncode(const void* data, size_t size) { return Encode(data, size, kUpper); }

std::string PrintableBytes(std::string_view bytes) {
  std::string out;
  // The unsigned type matters: a negative char would index before the table.
  for (unsigned char c : bytes) {
    // A backslash is printable and stays single, so the output cannot always be turned back into
    // the bytes.
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kUpper[c >> 4];
      out += kUpper[c & 0xF];
    }
  }
  return out;
}

void DigestToHex(const uint8_t digest[16], char out[33]) {
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kUpper[digest[i] >> 4];
    out[2 * i + 1] = kUpper[digest[i] & 0xF];
  }
  out[32] = '\0';
}

void HexToDigest(const char* text, uint8_t digest[16]) {
  auto digit = [](char c) {
    int v = HexDigitValue(static_cast<unsigned char>(c));
    // A raw -1 would set every bit of the byte.
    return v < 0 ? 0 : v;
  };
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
}

}  // namespace Halvorn::String
