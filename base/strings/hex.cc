#include "base/strings/hex.h"

namespace Halvorn::String {

namespace {
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}
}  // namespace

void DigestToHex(const uint8_t digest[16], char out[33]) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  out[32] = '\0';
}

void HexToDigest(const char* text, uint8_t digest[16]) {
  for (int i = 0; i < 16; ++i)
    digest[i] = static_cast<uint8_t>(DigitValue(text[2 * i]) << 4 | DigitValue(text[2 * i + 1]));
}

}  // namespace Halvorn::String
