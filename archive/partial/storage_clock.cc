/*
 * Storage code gets its time and sleeps through three replaceable function pointers, each falling
 * back to the system's when null. They are swapped one by one, so a concurrent caller may briefly
 * see a mix of old and new.
 */
#include "archive/partial/storage_clock.h"

#include <atomic>

#include "platform/clock.h"

namespace Halvorn::Storage {
namespace {

std::atomic<Halvorn::Time::Timestamp (*)()> g_now{nullptr};
std::atomic<uint64_t (*)()> g_monotonic{nullptr};
std::atomic<void (*)(uint32_t)> g_sleep{nullptr};

}  // namespace

void SetStorageClockForTesting(const StorageClock* clock) {
  // Copies the pointers and keeps no reference to the struct, so it may be a local.
  g_now.store(clock ? clock->now : nullptr);
  g_monotonic.store(clock ? clock->monotonicMilliseconds : nullptr);
  g_sleep.store(clock ? clock->sleep : nullptr);
}

Halvorn::Time::Timestamp ClockNow() {
  auto f = g_now.load(std::memory_order_relaxed);
  return f ? f() : Halvorn::Time::Now();
}

uint64_t ClockMonotonicMilliseconds() {
  auto f = g_monotonic.load(std::memory_order_relaxed);
  return f ? f() : Halvorn::Time::MonotonicMilliseconds();
}

void ClockSleep(uint32_t milliseconds) {
  auto f = g_sleep.load(std::memory_order_relaxed);
  if (f) {
    f(milliseconds);
  } else {
    platform::SleepMilliseconds(milliseconds);
  }
}

}  // namespace Halvorn::Storage
