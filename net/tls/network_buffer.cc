#include "net/tls/network_buffer.h"

#include <cstring>

#include "net/base/diag_log.h"
#include "net/base/util.h"

namespace tzl {

NetworkBuffer::~NetworkBuffer() {
  m_lent = false;
  FreeRetired();
  Free(m_heap);
}

void NetworkBuffer::Reserve(uint32_t extra) {
  const uint64_t needed = uint64_t{m_size} + extra;
  if (!TZL_CHECK(needed <= 0xffffffffu)) return;
  if (needed <= Capacity()) return;
  uint32_t capacity;
  if (m_heap) {
    uint64_t grown = uint64_t{m_heapCapacity} * 3 / 2 + 1024;
    capacity = static_cast<uint32_t>(grown > needed ? grown : needed);
  } else {
    capacity = static_cast<uint32_t>(needed > kFirstHeapSize ? needed : kFirstHeapSize);
  }
  auto* block = static_cast<uint8_t*>(Allocate(capacity));
  std::memcpy(block, Data(), m_size);
  if (m_heap) Retire(m_heap);
  m_heap = block;
  m_heapCapacity = capacity;
}

void NetworkBuffer::Retire(uint8_t* block) {
  // The previous storage stays until the next consume; while a region is lent, every older
  // one stays too: a pending send may still read from any of them.
  if (m_spare) {
    if (m_lent) {
      m_retired.push_back(m_spare);
    } else {
      Free(m_spare);
    }
  }
  m_spare = block;
}

void NetworkBuffer::FreeRetired() {
  for (uint8_t* b : m_retired) Free(b);
  m_retired.clear();
  Free(m_spare);
  m_spare = nullptr;
}

void NetworkBuffer::Append(const void* data, uint32_t count) {
  Reserve(count);
  if (AppendSize() < count) return;
  std::memcpy(AppendSpace(), data, count);
  m_size += count;
}

void NetworkBuffer::Commit(uint32_t count) {
  if (!TZL_CHECK(count <= AppendSize())) count = AppendSize();
  m_size += count;
}

void NetworkBuffer::Consume(uint32_t count) {
  if (!TZL_CHECK(count <= m_size)) count = m_size;
  if (!TZL_CHECK(!m_lent)) return;
  std::memmove(Data(), Data() + count, m_size - count);
  m_size -= count;
  FreeRetired();
}

void NetworkBuffer::Return() {
  m_lent = false;
  for (uint8_t* b : m_retired) Free(b);
  m_retired.clear();
}

}  // namespace tzl
