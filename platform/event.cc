#include "platform/event.h"

#include <chrono>

namespace platform {

void Event::Set() {
  // Notified under the lock: a waiter that returns may destroy the event at once.
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = true;
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void Event::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

bool Event::Wait(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (milliseconds == kInfinite) {
    cv_.wait(lock, [this] { return set_; });
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return set_; })) {
    return false;
  }
  if (!manual_) set_ = false;
  return true;
}

}  // namespace platform
