/*
 * Exercises FreeList through raw Allocate and Release calls, first on one thread to follow when a
 * heap block appears and goes, then on eight threads sharing one pool. The threads stamp their
 * objects and check the stamps at release, so storage handed out twice can show up as a changed
 * mark.
 */
#include "content/util/freelist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace quarn {
namespace {

struct Item {
  uint64_t canary[3];
};

TEST(FreeListTest, InlineFirstThenHeapBlocksFreedWhenEmpty) {
  FreeList<Item, 4> pool;
  std::vector<void*> got;
  for (int i = 0; i < 4; ++i) got.push_back(pool.Allocate());
  EXPECT_EQ(pool.HeapBlocks(), 0u);
  // The four inline elements are out, so this call makes a block of four; the sixth request takes
  // its second element.
  void* fifth = pool.Allocate();
  EXPECT_EQ(pool.HeapBlocks(), 1u);
  void* sixth = pool.Allocate();
  EXPECT_EQ(pool.HeapBlocks(), 1u);
  pool.Release(sixth);
  EXPECT_EQ(pool.HeapBlocks(), 1u);
  pool.Release(fifth);
  EXPECT_EQ(pool.HeapBlocks(), 0u);
  // The inline elements are served again, and the heap block's elements are not.
  for (void* p : got) pool.Release(p);
  std::vector<void*> again;
  for (int i = 0; i < 4; ++i) again.push_back(pool.Allocate());
  EXPECT_EQ(pool.HeapBlocks(), 0u);
  // Released elements are served last in, first out, so the orders differ and only the sets are
  // compared.
  std::sort(got.begin(), got.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(got, again);
  for (void* p : again) pool.Release(p);
}

// Eight threads allocate and release at random; live objects never share storage and every
// heap block is given back at the end.
TEST(FreeListTest, EightThreads) {
  static FreeList<Item, 8> pool;
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &overlap] {
      std::mt19937 rng(t);
      std::vector<Item*> live;
      for (int i = 0; i < 20000; ++i) {
        // Up to 40 live objects in each of 8 threads far exceed the 8 inline elements, so heap
        // blocks are needed too.
        if (live.empty() || (live.size() < 40 && rng() % 2)) {
          Item* item = new (pool.Allocate()) Item;
          // The thread number in the upper half and the round in the lower make each mark unique.
          uint64_t mark = uint64_t(t) << 32 | uint64_t(i);
          item->canary[0] = item->canary[1] = item->canary[2] = mark;
          live.push_back(item);
        } else {
          size_t k = rng() % live.size();
          Item* item = live[k];
          if (item->canary[0] != item->canary[2] || item->canary[1] != item->canary[0] ||
              (item->canary[0] >> 32) != uint64_t(t)) {
            overlap = true;
          }
          item->~Item();
          pool.Release(item);
          live[k] = live.back();
          live.pop_back();
        }
      }
      for (Item* item : live) pool.Release(item);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(pool.HeapBlocks(), 0u);
}

}  // namespace
}  // namespace quarn
