/*
 * Tests the conversions at the epoch and at both saturation limits, checks the calendar arithmetic
 * against a slow independent walk through the years, and exercises the clocks and the tick count.
 * The tick test swaps in a fake source through process-wide state and puts the system's back at
 * the end, since later tests call TickCount64 too.
 */
#include "base/time/time.h"

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace Halvorn::Time {
namespace {

TEST(Time, FileTimeEdges) {
  EXPECT_EQ(FromFileTime(125911584000000000ull), 0);
  EXPECT_EQ(ToFileTime(0), 125911584000000000ull);
  EXPECT_EQ(ToFileTime(-1), 125911583999999999ull);  // floor, not toward zero
  EXPECT_EQ(ToFileTime(-100), 125911583999999999ull);
  EXPECT_EQ(ToFileTime(-101), 125911583999999998ull);
  // File time 0 is in 1601, well before the earliest timestamp.
  EXPECT_EQ(FromFileTime(0), kMinTimestamp);
  // The saturation thresholds, one on each side.
  EXPECT_EQ(FromFileTime(33677863631452241ull), kMinTimestamp);
  // This tick is 92233720368547758 ticks before 2000, or -9223372036854775800 ns, 8 ns above the
  // minimum. One tick lower falls outside the range.
  EXPECT_GT(FromFileTime(33677863631452242ull), kMinTimestamp);
  EXPECT_EQ(FromFileTime(218145304368547758ull), 9223372036854775800LL);
  EXPECT_EQ(FromFileTime(218145304368547759ull), kMaxTimestamp);
  EXPECT_EQ(FromFileTime(~0ull), kMaxTimestamp);
  // Round trip at 100-ns resolution.
  for (uint64_t ft : {33677863631452242ull, 125911584000000001ull, 132223104000000000ull, 218145304368547758ull})
    EXPECT_EQ(ToFileTime(FromFileTime(ft)), ft);
}

TEST(Time, CalendarEdges) {
  Calendar c;
  ToCalendar(-1, &c);
  EXPECT_EQ(c.year, 1999);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 31);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 59);
  EXPECT_EQ(c.second, 59);
  EXPECT_EQ(c.nanosecond, 999999999);
  EXPECT_EQ(c.day_of_year, 364);
  ToCalendar(0, &c);
  EXPECT_EQ(c.day_of_week, 6);  // 2000-01-01 was a Saturday

  // The March 1 rows show the leap rule: day 60 in 2000 and 2024, day 59 in 1900 and 2100, which
  // divide by 100 but not by 400.
  struct Row {
    int year, month, day, day_of_year, day_of_week;
  } rows[] = {
      {2000, 3, 1, 60, 3}, {1900, 3, 1, 59, 4}, {2024, 3, 1, 60, 5}, {2023, 12, 31, 364, 0}, {2100, 3, 1, 59, 1},
  };
  for (const Row& r : rows) {
    Calendar in;
    in.year = r.year;
    in.month = r.month;
    in.day = r.day;
    ToCalendar(FromCalendar(in), &c);
    EXPECT_EQ(c.year, r.year);
    EXPECT_EQ(c.day_of_year, r.day_of_year) << r.year;
    EXPECT_EQ(c.day_of_week, r.day_of_week) << r.year;
  }

  ToCalendar(kMinTimestamp, &c);
  EXPECT_EQ(c.year, 1707);
  EXPECT_EQ(c.month, 9);
  EXPECT_EQ(c.day, 22);
  EXPECT_EQ(c.nanosecond, 145224192);
  EXPECT_EQ(FromCalendar(c), kMinTimestamp);  // exact although its second starts before the minimum
  ToCalendar(kMaxTimestamp, &c);
  EXPECT_EQ(c.year, 2292);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(FromCalendar(c), kMaxTimestamp);
  // The other fields are still those of the maximum, so the year alone pushes the date out of
  // range on either side.
  c.year = 1600;
  EXPECT_EQ(FromCalendar(c), kMinTimestamp);
  c.year = 3000;
  EXPECT_EQ(FromCalendar(c), kMaxTimestamp);
}

