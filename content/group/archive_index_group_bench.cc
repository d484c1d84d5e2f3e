// The archive index group's merge: 300 member indices of 5,000 entries each (1.5 M entries,
// as a large CDN configuration lists) merged into one group index in memory, beside std::sort
// of the same 1.5 M (key, archive) entries, the work of a merge done by sorting everything at
// once. Prints the best wall time of each and entries per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "content/group/group_test_util.h"

namespace {

constexpr uint32_t kIndices = 300;
constexpr size_t kEntries = 5000;
constexpr size_t kTotal = kIndices * kEntries;

// Item repeats a member entry in flat form and adds the archive number, so that Sort can order the
// same 1.5 M entries without parsing an index.
struct Setup {
  std::vector<quarn::testing::Member> members;
  struct Item {
    uint8_t key[16];
    uint32_t archive;
    uint64_t size, offset;
  };
  std::vector<Item> items;

  Setup() {
    for (uint32_t i = 0; i < kIndices; ++i) {
      members.push_back(quarn::testing::MakeMember(fixtures::RandomArchiveIndex(i + 1, kEntries, 16, 4, 4, 8, 4)));
      for (const auto& e : members.back().file.entries) {
        Item item;
        std::memcpy(item.key, e.key.data(), 16);
        item.archive = i;
        item.size = e.size;
        item.offset = e.offset;
        items.push_back(item);
      }
    }
  }
};

// The data is built on the first call and then shared; Merge and Sort read it and leave it
// unchanged.
Setup& S() {
  static Setup s;
  return s;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Merge() {
  std::vector<quarn::StaticArchiveIndexPtr> open;
  // Create takes the open indices over, so each run needs newly opened ones. They are opened
  // before the clock starts, which keeps that cost out of the merge time.
  for (const auto& m : S().members) open.push_back(quarn::testing::OpenMember(m));
  const std::vector<quarn::Key> keys = quarn::testing::Keys(S().members);
  const auto start = std::chrono::steady_clock::now();
  quarn::StaticArchiveIndexGroupPtr group;
  if (quarn::StaticArchiveIndexGroup::Create(&group, quarn::KeyRef(), keys.data(), kIndices, &open) !=
      quarn::E_SUCCESS) {
    std::fprintf(stderr, "group bench: the merge failed\n");
    std::exit(1);
  }
  const double s = Seconds(start);
  // Entries with equal keys stay separate in a merge, so the count must be 300 x 5,000 =
  // 1,500,000. A merge that lost entries would give a meaningless time.
  if (group->groupIndex()->elementCount() != kTotal) std::exit(1);
  return s;
}

double Sort() {
  // std::sort works in place, so each run sorts a new copy; a second run over the same vector
  // would get sorted input.
  std::vector<Setup::Item> items = S().items;
  const auto start = std::chrono::steady_clock::now();
  // This is the merge's own order: key bytes first, then the lower archive number.
  std::sort(items.begin(), items.end(), [](const Setup::Item& a, const Setup::Item& b) {
    const int c = std::memcmp(a.key, b.key, 16);
    return c != 0 ? c < 0 : a.archive < b.archive;
  });
  const double s = Seconds(start);
  benchmark::DoNotOptimize(items.data());
  return s;
}

// Best times in seconds. The huge start values lose to the first measurement, and main reads the
// results after the run.
double g_merge = 1e9, g_sort = 1e9;

void BM_GroupMerge(benchmark::State& state) {
  S();
  for (auto _ : state) {
    const double m = Merge();
    const double s = Sort();
    g_merge = std::min(g_merge, m);
    g_sort = std::min(g_sort, s);
    // Manual time reports the merge alone, although the sort runs in the same iteration.
    state.SetIterationTime(m);
  }
  state.counters["merge_ms"] = g_merge * 1e3;
  state.counters["sort_ms"] = g_sort * 1e3;
}
BENCHMARK(BM_GroupMerge)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The rate is entries / seconds / 1e6: a merge of 0.3 s would print 300 ms and 5.0 M entries/s.
  std::printf(
      "archive index group, %u indices x %zu entries: merge %.0f ms (%.1f M entries/s, target < 500 ms); std::sort "
      "of the same entries %.0f ms (%.1f M entries/s)\n",
      kIndices, kEntries, g_merge * 1e3, kTotal / g_merge / 1e6, g_sort * 1e3, kTotal / g_sort / 1e6);
  return 0;
}
