// A byte queue with 24 KiB of inline storage that grows on the heap: the encrypted bytes of a
// TLS connection on their way to and from the socket.
//
// A region handed to an inner send or receive must not move or be freed while that operation
// is in flight. The owner says so with Lend/Return: while lent, storage replaced by a growth is
// retired instead of freed (the bytes a pending send reads stay where they are) and freed once
// the region is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tzl {

class NetworkBuffer {
 public:
  static constexpr uint32_t kInlineSize = 24576;
  static constexpr uint32_t kFirstHeapSize = 49152;

  NetworkBuffer() = default;
  ~NetworkBuffer();
  NetworkBuffer(const NetworkBuffer&) = delete;
  NetworkBuffer& operator=(const NetworkBuffer&) = delete;

  uint8_t* Data() { return m_heap ? m_heap : m_inline; }
  uint32_t Size() const { return m_size; }
  uint32_t Capacity() const { return m_heap ? m_heapCapacity : kInlineSize; }
  bool OnHeap() const { return m_heap != nullptr; }
  // Free room after the bytes held.
  uint8_t* AppendSpace() { return Data() + m_size; }
  uint32_t AppendSize() const { return Capacity() - m_size; }

  // Makes room for extra more bytes: with heap storage the new capacity is capacity * 3 / 2 +
  // 1,024 (or size + extra when larger); inline storage moves to a heap block of at least 49,152.
  void Reserve(uint32_t extra);
  void Append(const void* data, uint32_t count);
  // Counts bytes written into AppendSpace.
  void Commit(uint32_t count);
  // Drops count bytes from the front and moves the rest there.
  void Consume(uint32_t count);

  // A region of this buffer is in use by an operation in flight (see above).
  void Lend() { m_lent = true; }
  void Return();
  bool Lent() const { return m_lent; }
  // Storage kept for an operation in flight (for tests).
  size_t RetiredCount() const { return m_retired.size() + (m_spare ? 1 : 0); }

 private:
  void Retire(uint8_t* block);
  void FreeRetired();

  uint8_t m_inline[kInlineSize];
  uint8_t* m_heap = nullptr;
  uint32_t m_heapCapacity = 0;
  uint8_t* m_spare = nullptr;  // the storage before the last growth, freed by the next consume
  std::vector<uint8_t*> m_retired;
  uint32_t m_size = 0;
  bool m_lent = false;
};

}  // namespace tzl
