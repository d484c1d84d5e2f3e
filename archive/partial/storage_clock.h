// The clocks of the storage layer: the wall clock of lock heartbeats and staleness, the
// monotonic milliseconds of the flush throttle and the rate meter, and the sleep between open
// attempts. Tests replace them to run the 50-second lock staleness and the retry schedule
// without waiting.
#pragma once

#include <cstdint>

#include "base/time/time.h"

namespace Halvorn::Storage {

struct StorageClock {
  Halvorn::Time::Timestamp (*now)() = nullptr;
  uint64_t (*monotonicMilliseconds)() = nullptr;
  void (*sleep)(uint32_t milliseconds) = nullptr;
};

// Replaces the clock; a field left null keeps the system's. Null restores the system's clock.
void SetStorageClockForTesting(const StorageClock* clock);

Halvorn::Time::Timestamp ClockNow();
uint64_t ClockMonotonicMilliseconds();
void ClockSleep(uint32_t milliseconds);

}  // namespace Halvorn::Storage
