// First-in first-out queues between threads.
//
// ThreadSafeQueue: a deque under a critical section; every public operation takes the lock.
// BlockingQueue adds an auto-reset event, set when a push makes the queue non-empty, so that a
// consumer can sleep while the queue is empty. Both are used through pointers to the base.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "platform/critical_section.h"
#include "platform/event.h"

namespace Halvorn::Util {

template <typename T>
class ThreadSafeQueue {
 public:
  ThreadSafeQueue() = default;
  virtual ~ThreadSafeQueue() = default;  // remaining items are destroyed, not run
  ThreadSafeQueue(const ThreadSafeQueue&) = delete;
  ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

  virtual void Push(const T& item) {
    platform::CriticalSectionGuard guard(lock_);
    PushUnlocked(item);
  }

  // The front item; the queue must not be empty. The reference stays valid only while no
  // other thread pops (one consumer).
  virtual T& Front() {
    platform::CriticalSectionGuard guard(lock_);
    return items_.front();
  }

  // Removes the front item; false when the queue was empty.
  virtual bool PopFront() {
    platform::CriticalSectionGuard guard(lock_);
    if (items_.empty()) return false;
    items_.pop_front();
    return true;
  }

  // Moves the front item into out and removes it; false (out untouched) when empty.
  virtual bool TryPop(T& out) {
    platform::CriticalSectionGuard guard(lock_);
    return TryPopUnlocked(out);
  }

  // Exchanges the whole content with the caller's deque (a drain in constant time).
  void SwapContents(std::deque<T>& other) {
    platform::CriticalSectionGuard guard(lock_);
    if (&other != &items_) items_.swap(other);
  }

  size_t Size() {
    platform::CriticalSectionGuard guard(lock_);
    return items_.size();
  }

  bool Empty() { return Size() == 0; }

  // For callers that hold the lock already (Lock/Unlock).
  void PushUnlocked(const T& item) { items_.push_back(item); }
  bool TryPopUnlocked(T& out) {
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }
  void Lock() { lock_.Enter(); }
  void Unlock() { lock_.Leave(); }

 protected:
  platform::CriticalSection lock_;
  std::deque<T> items_;
};

template <typename T>
class BlockingQueue : public ThreadSafeQueue<T> {
 public:
  BlockingQueue() = default;

  // Appends; when the queue now holds exactly one item, sets the event.
  void Push(const T& item) override {
    bool wake;
    {
      platform::CriticalSectionGuard guard(this->lock_);
      this->PushUnlocked(item);
      wake = this->items_.size() == 1;
    }
    if (wake) event_.Set();
  }

  // Takes the front item when there is one. Otherwise waits once for the event (at most
  // `milliseconds`) and tries again. May return false with the queue still empty, for example
  // when the event was left set by an item taken without waiting: callers loop.
  bool TryPop(T& out) override { return Pop(out); }

  bool Pop(T& out, uint32_t milliseconds = platform::kInfinite) {
    {
      platform::CriticalSectionGuard guard(this->lock_);
      if (this->TryPopUnlocked(out)) return true;
    }
    event_.Wait(milliseconds);
    platform::CriticalSectionGuard guard(this->lock_);
    return this->TryPopUnlocked(out);
  }

 private:
  platform::Event event_{platform::Event::Reset::kAuto, false};
};

}  // namespace Halvorn::Util
