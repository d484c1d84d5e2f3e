// MD5 digest of a file's content, used to verify installed files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "content/core/key.h"
#include "content/core/result.h"

namespace quarn {

class MD5Util {
 public:
  static constexpr size_t DEFAULT_BUFFER_SIZE = 65536;

  // Reads the file in pieces of bufferSize bytes. E_SUCCESS, E_FAILURE (file cannot be opened,
  // silently, or a read failed, logged) or E_CANCEL when cancel is given and set during the
  // read. The digest is finished in every case: it covers the bytes read so far.
  static Result FileMD5(uint8_t digest[16], const char* path, size_t bufferSize,
                        const std::atomic<bool>* cancel = nullptr);
  // The same with 64 KiB reads; on success the key holds the 16-byte digest.
  static Result FileMD5Key(Key* key, const char* path);
};

}  // namespace quarn
