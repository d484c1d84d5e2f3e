/*
 * Converts between nanosecond timestamps, 100-ns file times and calendar fields, and serves a wall
 * clock, monotonic counters and a widened tick count. The conversions are plain arithmetic that
 * goes to 128 bits where 64 could overflow and clamps through Saturate. Now and the monotonic
 * counters pass through GetClock, which builds one shared Clock on first use and registers the
 * module's shutdown. TickCount64 keeps separate state under its own spin lock and does not need
 * the Clock.
 */
#include "base/time/time.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/module/using.h"
#include "platform/clock.h"

namespace Halvorn::Time {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;
// Days from 1970-01-01 to 2000-01-01.
constexpr int64_t kDays1970To2000 = 10957;
// Nanoseconds from 1601-01-01 to 2000-01-01.
constexpr __int128 kNs1601To2000 = static_cast<__int128>(kFileTime2000) * 100;

struct Clock {
  uint64_t counter_at_start;
  Timestamp timestamp_at_start;
};

std::atomic<Clock*> g_clock{nullptr};
std::mutex g_clock_mutex;

void ReleaseTimeModule() { Halvorn::Using::Release("Halvorn::Time"); }

Clock* GetClock() {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees a filled Clock. The mutex is taken only when there is none, and the second load catches a
  // thread that got there first.
  Clock* clock = g_clock.load(std::memory_order_acquire);
  if (clock) return clock;
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  clock = g_clock.load(std::memory_order_relaxed);
  if (clock) return clock;
  // Stays true after Shutdown, so a clock made later does not register the module or the exit
  // handler again.
  static bool registered = false;
  if (!registered) {
    registered = true;
    Halvorn::Using::StaticModule("Halvorn::Time", &Shutdown, {});
    std::atexit(ReleaseTimeModule);
  }
  clock = new Clock{platform::MonotonicNanoseconds(), FromFileTime(platform::WallFileTime())};
  g_clock.store(clock, std::memory_order_release);
  return clock;
}

Timestamp Saturate(__int128 ns) {
  if (ns < static_cast<__int128>(kMinTimestamp)) return kMinTimestamp;
  if (ns > static_cast<__int128>(kMaxTimestamp)) return kMaxTimestamp;
  return static_cast<Timestamp>(ns);
}

// Built-in division truncates toward zero, so the quotient is lowered by one when there is a
// remainder and the signs differ: -1 / 100 gives 0, here -1. Dates before 2000 depend on this.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days since 1970-01-01 of a proleptic Gregorian date (any month is folded into 1-12 first).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Whole years are carried out of the month first: month 13 becomes month 1 of the next year,
  // month 0 becomes month 12 of the year before.
  y += FloorDiv(m - 1, 12);
  m = m - 1 - FloorDiv(m - 1, 12) * 12 + 1;
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps the month formula below free of leap cases.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int32_t* m, int32_t* d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. The last day of an era, 146096,
  // gives (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

std::atomic<TickSource> g_tick_source{nullptr};
std::atomic<int> g_tick_lock{0};
uint32_t g_last_tick = 0;
uint32_t g_tick_wraps = 0;

}  // namespace

Timestamp FromFileTime(uint64_t file_time) { return Saturate(static_cast<__int128>(file_time) * 100 - kNs1601To2000); }

uint64_t ToFileTime(Timestamp timestamp) {
  // The sum stays positive over the whole range: kMinTimestamp gives 33677863631452241.
  return static_cast<uint64_t>(FloorDiv(timestamp, 100) + static_cast<int64_t>(kFileTime2000));
}

Timestamp Now() {
  Clock* clock = GetClock();
  uint64_t elapsed = platform::MonotonicNanoseconds() - clock->counter_at_start;
  return Saturate(static_cast<__int128>(clock->timestamp_at_start) + elapsed);
}

void ToCalendar(Timestamp timestamp, Calendar* out) {
  if (!out) return;
  int64_t seconds = FloorDiv(timestamp, kNsPerSecond);
  // The remainder is negative before 2000 and is shifted up to match the floored second: -1
  // becomes 999999999.
  int64_t ns = timestamp % kNsPerSecond;
  out->nanosecond = static_cast<int32_t>(ns < 0 ? ns + kNsPerSecond : ns);
  int64_t days = FloorDiv(seconds, kSecondsPerDay);
  int64_t of_day = seconds - days * kSecondsPerDay;
  out->hour = static_cast<int32_t>(of_day / 3600);
  out->minute = static_cast<int32_t>(of_day / 60 % 60);
  out->second = static_cast<int32_t>(of_day % 60);
  int64_t year;
  CivilFromDays(days + kDays1970To2000, &year, &out->month, &out->day);
  out->year = static_cast<int32_t>(year);
  // 2000-01-01 was a Saturday.
  out->day_of_week = static_cast<int32_t>(days - FloorDiv(days + 6, 7) * 7 + 6);
  static const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  out->day_of_year = kDaysBefore[out->month - 1] + out->day - 1 + ((IsLeap(year) && out->month > 2) ? 1 : 0);
}

Timestamp FromCalendar(const Calendar& c) {
  int64_t days = DaysFromCivil(c.year, c.month, c.day) - kDays1970To2000;
  // Summed in 128 bits and clamped only at the end, because the second holding kMinTimestamp
  // starts before the minimum and would overflow before its nanoseconds are added.
  __int128 seconds = static_cast<__int128>(days) * kSecondsPerDay + static_cast<int64_t>(c.hour) * 3600 +
                     static_cast<int64_t>(c.minute) * 60 + c.second;
  return Saturate(seconds * kNsPerSecond + c.nanosecond);
}

uint64_t MonotonicNanoseconds() {
  // Called for its first-use setup only; the counter value is the platform's own.
  GetClock();
  return platform::MonotonicNanoseconds();
}
uint64_t MonotonicMicroseconds() { return MonotonicNanoseconds() / 1000; }
uint64_t MonotonicMilliseconds() { return MonotonicNanoseconds() / 1000000; }
uint64_t MonotonicSeconds() { return MonotonicNanoseconds() / 1000000000; }

uint64_t TickCount64() {
  // A small spin lock: the caller whose increment yields 1 owns it.
  while (g_tick_lock.fetch_add(1, std::memory_order_acq_rel) != 0) {
    // A failed attempt takes back its own increment, so the count can fall to 0 again.
    g_tick_lock.fetch_sub(1, std::memory_order_acq_rel);
    platform::YieldThread();
  }
  // Read under the lock: a tick taken earlier but compared after another thread's newer one would
  // count as a wrap.
  TickSource source = g_tick_source.load(std::memory_order_acquire);
  uint32_t tick = source ? source() : platform::TickCount32();
  if (tick < g_last_tick) ++g_tick_wraps;
  g_last_tick = tick;
  uint64_t result = (static_cast<uint64_t>(g_tick_wraps) << 32) + tick;
  g_tick_lock.fetch_sub(1, std::memory_order_acq_rel);
  return result;
}

void SetTickSourceForTesting(TickSource source) {
  while (g_tick_lock.fetch_add(1, std::memory_order_acq_rel) != 0) {
    g_tick_lock.fetch_sub(1, std::memory_order_acq_rel);
    platform::YieldThread();
  }
  g_tick_source.store(source, std::memory_order_release);
  // With the last tick at 0, the new source's first reading cannot count as a wrap.
  g_last_tick = 0;
  g_tick_wraps = 0;
  g_tick_lock.fetch_sub(1, std::memory_order_acq_rel);
}

void Shutdown() {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  delete g_clock.exchange(nullptr);
}

}  // namespace Halvorn::Time
