// A heap byte array with its size.
#pragma once

#include <cstdint>

namespace Halvorn {

struct HeapBuffer {
  uint32_t size = 0;
  uint8_t* data = nullptr;

  HeapBuffer() = default;
  ~HeapBuffer() { Resize(0); }
  HeapBuffer(const HeapBuffer&) = delete;
  HeapBuffer& operator=(const HeapBuffer&) = delete;

  // 0 frees; another size allocates, copies the common part and frees the old array.
  // False (buffer unchanged) when out of memory.
  bool Resize(uint32_t new_size);
};

}  // namespace Halvorn
