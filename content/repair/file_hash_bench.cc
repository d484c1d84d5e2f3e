// Hashing an installed file of 1 GiB in /dev/shm through the file-hash cache (cleared before
// every round, so each round reads and hashes the file) beside md5sum on the same file, in the
// same run. Prints both throughputs and their ratio (target: at least 0.95).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "content/core/key.h"
#include "content/io/write_all.h"
#include "content/repair/file_hash.h"

namespace {

// Exactly 1024 blocks of 1 MiB, so the loop in MakeFile ends on this size without a partial block;
// both throughputs divide this same number by their seconds.
constexpr size_t kFileSize = size_t{1} << 30;
std::string g_path;
double g_ours = 0, g_tool = 0;  // best bytes per second
std::string g_ourDigest, g_toolDigest;

// The process id in the name keeps runs at the same time apart. g_path is set before the open, so
// main can unlink the file after a failure here as well, even when it is only partly written.
bool MakeFile() {
  g_path = "/dev/shm/clupdate_hash_bench_" + std::to_string(getpid());
  int fd = open(g_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> block(1 << 20);
  // The state of a xorshift generator must not be zero, or it would stay zero. The fixed seed
  // gives the same bytes in every run.
  uint32_t x = 2463534242u;
  bool ok = true;
  for (size_t done = 0; ok && done < kFileSize; done += block.size()) {
    for (uint8_t& b : block) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    ok = quarn::WriteAll(fd, block.data(), block.size()) == 0;
  }
  close(fd);
  return ok;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CachedFileMD5(benchmark::State& state) {
  for (auto _ : state) {
    quarn_ContainerlessUpdate::ClearFileHashCache();
    // The clock starts after the cache is emptied and is read again before the digest becomes hex
    // text, so neither step counts.
    auto start = std::chrono::steady_clock::now();
    uint8_t md5[16];
    if (quarn_ContainerlessUpdate::StatAndCachedFileMD5(g_path, md5) != quarn::E_SUCCESS) {
      state.SkipWithError("hashing failed");
      return;
    }
    const double s = Since(start);
    g_ourDigest = quarn::Key(md5, sizeof md5).ToHex();
    state.SetIterationTime(s);
    // The fastest round is kept, so the final ratio compares best with best and one disturbed
    // round does not spoil it.
    g_ours = std::max(g_ours, kFileSize / s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_Md5sum(benchmark::State& state) {
  // popen hands the command to a shell; the path consists of fixed text and digits and needs no
  // quoting.
  const std::string command = "md5sum " + g_path;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    FILE* p = popen(command.c_str(), "r");
    char line[256] = {};
    const bool ok = p && fgets(line, sizeof line, p);
    // pclose waits for the child, so the measured time runs from the start of the shell to the end
    // of md5sum.
    if (p) pclose(p);
    if (!ok) {
      state.SkipWithError("md5sum failed");
      return;
    }
    const double s = Since(start);
    // md5sum prints the 32 hex digits first and the file name after them.
    g_toolDigest.assign(line, 32);
    state.SetIterationTime(s);
    g_tool = std::max(g_tool, kFileSize / s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// UseManualTime makes the library take the seconds given to SetIterationTime instead of its own
// measurement.
BENCHMARK(BM_Md5sum)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedFileMD5)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!MakeFile()) {
    std::perror("bench file");
    unlink(g_path.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(g_path.c_str());
  std::printf("Hashing 1 GiB: CachedFileMD5 %.0f MB/s, md5sum %.0f MB/s, ratio %.3f (target >= 0.95); digests %s\n",
              g_ours / 1e6, g_tool / 1e6, g_tool > 0 ? g_ours / g_tool : 0.0,
              g_ourDigest == g_toolDigest ? "equal" : "DIFFER");
  // Differing digests fail the run whatever the speed; the ratio is only printed and does not
  // change the exit code.
  return g_ourDigest == g_toolDigest ? 0 : 1;
}
