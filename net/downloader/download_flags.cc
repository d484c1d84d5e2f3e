/*
 * Turns a bit set of request flags into text in the caller's buffer, skipping bits without a name.
 */
#include "net/downloader/download_flags.h"

#include <cstring>
#include <string>

namespace tzl {

const char* DownloadFlagsToString(uint32_t flags, char* buffer, size_t capacity) {
  if (capacity == 0) return buffer;
  std::string text;
  static const struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {{DOWNLOAD_FLAG_RETRY, "retry"},
                {DOWNLOAD_FLAG_DISABLE_HOST_RACING, "disable-host-racing"},
                {DOWNLOAD_FLAG_DYNAMIC, "dynamic"}};
  for (const auto& n : kNames) {
    if (!(flags & n.bit)) continue;
    if (!text.empty()) text += '|';
    text += n.name;
  }
  // This tests flags, not text, so 8 alone yields an empty string.
  if (flags == 0) text = "none";
  // One byte stays free for the terminator.
  size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return buffer;
}

}  // namespace tzl
