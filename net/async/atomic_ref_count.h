// Intrusive reference counting of the network library's shared objects: a virtual deleting
// destructor followed by an atomic 32-bit count, held through hvz::intrusive_ptr.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace hvz {

class atomic_ref_count_root {
 public:
  atomic_ref_count_root() = default;
  atomic_ref_count_root(const atomic_ref_count_root&) = delete;
  atomic_ref_count_root& operator=(const atomic_ref_count_root&) = delete;
  virtual ~atomic_ref_count_root() = default;

  void add_ref() const { m_count.fetch_add(1, std::memory_order_relaxed); }
  void release() const {
    if (m_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t use_count() const { return m_count.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<int32_t> m_count{0};
};

// The base of counted objects; the argument names the most derived interface, when one is
// wanted for documentation, and changes nothing.
template <class T = void>
class atomic_ref_count_base : public atomic_ref_count_root {};

template <class T>
class intrusive_ptr {
 public:
  intrusive_ptr() = default;
  intrusive_ptr(T* p) : m_p(p) {  // NOLINT: made from a fresh object
    if (m_p) m_p->add_ref();
  }
  intrusive_ptr(const intrusive_ptr& o) : intrusive_ptr(o.m_p) {}
  template <class U>
  intrusive_ptr(const intrusive_ptr<U>& o) : intrusive_ptr(o.get()) {}
  intrusive_ptr(intrusive_ptr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  ~intrusive_ptr() {
    if (m_p) m_p->release();
  }
  intrusive_ptr& operator=(const intrusive_ptr& o) {
    intrusive_ptr(o).swap(*this);
    return *this;
  }
  // Releases the old object and takes the new one without touching its count.
  intrusive_ptr& operator=(intrusive_ptr&& o) noexcept {
    intrusive_ptr(std::move(o)).swap(*this);
    return *this;
  }
  void reset() { intrusive_ptr().swap(*this); }
  void swap(intrusive_ptr& o) noexcept { std::swap(m_p, o.m_p); }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  friend bool operator==(const intrusive_ptr& a, std::nullptr_t) { return a.m_p == nullptr; }
  friend bool operator!=(const intrusive_ptr& a, std::nullptr_t) { return a.m_p != nullptr; }
  friend bool operator==(const intrusive_ptr& a, const intrusive_ptr& b) { return a.m_p == b.m_p; }

 private:
  T* m_p = nullptr;
};

}  // namespace hvz
