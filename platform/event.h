// Events: a signalled flag that threads wait on, auto-reset or manual-reset.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class Event {
 public:
  enum class Reset { kAuto, kManual };

  // An auto-reset event releases one waiter per Set and clears itself; a manual-reset event
  // stays set (releasing every waiter) until Reset.
  explicit Event(Reset reset = Reset::kAuto, bool initially_set = false)
      : manual_(reset == Reset::kManual), set_(initially_set) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Clear();  // the Windows ResetEvent
  bool IsSet() const;

  // Waits until the event is set, at most `milliseconds` (kInfinite: no limit).
  // True when it was set (an auto-reset event is then cleared), false on time-out.
  bool Wait(uint32_t milliseconds = kInfinite);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  const bool manual_;
  bool set_;
};

}  // namespace platform
