// 10 M push/pop pairs across two threads: BlockingQueue beside a plain mutex + condition
// variable + deque queue.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "base/queue/thread_safe_queue.h"

namespace {

constexpr int64_t kPairs = 10 * 1000 * 1000;

// One iteration is a full run of 10 million pairs, including the creation of the queue and the
// thread; three iterations report 30 million items.
void BM_BlockingQueue(benchmark::State& state) {
  for (auto _ : state) {
    Halvorn::Util::BlockingQueue<int64_t> q;
    std::thread producer([&] {
      for (int64_t i = 0; i < kPairs; ++i) q.Push(i);
    });
    int64_t sum = 0, got = 0, item;
    // Pop may return false without an item, so the loop counts successes rather than calls;
    // otherwise it could end with items still queued.
    while (got < kPairs) {
      if (q.Pop(item)) {
        sum += item;
        ++got;
      }
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}
// Real time, because the work is spread over two threads and the default would count the CPU time
// of the main thread alone.
BENCHMARK(BM_BlockingQueue)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Reference: the textbook queue of the standard library.
class StdQueue {
 public:
  void Push(int64_t v) {
    {
      std::lock_guard<std::mutex> lock(m_);
      q_.push_back(v);
    }
    // Notifying after the lock is released spares the woken consumer from blocking on the mutex at
    // once.
    cv_.notify_one();
  }
  int64_t Pop() {
    std::unique_lock<std::mutex> lock(m_);
    // The predicate covers both spurious wakeups and items pushed before the wait began, so the
    // caller needs no retry loop.
    cv_.wait(lock, [this] { return !q_.empty(); });
    int64_t v = q_.front();
    q_.pop_front();
    return v;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<int64_t> q_;
};

void BM_StdMutexCondvarReference(benchmark::State& state) {
  for (auto _ : state) {
    StdQueue q;
    std::thread producer([&] {
      for (int64_t i = 0; i < kPairs; ++i) q.Push(i);
    });
    int64_t sum = 0;
    for (int64_t i = 0; i < kPairs; ++i) sum += q.Pop();
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_StdMutexCondvarReference)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
