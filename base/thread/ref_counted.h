// The intrusive reference count used across the program.
#pragma once

#include <atomic>
#include <cstdint>

namespace Halvorn::Lock {

// A base with an atomic use count; the last Release deletes the object.
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  void AddRef() { uses_.fetch_add(1, std::memory_order_relaxed); }
  // Returns the count left; deletes the object at 0.
  int32_t Release() {
    int32_t left = uses_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  int32_t UseCount() const { return uses_.load(std::memory_order_acquire); }

 protected:
  virtual ~RefCounted() = default;

 private:
  std::atomic<int32_t> uses_{0};
};

// Holds one reference of a RefCounted object.
template <typename T>
class RefCountedPtr {
 public:
  RefCountedPtr() = default;
  explicit RefCountedPtr(T* object) { Assign(object); }
  RefCountedPtr(const RefCountedPtr& other) { Assign(other.object_); }
  RefCountedPtr& operator=(const RefCountedPtr& other) {
    Assign(other.object_);
    return *this;
  }
  ~RefCountedPtr() { Release(); }

  // The same object: nothing. Else the new object gains a reference first, then the old loses one.
  void Assign(T* object) {
    if (object == object_) return;
    if (object) object->AddRef();
    T* old = object_;
    object_ = object;
    if (old) old->Release();
  }
  void Release() {
    T* old = object_;
    object_ = nullptr;
    if (old) old->Release();
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace Halvorn::Lock
