/*
 * Checks order, emptiness and wakeups of the two queues, first on one thread and then with real
 * producers and consumers. BlockingQueue is also used through its base, where its overrides must
 * take effect. Its event can stay set after the item is gone, so the concurrent loops treat a
 * false pop as a reason to retry and count only the items received.
 */
#include "base/queue/thread_safe_queue.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Halvorn::Util {
namespace {

TEST(ThreadSafeQueue, FifoEmptyAndSwap) {
  ThreadSafeQueue<int> q;
  int out = 42;
  EXPECT_FALSE(q.TryPop(out));
  EXPECT_EQ(out, 42);
  EXPECT_FALSE(q.PopFront());
  q.Push(1);
  q.Push(2);
  q.Push(3);
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Front(), 1);
  for (int expected : {1, 2, 3}) {
    ASSERT_TRUE(q.TryPop(out));
    EXPECT_EQ(out, expected);
  }
  q.Push(10);
  std::deque<int> local = {20, 21};
  // The swap works both ways: the queue held 10 and receives 20 and 21, while local gets the 10.
  q.SwapContents(local);
  EXPECT_EQ(local, std::deque<int>({10}));
  EXPECT_EQ(q.Size(), 2u);
  ASSERT_TRUE(q.TryPop(out));
  EXPECT_EQ(out, 20);
  EXPECT_TRUE(q.PopFront());
  EXPECT_TRUE(q.Empty());
}

TEST(ThreadSafeQueue, DestroyingClosuresDoesNotRunThem) {
  auto ran = std::make_shared<int>(0);
  {
    std::unique_ptr<ThreadSafeQueue<std::function<void()>>> q =
        std::make_unique<BlockingQueue<std::function<void()>>>();
    for (int i = 0; i < 3; ++i) q->Push([ran] { ++*ran; });
    // One reference is ran itself and three are held by the queued closures; the temporary
    // std::function made for each Push is gone by now.
    EXPECT_EQ(ran.use_count(), 4);
  }
  EXPECT_EQ(*ran, 0);
  EXPECT_EQ(ran.use_count(), 1);  // the copies were destroyed
}

TEST(BlockingQueue, PopWaitsForAPushAndMayReturnFalseAfterwards) {
  BlockingQueue<std::string> q;
  std::string got;
  std::thread consumer([&] { q.Pop(got, 10000); });
  // Gives the consumer time to reach its wait. If it starts late instead, it finds the item at its
  // first try, with the same result.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Push("item");
  consumer.join();
  EXPECT_EQ(got, "item");

  // An item taken without waiting leaves the event set: the next pop on the empty queue
  // returns false at once instead of waiting.
  q.Push("x");
  ASSERT_TRUE(q.Pop(got, 10000));
  EXPECT_EQ(got, "x");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.Pop(got, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(q.Pop(got, 10));  // now it waits, and times out
  // Used through the base, TryPop is the waiting pop.
  ThreadSafeQueue<std::string>& base = q;
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    q.Push("late");
  });
  while (!base.TryPop(got)) {
  }
  producer.join();
  EXPECT_EQ(got, "late");
}

TEST(BlockingQueue, FifoPerProducerUnderEightProducers) {
  constexpr int kProducers = 8;
  constexpr int kItems = 20000;
  BlockingQueue<std::pair<int, int>> q;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kItems; ++i) q.Push({p, i});
    });
  // next[p] is the index expected from producer p. Items of different producers may interleave
  // freely, but each producer's own must arrive as 0, 1, 2 and so on.
  std::vector<int> next(kProducers, 0);
  long long total = 0;
  bool in_order = true;
  while (total < static_cast<long long>(kProducers) * kItems) {
    std::pair<int, int> item;
    if (!q.Pop(item, 10000)) continue;  // a false pop: nothing for now
    if (item.second != next[item.first]) in_order = false;
    // Follows the item received, so one gap does not spoil the later comparisons; in_order
    // remembers it.
    next[item.first] = item.second + 1;
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(q.Size(), 0u);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kItems);
}

}  // namespace
}  // namespace Halvorn::Util
