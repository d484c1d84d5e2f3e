// Copy and preallocation through the file layer beside the system tools doing the same work,
// in the same run and on the same folder: `dd bs=10M` for the copy, `fallocate -l 1G` for fast
// preallocation and `dd if=/dev/zero bs=1M` for slow preallocation.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file/file.h"

namespace {

namespace fs = std::filesystem;
// Shared by the source size, the preallocation targets and the throughput figures. The tool
// commands spell the same amount as text (1G, or 1024 blocks of 1M), so a change here must be made
// there too.
constexpr uint64_t kGiB = 1ull << 30;

// The static's initializer runs on the first call only; every later call returns the same
// directory name without touching the disk.
const std::string& Folder() {
  static std::string dir = [] {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/file-bench-XXXXXX";
    std::string d = mkdtemp(tmpl);
    // The copy source: 1 GiB of a non-zero pattern, written once.
    FILE* f = std::fopen((d + "/src").c_str(), "wb");
    std::vector<char> block(1 << 20);
    // The cast keeps the low byte. As 131 is odd, the pattern passes through all 256 byte values
    // before it repeats: 7, 138, 13 (from 269) and so on.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (uint64_t n = 0; n < kGiB; n += block.size()) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
    return d;
  }();
  return dir;
}

// std::system waits for the command to end, so a timed call includes starting the shell and the
// tool.
void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

void BM_CopyDriver(benchmark::State& state) {
  const std::string src = Folder() + "/src", dst = Folder() + "/dst";
  for (auto _ : state) {
    if (!Halvorn::File::CopyFile(src.c_str(), dst.c_str(), false)) state.SkipWithError("copy failed");
    // Removing the target stays off the clock, and it makes each pass create a new file instead of
    // overwriting the previous one.
    state.PauseTiming();
    fs::remove(dst);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

void BM_CopyDd(benchmark::State& state) {
  const std::string cmd = "dd if=" + Folder() + "/src of=" + Folder() + "/dst bs=10M status=none";
  for (auto _ : state) {
    Run(cmd);
    state.PauseTiming();
    fs::remove(Folder() + "/dst");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

void BM_PreallocateFast(benchmark::State& state) {
  const std::string path = Folder() + "/fast";
  for (auto _ : state) {
    // A request carries its progress state, so each pass takes a new one that begins at state 1
    // with no progress callback.
    Halvorn::File::PreallocateRequest req;
    req.target_size = kGiB;
    if (!Halvorn::File::PreallocatePath(path.c_str(), Halvorn::File::kOpenPreallocateFast, &req)) {
      state.SkipWithError("preallocation failed");
    }
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

void BM_PreallocateFallocateTool(benchmark::State& state) {
  const std::string path = Folder() + "/fast";
  for (auto _ : state) {
    Run("fallocate -l 1G " + path);
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

void BM_PreallocateSlow(benchmark::State& state) {
  const std::string path = Folder() + "/slow";
  for (auto _ : state) {
    Halvorn::File::PreallocateRequest req;
    req.target_size = kGiB;
    if (!Halvorn::File::PreallocatePath(path.c_str(), Halvorn::File::kOpenPreallocateSlow, &req)) {
      state.SkipWithError("preallocation failed");
    }
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

void BM_PreallocateDdZeros(benchmark::State& state) {
  const std::string path = Folder() + "/slow";
  for (auto _ : state) {
    // 1024 blocks of 1 MiB make exactly kGiB, the target size of the slow driver run.
    Run("dd if=/dev/zero of=" + path + " bs=1M count=1024 status=none");
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

// Reference and ours alternate so that neither profits from a warmer cache.
BENCHMARK(BM_CopyDd)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// The tools work in child processes, whose CPU time is not this thread's; wall-clock time makes
// the two sides comparable. The fixed iteration count bounds the gigabytes written.
BENCHMARK(BM_CopyDriver)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PreallocateFallocateTool)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PreallocateFast)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PreallocateDdZeros)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PreallocateSlow)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Creates the folder and its 1 GiB source before any benchmark runs, so that no timed loop pays
  // for it.
  Folder();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(Folder());
  return 0;
}
