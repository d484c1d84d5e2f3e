// A growable byte buffer that keeps up to N bytes inline, so that table reads and sector work of
// ordinary sizes allocate nothing. Larger sizes live in a block of the base allocator.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/memory/memory.h"

namespace Halvorn {

template <uint32_t N>
class InlineBuffer {
 public:
  static constexpr uint32_t kInlineSize = N;

  InlineBuffer() = default;
  ~InlineBuffer() {
    if (!IsInline()) Halvorn::Memory::Free(m_data);
  }
  InlineBuffer(const InlineBuffer&) = delete;
  InlineBuffer& operator=(const InlineBuffer&) = delete;

  // Makes the capacity n, keeping the first min(capacity, n) bytes. Sizes up to N move inline;
  // larger ones get a heap block of exactly n bytes. False (and nothing changed) when no block
  // can be had.
  bool Resize(uint32_t n) {
    if (n <= N) {
      if (!IsInline()) {
        std::memcpy(m_inline, m_data, n < m_capacity ? n : m_capacity);
        Halvorn::Memory::Free(m_data);
        m_data = m_inline;
      }
      m_capacity = n;
      return true;
    }
    if (n == m_capacity) return true;
    void* block = nullptr;
    if (!Halvorn::Memory::AllocateTagged(&block, n, "Halvorn::InlineBuffer") || !block) return false;
    std::memcpy(block, m_data, n < m_capacity ? n : m_capacity);
    if (!IsInline()) Halvorn::Memory::Free(m_data);
    m_data = static_cast<uint8_t*>(block);
    m_capacity = n;
    return true;
  }

  uint8_t* Data() { return m_data; }
  const uint8_t* Data() const { return m_data; }
  uint32_t Capacity() const { return m_capacity; }
  bool IsInline() const { return m_data == m_inline; }

 private:
  uint32_t m_capacity = 0;
  uint8_t* m_data = m_inline;
  uint8_t m_inline[N];
};

}  // namespace Halvorn