// A plain day-by-day reference for the calendar arithmetic.
void Reference(int64_t ts, int* year, int* month, int* day, int* doy) {
  // Floors by truncating and then correcting for a negative remainder, so that the reference
  // shares no code with the functions under test.
  int64_t secs = ts / 1000000000;
  if (ts % 1000000000 < 0) --secs;
  int64_t days = secs / 86400;
  if (secs % 86400 < 0) --days;
  auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  // Walks year by year from 2000 until the day count fits inside the year; what is left is the
  // 0-based day of the year, which the month loop then reduces to a day of the month.
  int y = 2000;
  while (days < 0) days += leap(--y) ? 366 : 365;
  while (days >= (leap(y) ? 366 : 365)) days -= leap(y++) ? 366 : 365;
  *doy = static_cast<int>(days);
  static const int kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int m = 0;
  while (days >= kLen[m] + (m == 1 && leap(y))) days -= kLen[m] + (m == 1 && leap(y)), ++m;
  *year = y;
  *month = m + 1;
  *day = static_cast<int>(days) + 1;
}

TEST(Time, CalendarRoundTripAgainstReference) {
  // The fixed seed makes each run repeat the same values, and full 64-bit numbers spread them over
  // the whole timestamp range.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 100000; ++i) {
    int64_t ts = static_cast<int64_t>(rng());
    Calendar c;
    ToCalendar(ts, &c);
    int y, m, d, doy;
    Reference(ts, &y, &m, &d, &doy);
    ASSERT_EQ(c.year, y) << ts;
    ASSERT_EQ(c.month, m) << ts;
    ASSERT_EQ(c.day, d) << ts;
    ASSERT_EQ(c.day_of_year, doy) << ts;
    ASSERT_EQ(FromCalendar(c), ts);
  }
}

TEST(Time, NowFollowsTheSystemClock) {
  Timestamp now = Now();
  Timestamp system = FromFileTime(platform::WallFileTime());
  // Now is anchored to the system clock once and then follows the counter, so the two may drift a
  // little apart; two seconds are allowed.
  EXPECT_LT(std::llabs(now - system), 2000000000LL);
  Calendar c;
  ToCalendar(now, &c);
  EXPECT_GE(c.year, 2024);
  EXPECT_LE(Now() - now, 1000000000LL);
  EXPECT_GE(Now(), now);
}

// A TickSource is a plain function pointer and carries no context, so the fake value has to be a
// global.
std::atomic<uint32_t> g_fake_tick{0};
uint32_t FakeTick() { return g_fake_tick.load(); }

TEST(Time, TickCountWraps) {
  SetTickSourceForTesting(&FakeTick);
  g_fake_tick = 0xFFFFFF00u;
  EXPECT_EQ(TickCount64(), 0xFFFFFF00ull);
  // Lower than the tick before, so one wrap is counted: (1 << 32) + 0x10. The next wrap comes only
  // at 0, after 0xFFFFFFFF has passed without one.
  g_fake_tick = 0x10;
  EXPECT_EQ(TickCount64(), 0x100000010ull);
  g_fake_tick = 0x20;
  EXPECT_EQ(TickCount64(), 0x100000020ull);
  g_fake_tick = 0xFFFFFFFFu;
  EXPECT_EQ(TickCount64(), 0x1FFFFFFFFull);
  g_fake_tick = 0;
  EXPECT_EQ(TickCount64(), 0x200000000ull);
  SetTickSourceForTesting(nullptr);
  // Switching the source also cleared the wrap count, so the first system tick fits in 32 bits.
  EXPECT_LT(TickCount64(), 0x100000000ull);
}

TEST(Time, MonotonicCountersNeverGoBackAcrossThreads) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Kept per thread: each thread checks only that its own successive readings do not fall.
      uint64_t last = 0;
      for (int i = 0; i < 20000; ++i) {
        uint64_t now = MonotonicNanoseconds();
        if (now < last) ok = false;
        last = now;
        // The result is not checked; the call makes the threads compete for the tick spin lock.
        TickCount64();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ok.load());
  // Milliseconds are read first, so the later microsecond reading must be at least as large, while
  // the seconds may have moved on by one.
  uint64_t ms = MonotonicMilliseconds();
  uint64_t s = MonotonicSeconds();
  EXPECT_LE(s, ms / 1000 + 1);
  EXPECT_GE(MonotonicMicroseconds() / 1000, ms);
  static_assert(sizeof(MonotonicMilliseconds()) == 8, "64-bit milliseconds");
}

}  // namespace
}  // namespace Halvorn::Time
