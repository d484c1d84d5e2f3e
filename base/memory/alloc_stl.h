// A standard-library allocator over the base allocator chain (Halvorn::Memory).
#pragma once

#include <cstddef>
#include <new>

#include "base/memory/memory.h"

namespace Halvorn::Memory {

template <typename T>
struct AllocSTL {
  using value_type = T;

  AllocSTL() noexcept = default;
  template <typename U>
  AllocSTL(const AllocSTL<U>&) noexcept {}

  // Throws std::bad_alloc when the chain gives nothing (also after its shutdown).
  T* allocate(size_t n) {
    if (n > kMaxBlockSize / sizeof(T)) throw std::bad_alloc();
    void* block = nullptr;
    if (!Allocate(&block, n * sizeof(T)) || !block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) noexcept { Free(block); }

  template <typename U>
  bool operator==(const AllocSTL<U>&) const noexcept {
    return true;
  }
};

}  // namespace Halvorn::Memory
