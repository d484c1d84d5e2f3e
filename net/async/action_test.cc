/*
 * Tests Action, its free list and StandardDispatcher. Functors that count calls or record their
 * own destruction show what ran and what was dropped. The dispatcher tests post first and then
 * pump with PollOnce or RunOnce on the test's own thread, so the results can be compared without
 * locks.
 */
#include "net/async/action.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/async/dispatcher.h"

namespace tzl {
namespace {

TEST(ActionTest, RunsOnceAndCountsUses) {
  int calls = 0;
  Action a = MakeAction([&] { ++calls; });
  a.Invoke();
  const uint64_t failures = CheckFailureCount();
  a.Invoke();  // a second invocation is refused
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(CheckFailureCount(), failures + 1);

  struct Flag {
    bool* destroyed;
    explicit Flag(bool* d) : destroyed(d) {}
    // The source forgets the pointer, so only the Flag that ends up in the Impl reports its
    // destruction.
    Flag(Flag&& o) noexcept : destroyed(std::exchange(o.destroyed, nullptr)) {}
    ~Flag() {
      if (destroyed) *destroyed = true;
    }
    void operator()() {}
  };
  bool destroyed = false;
  {
    Action b = MakeAction(Flag(&destroyed));
    Action c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);  // dropped unrun: the functor is destroyed
}

TEST(ActionFreeListTest, CachesBlocksAndKeepsLentPrefix) {
  hvz::intrusive_ptr<ActionFreeList<2>> list(new ActionFreeList<2>());
  // One handle for each block, since Deallocate takes the list away from its handle.
  ActionFreeListAllocator<2> a1(list.get()), a2(list.get()), a3(list.get()), a4(list.get());
  void* b1 = a1.Allocate(40);
  void* b2 = a2.Allocate(40);
  void* b3 = a3.Allocate(40);  // all lent: from the heap
  EXPECT_EQ(list->blocksInUse(), 2u);
  EXPECT_EQ(list->slot(0), b1);
  EXPECT_EQ(list->slot(1), b2);
  a3.Deallocate(b3);
  EXPECT_EQ(list->blocksInUse(), 2u);
  a1.Deallocate(b1);  // swapped behind the second
  EXPECT_EQ(list->blocksInUse(), 1u);
  EXPECT_EQ(list->slot(0), b2);
  EXPECT_EQ(list->slot(1), b1);
  // Slot 1 is the first past the lent prefix and holds b1, so this request gets it back.
  void* again = a4.Allocate(40);
  EXPECT_EQ(again, b1);
  ActionFreeListAllocator<2> a5(list.get());
  void* other = a5.Allocate(56);  // another size bypasses the cache
  EXPECT_NE(other, list->slot(0));
  EXPECT_NE(other, list->slot(1));
  a5.Deallocate(other);
  a4.Deallocate(again);
  a2.Deallocate(b2);
  EXPECT_EQ(list->blocksInUse(), 0u);

  // Actions from the list reuse its blocks.
  int calls = 0;
  for (int i = 0; i < 3; ++i) {
    Action x = MakeAction(ActionFreeListAllocator<2>(list.get()), [&calls] { ++calls; });
    x.Invoke();
  }
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(list->blocksInUse(), 0u);
}

TEST(StandardDispatcherTest, OrderAcrossThreadsAndNestedPosts) {
  auto d = StandardDispatcher::Create();
  std::vector<std::string> order;
  ASSERT_TRUE(d->Post(MakeAction([&] {
    order.push_back("a");
    // Posted while the first action runs, when the one for b is already queued, so c comes last.
    d->Post(MakeAction([&] { order.push_back("c"); }));
  })));
  ASSERT_TRUE(d->Post(MakeAction([&] { order.push_back("b"); })));
  while (d->PollOnce()) {
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));

  // Posts from two threads run in the order Post took the lock: each thread's own stay in order.
  std::vector<int> seen;
  std::thread t1([&] {
    // Posting only queues; the appends to seen run in the PollOnce loop after both joins, so it
    // needs no lock.
    for (int i = 0; i < 500; ++i) d->Post(MakeAction([&seen, i] { seen.push_back(i); }));
  });
  std::thread t2([&] {
    for (int i = 0; i < 500; ++i) d->Post(MakeAction([&seen, i] { seen.push_back(1000 + i); }));
  });
  t1.join();
  t2.join();
  while (d->PollOnce()) {
  }
  ASSERT_EQ(seen.size(), 1000u);
  int last1 = -1, last2 = 999;
  for (int v : seen) {
    if (v < 1000) {
      EXPECT_GT(v, last1);
      last1 = v;
    } else {
      EXPECT_GT(v, last2);
      last2 = v;
    }
  }
}

TEST(StandardDispatcherTest, ShutdownDropsQueuedAndReleasesWaiter) {
  auto d = StandardDispatcher::Create();
  int ran = 0;
  std::atomic<int> destroyed{0};
  struct Counted {
    int* ran;
    std::atomic<int>* destroyed;
    bool live = true;
    Counted(int* r, std::atomic<int>* d) : ran(r), destroyed(d) {}
    // Clears the source's flag so that the temporaries passed through MakeAction are not counted,
    // just the three final objects.
    Counted(Counted&& o) noexcept : ran(o.ran), destroyed(o.destroyed) { o.live = false; }
    ~Counted() {
      if (live) ++*destroyed;
    }
    void operator()() { ++*ran; }
  };
  for (int i = 0; i < 3; ++i) d->Post(MakeAction(Counted(&ran, &destroyed)));

  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    d->ShutdownAndWait();
    waited = true;
  });
  // The waiter returns only once the pump has seen the shutdown.
  while (destroyed < 3) std::this_thread::yield();
  // All three functors are gone by now, so the shutdown has begun and new posts are refused.
  EXPECT_FALSE(d->Post(MakeAction([] {})));
  // Must run before the join, because the waiter is held until the pump has met the shutdown.
  EXPECT_FALSE(d->RunOnce());
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(destroyed, 3);
  EXPECT_FALSE(d->RunOnce());
  EXPECT_FALSE(d->PollOnce());
}

// Nanoseconds that advance only when a test action adds to them, so a slow action needs no real
// waiting.
std::atomic<uint64_t> g_fakeNow{0};
uint64_t FakeNow() { return g_fakeNow.load(); }

struct CapturedLines {
  std::vector<std::string> lines;
  static void Sink(void* user, DiagLevel, const char* channel, const char* text) {
    if (std::string(channel) == "Async") static_cast<CapturedLines*>(user)->lines.push_back(text);
  }
};

TEST(StandardDispatcherTest, SlowActionWarning) {
  CapturedLines captured;
  DiagAddSink(&captured, "Async", CapturedLines::Sink);
  SetMonotonicClockForTesting(FakeNow);
  auto d = StandardDispatcher::Create();
  // The 300000000 ns are 300.000 ms and give the one expected line; the 250 ms of the next action
  // give none.
  d->Post(MakeAction([] { g_fakeNow += 300000000; }));
  d->Post(MakeAction([] { g_fakeNow += 250000000; }));
  while (d->PollOnce()) {
  }
  // Undone ahead of the asserts, since a failing ASSERT_EQ returns early and would leave the sink
  // pointing at a dead object.
  SetMonotonicClockForTesting(nullptr);
  DiagRemoveSink(&captured, nullptr);
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_NE(captured.lines[0].find("dispatched action took 300.000ms to complete"), std::string::npos)
      << captured.lines[0];
}

}  // namespace
}  // namespace tzl
