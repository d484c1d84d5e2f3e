// Flags of a download request and their text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tzl {

enum DownloadFlags : uint32_t {
  DOWNLOAD_FLAG_RETRY = 1,
  DOWNLOAD_FLAG_DISABLE_HOST_RACING = 2,
  DOWNLOAD_FLAG_DYNAMIC = 4,
};

// "retry|disable-host-racing|dynamic" for the set flags, "none" for 0; cut to the buffer and
// NUL-terminated. Returns buffer.
const char* DownloadFlagsToString(uint32_t flags, char* buffer, size_t capacity);

}  // namespace tzl
