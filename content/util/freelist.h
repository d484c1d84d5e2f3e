// Fixed-capacity object pools: N elements inline, and heap blocks of N elements each that are
// freed again as soon as none of their elements is in use. The frequent small objects of the
// file layer and the decoder come from these pools instead of the general heap.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

#include "net/base/diag_log.h"

namespace quarn {

template <class T, size_t N>
class FreeList {
  static_assert(N > 0, "a pool holds at least one element");

 public:
  FreeList() {
    for (size_t i = 0; i < N; ++i) {
      m_inline[i].m_block = nullptr;
      Link(&m_inline[i], i + 1 < N ? &m_inline[i + 1] : nullptr);
    }
    m_head = &m_inline[0];
  }
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;
  ~FreeList() {
    // Blocks still in use at exit are left to the process; the empty ones are already gone.
  }

  // Storage for one T; the caller constructs the object in it.
  void* Allocate() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_head) {
      Block* block = new Block;
      block->m_use = 0;
      for (size_t i = 0; i < N; ++i) {
        block->elements[i].m_block = block;
        Link(&block->elements[i], i + 1 < N ? &block->elements[i + 1] : nullptr);
      }
      block->next = m_blocks;
      m_blocks = block;
      m_head = &block->elements[0];
    }
    Element* e = m_head;
    m_head = Next(e);
    if (e->m_block) ++e->m_block->m_use;
    return e->storage;
  }

  // Gives back the storage of a T whose object was destroyed.
  void Release(void* storage) {
    if (!storage) return;
    Element* e = reinterpret_cast<Element*>(storage);
    std::lock_guard<std::mutex> lock(m_mutex);
    Block* block = e->m_block;
    if (!block) {
      Link(e, m_head);
      m_head = e;
      return;
    }
    if (!TZL_CHECK(block->m_use > 0)) return;
    if (--block->m_use > 0) {
      Link(e, m_head);
      m_head = e;
      return;
    }
    // The block's last element came back: take its other elements off the free list.
    for (Element** p = &m_head; *p;) {
      if ((*p)->m_block == block) {
        *p = Next(*p);
      } else {
        p = NextSlot(*p);
      }
    }
    Block** b = &m_blocks;
    while (*b && *b != block) b = &(*b)->next;
    if (!TZL_CHECK(*b == block)) return;
    *b = block->next;
    delete block;
  }

  // Heap blocks currently allocated (for tests and diagnostics).
  size_t HeapBlocks() {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (Block* b = m_blocks; b; b = b->next) ++n;
    return n;
  }

 private:
  struct Block;
  struct Element {
    // The storage of one T; while free, its first word links to the next free element.
    alignas(T) alignas(Element*) unsigned char storage[sizeof(T) < sizeof(Element*) ? sizeof(Element*) : sizeof(T)];
    Block* m_block;  // none for inline elements
  };
  struct Block {
    Element elements[N];
    Block* next;
    size_t m_use;
  };
  static_assert(offsetof(Element, storage) == 0, "storage comes first");

  static Element* Next(Element* e) { return *NextSlot(e); }
  static Element** NextSlot(Element* e) { return std::launder(reinterpret_cast<Element**>(e->storage)); }
  static void Link(Element* e, Element* next) { new (e->storage) Element*(next); }

  Element* m_head = nullptr;
  Element m_inline[N];
  Block* m_blocks = nullptr;
  std::mutex m_mutex;
};

}  // namespace quarn

// Routes a class's allocation and deletion through a pool of its own:
//   class X { QUARN_POOLED_CLASS(X); ... };   in the .cc: QUARN_POOLED_CLASS_IMPL(X, 8)
#define QUARN_POOLED_CLASS(T)                 \
 public:                                      \
  static void* operator new(size_t size);     \
  static void operator delete(void* storage); \
  static size_t PoolHeapBlocks()

#define QUARN_POOLED_CLASS_IMPL(T, N)                                    \
  namespace {                                                            \
  ::quarn::FreeList<T, N>& T##Pool() {                                   \
    static ::quarn::FreeList<T, N> pool;                                 \
    return pool;                                                         \
  }                                                                      \
  }                                                                      \
  void* T::operator new(size_t size) {                                   \
    if (!TZL_CHECK(size == sizeof(T))) throw std::bad_alloc();           \
    return T##Pool().Allocate();                                         \
  }                                                                      \
  void T::operator delete(void* storage) { T##Pool().Release(storage); } \
  size_t T::PoolHeapBlocks() { return T##Pool().HeapBlocks(); }
