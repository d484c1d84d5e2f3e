/*
 * Reads the system's monotonic and wall clocks and puts threads to sleep, keeping no state of its
 * own.
 */
#include "platform/clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

namespace platform {

uint64_t MonotonicNanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t WallFileTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Times before 1601 cannot be expressed; the clock is never set that far back.
  int64_t intervals = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
  return static_cast<uint64_t>(intervals + static_cast<int64_t>(kFileTimeUnixEpoch));
}

uint32_t TickCount32() { return static_cast<uint32_t>(MonotonicNanoseconds() / 1000000ull); }

void SleepMilliseconds(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // 1500 ms becomes 1 s and 500000000 ns; tv_nsec must stay below one second.
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep stores the time left in ts, so the next round sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void YieldThread() { sched_yield(); }

}  // namespace platform
