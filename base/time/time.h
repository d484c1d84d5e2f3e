// Time: timestamps (nanoseconds since 2000-01-01 UTC), file times, calendar dates, the wall
// clock, monotonic counters and the 64-bit tick count.
#pragma once

#include <cstdint>

namespace Halvorn::Time {

// Signed nanoseconds since 2000-01-01 00:00:00 UTC: 1707-09-22 00:12:43.145224192 to
// 2292-04-10 23:47:16.854775807. Conversions saturate at both ends.
using Timestamp = int64_t;
inline constexpr Timestamp kMinTimestamp = INT64_MIN;
inline constexpr Timestamp kMaxTimestamp = INT64_MAX;

// File time (100-ns intervals since 1601-01-01 UTC) of 2000-01-01.
inline constexpr uint64_t kFileTime2000 = 125911584000000000ull;

struct Calendar {
  int32_t year = 2000;
  int32_t month = 1;  // 1-12
  int32_t day = 1;    // 1-31
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t nanosecond = 0;   // 0-999,999,999
  int32_t day_of_week = 6;  // 0 = Sunday
  int32_t day_of_year = 0;  // 0-based
};

Timestamp FromFileTime(uint64_t file_time);
// Rounds toward the earlier 100-ns tick, also before 2000.
uint64_t ToFileTime(Timestamp timestamp);

// The wall clock: the system time read once, advanced by the monotonic counter since (later
// changes of the system clock are not seen).
Timestamp Now();

// UTC calendar fields of a timestamp (with day of week and day of year).
void ToCalendar(Timestamp timestamp, Calendar* out);
// The timestamp of year..second plus nanosecond (day of week and day of year are ignored).
// Fields out of their range carry into the next larger one (month 13 is January of the next
// year). Saturates outside the representable range.
Timestamp FromCalendar(const Calendar& calendar);

// Monotonic counters, unsigned 64-bit: never go back, arbitrary origin.
uint64_t MonotonicNanoseconds();
uint64_t MonotonicMicroseconds();
uint64_t MonotonicMilliseconds();
uint64_t MonotonicSeconds();

// Milliseconds from a 32-bit tick that wraps every 49.7 days, extended to 64 bits by counting
// the wrap-arounds. Call it at least once per wrap period for the count to stay right.
uint64_t TickCount64();

// For tests: the 32-bit tick source of TickCount64 (null: the system's). Resets the wrap count.
using TickSource = uint32_t (*)();
void SetTickSourceForTesting(TickSource source);

// Frees the clock (the module "Halvorn::Time" shutdown); the next call makes a new one.
void Shutdown();

}  // namespace Halvorn::Time
