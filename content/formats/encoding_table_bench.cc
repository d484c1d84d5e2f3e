// Encoding table lookups over a table of 100,000 content keys in 4 KiB pages, 100,000 lookups a
// round: cold (every key another, each lookup reads and hashes one page) and warm (four keys in
// turn, answered by the recent-lookup cache). Beside them in the same run: the bare work of a
// cold lookup (copying one page out of the buffer and its MD5) and a std::unordered_map lookup,
// the ceiling. Prints nanoseconds per lookup of each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "content/formats/encoding_table.h"
#include "net/base/md5.h"
#include "testing/content-fixtures/table_writers.h"

namespace {

constexpr size_t kKeys = 100000;
constexpr size_t kLookups = 100000;

struct Setup {
  fixtures::EncodingTableFile table = fixtures::RandomEncodingTable(1, kKeys);
  fixtures::EncodingLayout layout;
  std::vector<uint8_t> file = table.Serialize(&layout);
  tzl::RefPtr<quarn::MemoryBufferHandler> handler = quarn::MemoryBufferHandler::MakeCopy(file.data(), file.size());
  std::unique_ptr<quarn::EncodingTableHandle> handle;
  std::vector<quarn::Key> cold, warm;
  std::unordered_map<quarn::Key, quarn::Key> map;

  Setup() {
    const uint8_t cKey[16] = {1};
    if (quarn::EncodingTable::Create(&handle, handler.get(), quarn::KeyRef(cKey, 16), quarn::KeyRef()) !=
        quarn::E_SUCCESS) {
      std::fprintf(stderr, "encoding table bench: the table does not open\n");
      std::exit(1);
    }
    for (const auto& c : table.cEntries) {
      cold.emplace_back(c.ckey.data(), c.ckey.size());
      map.emplace(cold.back(), quarn::Key(c.ekeys[0].data(), c.ekeys[0].size()));
    }
    std::shuffle(cold.begin(), cold.end(), std::mt19937(2));
    // The warm keys have one EKey each, as most content keys do: GetEKey's answer is then
    // complete and cached.
    std::vector<quarn::Key> single;
    for (const auto& c : table.cEntries) {
      if (c.ekeys.size() == 1 && single.size() < 4) single.emplace_back(c.ckey.data(), c.ckey.size());
    }
    for (size_t i = 0; i < kLookups; ++i) warm.push_back(single[i % 4]);
  }
};

Setup& S() {
  static Setup s;
  return s;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Lookups(const std::vector<quarn::Key>& keys) {
  quarn::EncodingTable& t = *S().handle->get();
  const auto start = std::chrono::steady_clock::now();
  quarn::Key eKey;
  for (const auto& k : keys) {
    if (t.GetEKey(k, &eKey) != quarn::E_SUCCESS) std::exit(1);
  }
  benchmark::DoNotOptimize(eKey);
  return Seconds(start) / static_cast<double>(keys.size());
}

// One page copied out of the data and hashed, as a cold lookup does.
double PageCopyAndMd5() {
  const Setup& s = S();
  std::vector<uint8_t> page(s.layout.cPageSize);
  uint8_t digest[16];
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kLookups; ++i) {
    const size_t p = (i * 7919) % s.layout.cPageCount;
    std::memcpy(page.data(), s.file.data() + s.layout.cPagesOffset + p * s.layout.cPageSize, page.size());
    tzl::MD5(digest, page.data(), page.size());
    benchmark::DoNotOptimize(digest);
  }
  return Seconds(start) / kLookups;
}

double MapLookups(const std::vector<quarn::Key>& keys) {
  const auto& m = S().map;
  const auto start = std::chrono::steady_clock::now();
  size_t found = 0;
  for (const auto& k : keys) found += m.count(k);
  benchmark::DoNotOptimize(found);
  return Seconds(start) / static_cast<double>(keys.size());
}

double g_best[5] = {1e9, 1e9, 1e9, 1e9, 1e9};

// Every side once per round, back to back; the best round of each counts.
void BM_EncodingTableLookups(benchmark::State& state) {
  S();
  for (auto _ : state) {
    const double v[5] = {Lookups(S().cold), Lookups(S().warm), PageCopyAndMd5(), MapLookups(S().cold),
                         MapLookups(S().warm)};
    for (int i = 0; i < 5; ++i) g_best[i] = std::min(g_best[i], v[i]);
    state.SetIterationTime(v[0] * kLookups);
  }
  state.counters["cold_ns"] = g_best[0] * 1e9;
  state.counters["warm_ns"] = g_best[1] * 1e9;
}
BENCHMARK(BM_EncodingTableLookups)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "encoding table, 100k lookups over 100k keys: cold %.0f ns per lookup (bare page copy + MD5 %.0f ns), warm "
      "cache %.0f ns; std::unordered_map %.0f ns cold, %.0f ns warm\n",
      g_best[0] * 1e9, g_best[2] * 1e9, g_best[1] * 1e9, g_best[3] * 1e9, g_best[4] * 1e9);
  return 0;
}
