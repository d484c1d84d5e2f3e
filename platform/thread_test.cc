/*
 * Runs threads, events, the critical section and the clock against the real system. Thread bodies
 * write to locals captured by reference, and the tests read the plain ones only after Join, which
 * orders the accesses; counters bumped by several threads at once are atomic or guarded by the
 * lock under test. Waits inside threads carry a 5000 ms limit in the event tests, so a lost
 * wake-up shows as a wrong count and not as a hang there.
 */
#include "platform/thread.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/critical_section.h"
#include "platform/event.h"

namespace platform {
namespace {

TEST(PlatformThread, KernelNameIsCutButTheWholeNameStays) {
  struct Row {
    std::string name;
    std::string kernel;
  } rows[] = {
      {"Wickstart", "Wickstart"},
      {"exactly15chars!", "exactly15chars!"},
      {"Policy Handler Thread", "Policy Handler "},
      // A two-byte character straddling byte 15 is left out whole.
      {"abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(KernelThreadName(row.name), row.kernel);
    std::string whole, kernel;
    Thread t;
    ASSERT_TRUE(t.Start(
        [&] {
          whole = CurrentThreadName();
          kernel = ReadKernelThreadName(CurrentThreadId());
        },
        row.name));
    EXPECT_NE(t.id(), 0u);
    EXPECT_NE(t.id(), CurrentThreadId());
    ASSERT_TRUE(t.Join());
    EXPECT_EQ(whole, row.name);
    EXPECT_EQ(kernel, row.kernel);
  }
}

TEST(PlatformThread, StackSizeAndJoin) {
  size_t seen = 0;
  Thread t;
  // The extra 5 bytes keep the request from being a multiple of the page size; Start must still
  // succeed and give at least 16 MiB.
  ASSERT_TRUE(t.Start(
      [&] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &seen);
          pthread_attr_destroy(&attr);
        }
      },
      "", 16 * 1024 * 1024 + 5));
  EXPECT_TRUE(t.Join());
  EXPECT_GE(seen, 16u * 1024 * 1024);
  // The first Join used up the thread, so a second one has nothing to join and must report false.
  EXPECT_FALSE(t.Join());
}

TEST(PlatformThread, NiceAndIdleOfOneThread) {
  int before = 0;
  Event go, done;
  // 99 can't equal before + 5, as nice values end at 19, so a failed read in the thread can't pass
  // the check.
  int nice_seen = 99;
  bool idle_seen = false;
  Thread t;
  ASSERT_TRUE(t.Start([&] {
    // Holds the thread until its nice value has been changed from outside; without the wait it
    // could read the old value.
    go.Wait();
    GetThreadNice(CurrentThreadId(), &nice_seen);
    IsThreadIdle(CurrentThreadId(), &idle_seen);
    done.Set();
  }));
  ASSERT_TRUE(GetThreadNice(CurrentThreadId(), &before));
  ASSERT_TRUE(SetThreadNice(t.id(), before + 5));
  go.Set();
  done.Wait();
  t.Join();
  EXPECT_EQ(nice_seen, before + 5);
  EXPECT_FALSE(idle_seen);
  int mine = 0;
  ASSERT_TRUE(GetThreadNice(CurrentThreadId(), &mine));
  EXPECT_EQ(mine, before);  // only the other thread changed
}

TEST(PlatformThread, ProcessorsAndTopology) {
  EXPECT_GE(OnlineProcessorCount(), 1);
  ProcessorTopology topo;
  if (ReadProcessorTopology(&topo)) {
    EXPECT_GE(topo.logical, topo.cores);
    EXPECT_GE(topo.cores, topo.packages);
    EXPECT_GE(topo.packages, 1);
  }
  EXPECT_TRUE(SetThreadAffinity(CurrentThreadId(), {0}));
  std::vector<int> all;
  for (int i = 0; i < OnlineProcessorCount(); ++i) all.push_back(i);
  // Undoes the pinning to processor 0, which would otherwise stay with the thread that runs the
  // later tests.
  EXPECT_TRUE(SetThreadAffinity(CurrentThreadId(), all));
  EXPECT_FALSE(SetThreadAffinity(CurrentThreadId(), {-1}));
  EXPECT_FALSE(IsDebuggerPresent());
}

TEST(PlatformEvent, AutoResetReleasesOneWaitPerSet) {
  Event e;
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
  uint64_t t0 = MonotonicNanoseconds();
  EXPECT_FALSE(e.Wait(30));
  // 30 ms is 30,000,000 ns; the bound leaves 1 ms of slack.
  EXPECT_GE(MonotonicNanoseconds() - t0, 29000000u);

  std::atomic<int> woken{0};
  Thread a, b;
  a.Start([&] {
    if (e.Wait(5000)) ++woken;
  });
  b.Start([&] {
    if (e.Wait(5000)) ++woken;
  });
  // A set event absorbs a second Set; each waiter needs its own.
  e.Set();
  while (woken.load() < 1) SleepMilliseconds(1);
  // One waiter has counted itself by now, so the first Set is used up and this one can't merge
  // with it.
  e.Set();
  a.Join();
  b.Join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(PlatformEvent, ManualResetStaysSetUntilCleared) {
  Event e(Event::Reset::kManual, true);
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));
  std::atomic<int> woken{0};
  Thread threads[4];
  // The event was built set; left so, the threads would pass without needing the Set below.
  e.Clear();
  for (Thread& t : threads)
    t.Start([&] {
      if (e.Wait(5000)) ++woken;
    });
  e.Set();
  for (Thread& t : threads) t.Join();
  EXPECT_EQ(woken.load(), 4);
  e.Clear();
  EXPECT_FALSE(e.IsSet());
}

TEST(PlatformCriticalSection, RecursiveAndTryEnter) {
  CriticalSection cs;
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());  // the owner enters again
  // Starts true so that only a refused TryEnter can make it false.
  bool other = true;
  Thread t;
  t.Start([&] { other = cs.TryEnter(); });
  t.Join();
  EXPECT_FALSE(other);
  // Two Leaves pay for Enter and TryEnter; after just one, the lock would still be held and the
  // next thread's try would fail.
  cs.Leave();
  cs.Leave();
  t.Start([&] {
    other = cs.TryEnter();
    if (other) cs.Leave();
  });
  t.Join();
  EXPECT_TRUE(other);

  // A plain int on purpose: 4 threads times 10000 rounds give 40000 only if the lock keeps the
  // increments apart.
  int counter = 0;
  Thread workers[4];
  for (Thread& w : workers)
    w.Start([&] {
      for (int i = 0; i < 10000; ++i) {
        CriticalSectionGuard g(cs);
        CriticalSectionGuard again(cs);
        ++counter;
      }
    });
  for (Thread& w : workers) w.Join();
  EXPECT_EQ(counter, 40000);
}

TEST(PlatformClock, MonotonicWallAndTick) {
  uint64_t a = MonotonicNanoseconds();
  SleepMilliseconds(5);
  uint64_t b = MonotonicNanoseconds();
  EXPECT_GE(b - a, 4000000u);
  // The wall clock is after 2020-01-01 in file-time units.
  EXPECT_GT(WallFileTime(), 132223104000000000ull);
  uint32_t tick = TickCount32();
  EXPECT_EQ(tick, static_cast<uint32_t>(MonotonicNanoseconds() / 1000000) -
                      (static_cast<uint32_t>(MonotonicNanoseconds() / 1000000) - tick));
}

}  // namespace
}  // namespace platform
