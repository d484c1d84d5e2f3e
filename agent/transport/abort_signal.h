// A one-way signal that ends the agent exchanges in flight: set once (by Stop), it stays set.
// Pipe exchanges wait on its descriptor beside their socket; HTTP transfers ask it from
// libcurl's progress callback; waits between attempts end at once.
#pragma once

#include <atomic>
#include <cstdint>

namespace Agent {

class AbortSignal {
 public:
  AbortSignal();
  ~AbortSignal();
  AbortSignal(const AbortSignal&) = delete;
  AbortSignal& operator=(const AbortSignal&) = delete;

  void Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  // Readable once the signal is set; -1 when no descriptor could be made (then only IsSet and
  // Wait work, Wait in short steps).
  int fd() const { return fd_; }
  // Waits until the signal is set or `milliseconds` have passed; true when it is set.
  bool Wait(uint32_t milliseconds) const;

 private:
  std::atomic<bool> set_{false};
  int fd_ = -1;
};

}  // namespace Agent
