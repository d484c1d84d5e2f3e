/*
 * Resizes through a fresh malloc block, so a failed allocation loses nothing; bytes beyond the old
 * size are left uninitialised for the caller to fill.
 */
#include "base/strings/heap_buffer.h"

#include <cstdlib>
#include <cstring>

namespace Halvorn {

bool HeapBuffer::Resize(uint32_t new_size) {
  if (new_size == size) return true;
  if (new_size == 0) {
    std::free(data);
    data = nullptr;
    size = 0;
    return true;
  }
  auto* grown = static_cast<uint8_t*>(std::malloc(new_size));
  if (!grown) return false;
  if (data) std::memcpy(grown, data, size < new_size ? size : new_size);
  std::free(data);
  data = grown;
  size = new_size;
  return true;
}

}  // namespace Halvorn
