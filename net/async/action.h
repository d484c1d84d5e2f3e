// A one-shot callable that an operation hands to a dispatcher when it completes, and the
// block caches from which frequent completions take their storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "net/async/atomic_ref_count.h"
#include "net/base/diag_log.h"
#include "net/base/util.h"

namespace tzl {

// A move-only handle that owns one use of an ImplBase. MakeAction wraps a functor in an Impl,
// Invoke runs it, and the release of the last use calls Destroy, whether or not the functor ran.
// Moving hands the use over without touching the count.
class Action {
 public:
  class ImplBase {
   public:
    virtual ~ImplBase() = default;
    virtual void Invoke() = 0;

    void AddUse() { m_useCount.fetch_add(1, std::memory_order_relaxed); }
    // The acquire and release order lets the thread that drops the last use see the others' writes
    // before it destroys the object.
    void Release() {
      if (m_useCount.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
    }

   protected:
    // Destroys the object and frees its storage.
    virtual void Destroy() { delete this; }

    // Neither locked nor atomic, so one object must not be invoked from two threads at once.
    bool m_called = false;

   private:
    // Starts at 0 because the Action that takes the object adds the first use in Assign.
    std::atomic<int32_t> m_useCount{0};
  };

  template <class F>
  class Impl : public ImplBase {
   public:
    template <class G>
    explicit Impl(G&& f) : m_functor(std::forward<G>(f)) {}
    void Invoke() override {
      if (!TZL_CHECK(!m_called)) return;
      m_functor();
      m_called = true;
    }

   private:
    F m_functor;
  };

  Action() = default;
  explicit Action(ImplBase* impl) { Assign(impl); }
  Action(Action&& o) noexcept : m_impl(std::exchange(o.m_impl, nullptr)) {}
  Action& operator=(Action&& o) noexcept {
    // Without this test a self-move would release the object and then keep the pointer to it.
    if (this != &o) {
      if (m_impl) m_impl->Release();
      m_impl = std::exchange(o.m_impl, nullptr);
    }
    return *this;
  }
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;
  ~Action() {
    if (m_impl) m_impl->Release();
  }

  // Holds impl (one more use) and releases what was held before.
  void Assign(ImplBase* impl) {
    if (impl == m_impl) return;
    // Added before the old object goes, since destroying that one could drop the last other use of
    // impl.
    if (impl) impl->AddUse();
    if (m_impl) m_impl->Release();
    m_impl = impl;
  }
  void Invoke() {
    if (m_impl) m_impl->Invoke();
  }
  void Reset() { Assign(nullptr); }
  explicit operator bool() const { return m_impl != nullptr; }

 private:
  ImplBase* m_impl = nullptr;
};

template <class F>
Action MakeAction(F&& f) {
  return Action(new Action::Impl<std::decay_t<F>>(std::forward<F>(f)));
}

// A cache of N storage blocks shared by the completions made from it.
template <unsigned N>
class ActionFreeList : public hvz::atomic_ref_count_base<ActionFreeList<N>> {
 public:
  ~ActionFreeList() override {
    for (void*& b : m_slots) Free(b);
  }

  void* Allocate(size_t size) {
    // Rounds up to a multiple of 8: 41 gives 48, 40 stays 40.
    const size_t padded = (size + 7) & ~size_t{7};
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first size served fixes the size of all slots for the list's life; another size goes to
    // the heap.
    if (m_blockSize != 0 && m_blockSize != size) return tzl::Allocate(padded);
    if (m_inUse < N) {
      m_blockSize = static_cast<uint32_t>(size);
      if (!m_slots[m_inUse]) m_slots[m_inUse] = tzl::Allocate(padded);
      return m_slots[m_inUse++];
    }
    return tzl::Allocate(padded);
  }

  void Deallocate(void* block) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (uint32_t i = 0; i < m_inUse; ++i) {
        if (m_slots[i] != block) continue;
        // Keep the lent blocks a contiguous prefix of the slots.
        if (i != m_inUse - 1) std::swap(m_slots[i], m_slots[m_inUse - 1]);
        --m_inUse;
        return;
      }
    }
    // Not a lent slot, so the block came from the heap, because the cache was full or the size
    // differed.
    Free(block);
  }

  // For tests.
  uint32_t blocksInUse() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inUse;
  }
  void* slot(unsigned i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_slots[i];
  }

 private:
  std::mutex m_mutex;
  uint32_t m_blockSize = 0;
  // Slots below this index are lent; those from it on hold returned blocks or nothing.
  uint32_t m_inUse = 0;
  void* m_slots[N] = {};
};

// A handle for one block: it keeps the list alive from Allocate until Deallocate, after which it
// is empty.
template <unsigned N>
class ActionFreeListAllocator {
 public:
  ActionFreeListAllocator() = default;
  explicit ActionFreeListAllocator(ActionFreeList<N>* freeList) : m_freeList(freeList) {
    TZL_CHECK(freeList != nullptr);
  }
  void* Allocate(size_t size) {
    if (!TZL_CHECK(m_freeList != nullptr)) return tzl::Allocate(size);
    return m_freeList->Allocate(size);
  }
  // Gives the block back and drops this handle's reference on the list.
  void Deallocate(void* block) {
    // The local reference keeps the list, and the mutex it locks, alive until the call below has
    // returned.
    hvz::intrusive_ptr<ActionFreeList<N>> list = std::move(m_freeList);
    if (list) {
      list->Deallocate(block);
    } else {
      Free(block);
    }
  }

 private:
  hvz::intrusive_ptr<ActionFreeList<N>> m_freeList;
};

// An Action whose storage comes from a free list.
template <class F, unsigned N>
class AllocImpl final : public Action::Impl<F> {
 public:
  template <class G>
  AllocImpl(ActionFreeListAllocator<N> allocator, G&& f)
      : Action::Impl<F>(std::forward<G>(f)), m_allocator(std::move(allocator)) {}

 protected:
  void Destroy() override {
    // Moved out first, because the destructor ends m_allocator while the block still has to go
    // back to the list.
    ActionFreeListAllocator<N> allocator = std::move(m_allocator);
    this->~AllocImpl();
    allocator.Deallocate(this);
  }

 private:
  ActionFreeListAllocator<N> m_allocator;
};

template <unsigned N, class F>
Action MakeAction(ActionFreeListAllocator<N> allocator, F&& f) {
  using Impl = AllocImpl<std::decay_t<F>, N>;
  void* storage = allocator.Allocate(sizeof(Impl));
  return Action(new (storage) Impl(std::move(allocator), std::forward<F>(f)));
}

}  // namespace tzl
