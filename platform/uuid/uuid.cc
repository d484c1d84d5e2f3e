/*
 * Fills a local buffer from getrandom, stamps the fixed bits and copies it out; the text form is
 * built from those bytes in order.
 */
#include "platform/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>

namespace platform {

bool CreateUuid(uint8_t out[kUuidBytes]) {
  uint8_t bytes[kUuidBytes];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    // An interrupted call is retried; a short read keeps its bytes and the loop asks for the rest.
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(n);
  }
  // Only the high bits change: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  for (size_t i = 0; i < kUuidBytes; ++i) out[i] = bytes[i];
  return true;
}

std::string FormatUuid(const uint8_t uuid[kUuidBytes]) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(kUuidTextLength);
  for (size_t i = 0; i < kUuidBytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[uuid[i] >> 4]);
    text.push_back(kDigits[uuid[i] & 0x0F]);
  }
  return text;
}

std::string CreateUuidText() {
  uint8_t uuid[kUuidBytes];
  if (!CreateUuid(uuid)) return std::string();
  return FormatUuid(uuid);
}

}  // namespace platform
