// The stream coder of files encrypted with a user key held on the local disk: Salsa20/20 keyed
// with the user key (16 or 32 bytes) and, per file, the last 8 bytes of the file's key as the
// nonce. Applying it twice gives the input back, and any piece of a file can be coded on its
// own at its offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/core/key.h"

namespace quarn {

class PangolinCoder {
 public:
  PangolinCoder() = default;
  // size must be 0 (no key), 16 or 32.
  PangolinCoder(const void* key, size_t size);
  ~PangolinCoder();
  PangolinCoder(const PangolinCoder& other);
  PangolinCoder& operator=(const PangolinCoder& other);

  // Back to no key.
  void Reset();
  bool HasKey() const { return m_userKey.size != 0; }

  // Codes size bytes in place that lie at the given offset of the file whose key is fileKey
  // (at least 8 bytes).
  void Apply(void* buffer, const Key& fileKey, uint64_t offset, uint32_t size) const;

 private:
  struct UserKey {
    uint8_t bytes[32] = {};
    uint32_t size = 0;
  };
  UserKey m_userKey;
};

}  // namespace quarn
