// Clocks: monotonic counter, wall clock, the 32-bit millisecond tick, sleeping.
#pragma once

#include <cstdint>

namespace platform {

// Nanoseconds of a monotonic clock (CLOCK_MONOTONIC); never goes back, arbitrary origin.
uint64_t MonotonicNanoseconds();

// Counts per second of MonotonicNanoseconds (the "performance counter frequency").
inline constexpr uint64_t kMonotonicFrequency = 1000000000ull;

// Wall clock as a Windows file time: 100-ns intervals since 1601-01-01 00:00:00 UTC.
uint64_t WallFileTime();

// 100-ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// Milliseconds of the monotonic clock cut to 32 bits: wraps after about 49.7 days, as the
// Windows tick count does. Use only where that wrap is the point (64-bit counters elsewhere).
uint32_t TickCount32();

// Sleeps the calling thread; 0 only yields.
void SleepMilliseconds(uint32_t milliseconds);
void YieldThread();

}  // namespace platform
