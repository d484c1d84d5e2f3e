// MD5 of 1 GiB in memory beside `openssl dgst -md5` of the same bytes in /dev/shm, in the same
// run: the best of three each, both throughputs and their ratio (target: at least 0.9).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/hash/md5.h"

namespace {

const size_t kSize = size_t{1} << 30;
// Filled by MakeData before the benchmarks run. One benchmark hashes this vector, the other has
// openssl read the same bytes from the file at g_path, and both leave their results in the globals
// below for main.
std::vector<uint8_t> g_data;
std::string g_path;
double g_ours = 0, g_tool = 0;  // best bytes per second
std::string g_ourDigest, g_toolDigest;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void MakeData() {
  g_data.resize(kSize);
  uint64_t x = 0x2545F4914F6CDD1Dull;
  // Each xorshift step yields 8 bytes, and kSize is a multiple of 8, so the last write ends
  // exactly at the end. The start value must not be zero, because xorshift would then stay at
  // zero.
  for (size_t i = 0; i < kSize; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    for (int k = 0; k < 8; ++k) g_data[i + k] = static_cast<uint8_t>(x >> (8 * k));
  }
  g_path = "/dev/shm/archive_md5_bench_" + std::to_string(getpid());
  FILE* f = std::fopen(g_path.c_str(), "wb");
  // fclose is checked too, since buffered bytes may fail to be written only then.
  if (!f || std::fwrite(g_data.data(), 1, kSize, f) != kSize || std::fclose(f) != 0) {
    std::perror("write bench file");
    std::exit(1);
  }
}

void BM_ArchiveMd5InMemory(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    uint8_t digest[16];
    Zendra::Md5Digest(digest, g_data.data(), g_data.size());
    const double s = Seconds(start);
    char hex[33];
    // Size 3 leaves room for two digits and the terminator, which the next pair overwrites; the
    // last one lands in hex[32].
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    g_ourDigest = hex;
    state.SetIterationTime(s);
    g_ours = std::max(g_ours, kSize / s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_OpensslDgstMd5(benchmark::State& state) {
  const std::string command = "openssl dgst -md5 -r " + g_path;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    FILE* p = popen(command.c_str(), "r");
    char line[512] = {};
    if (!p || !std::fgets(line, sizeof line, p)) {
      state.SkipWithError("openssl failed");
      return;
    }
    // Waiting for the process inside the timed span makes the tool's figure include its start,
    // file read and exit.
    pclose(p);
    const double s = Seconds(start);
    // With -r the digest comes first on the line, so its 32 hex digits are the first 32
    // characters.
    g_toolDigest = std::string(line, 32);
    state.SetIterationTime(s);
    g_tool = std::max(g_tool, kSize / s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_OpensslDgstMd5)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveMd5InMemory)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  MakeData();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(g_path.c_str());
  const bool same = g_ourDigest == g_toolDigest;
  // The ratio is only printed; the exit status depends on the digests. A tool speed of 0 prints
  // ratio 0 instead of dividing by it.
  std::printf(
      "MD5 of 1 GiB: Zendra::Md5Digest %.0f MB/s in memory, openssl dgst -md5 %.0f MB/s, ratio %.3f "
      "(target >= 0.9); digests %s\n",
      g_ours / 1e6, g_tool / 1e6, g_tool > 0 ? g_ours / g_tool : 0.0, same ? "equal" : "DIFFER");
  return same ? 0 : 1;
}
