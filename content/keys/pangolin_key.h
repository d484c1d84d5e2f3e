// A user key for whole-file decryption, loaded from a small key file: 16 or 32 key bytes
// followed by the first 4 bytes of their MD5 digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "content/core/result.h"

namespace quarn {

class PangolinKey {
 public:
  static constexpr uint32_t MAX_SIZE = 32;

  PangolinKey() = default;
  // size must be 0, 16 or 32.
  PangolinKey(const uint8_t* bytes, uint32_t size);
  PangolinKey(const PangolinKey& other) { *this = other; }
  PangolinKey& operator=(const PangolinKey& other);
  ~PangolinKey();

  static bool IsValidSize(uint32_t size) { return size == 0 || size == 16 || size == 32; }

  // Reads "<directory>/<fileName>.pk". An empty file name gives the empty key and E_SUCCESS;
  // a missing, mis-sized or broken file E_INVALID_PANGOLINKEY (out is then unchanged).
  static Result Load(const std::string& fileName, const std::string& directory, PangolinKey* out);

  const uint8_t* data() const { return m_bytes; }
  uint32_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }

 private:
  uint8_t m_bytes[MAX_SIZE] = {};
  uint32_t m_size = 0;
};

}  // namespace quarn
