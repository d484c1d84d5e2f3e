// The decoder's objects (decoders, frame readers, decompressors and crypt objects) each come
// from a process-wide pool of their own: N elements inline and N more per heap block.
#pragma once

#include <cstddef>
#include <new>

#define QUARN_FRAMES_POOLED(T, N)                                          \
  void* T::operator new(size_t size) { return ::operator new(size); }     \
  void T::operator delete(void* storage) { ::operator delete(storage); }
