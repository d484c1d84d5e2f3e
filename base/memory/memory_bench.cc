// 10 M allocate/free pairs of 64 bytes through the allocator chain beside malloc/free, on one
// thread and on eight.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "base/memory/memory.h"

namespace {

// Total per iteration, split among the threads: eight of them run 1,250,000 pairs each, so both
// thread counts do the same work.
constexpr int kPairs = 10 * 1000 * 1000;

template <typename Body>
void OnThreads(int threads, Body body) {
  std::vector<std::thread> pool;
  // The references stay valid because the threads are joined before this function returns.
  for (int t = 0; t < threads; ++t) pool.emplace_back([&] { body(kPairs / threads); });
  for (auto& t : pool) t.join();
}

void BM_ChainAllocateFree(benchmark::State& state) {
  int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    OnThreads(threads, [](int n) {
      for (int i = 0; i < n; ++i) {
        void* block = nullptr;
        Halvorn::Memory::Allocate(&block, 64);
        // Keeps the compiler from dropping a pair whose block is never used.
        benchmark::DoNotOptimize(block);
        Halvorn::Memory::Free(block);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}
// Real time is measured because the pairs run on pool threads, whose processor time the main
// thread's clock does not include.
BENCHMARK(BM_ChainAllocateFree)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Reference: the C heap directly.
void BM_MallocFreeReference(benchmark::State& state) {
  int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    OnThreads(threads, [](int n) {
      for (int i = 0; i < n; ++i) {
        void* block = std::malloc(64);
        benchmark::DoNotOptimize(block);
        std::free(block);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}
// Same settings as the chain benchmark, so the rates can be compared.
BENCHMARK(BM_MallocFreeReference)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
