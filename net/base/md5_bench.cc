// MD5 of a 1 GiB file in /dev/shm: tzl::MD5 reading the file beside md5sum on the same file,
// in the same run. Prints both throughputs and their ratio (target: at least 0.95).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/base/file_functions.h"
#include "net/base/md5.h"
#include "net/base/util.h"

namespace {

const size_t kFileSize = size_t{1} << 30;
std::string g_path;
double g_bestOurs = 0, g_bestTool = 0;  // bytes per second
std::string g_ourDigest, g_toolDigest;

// Exits the process on failure, since neither benchmark has anything to read without the file.
void MakeFile() {
  // The process ID keeps runs at the same time from sharing one file.
  g_path = "/dev/shm/tzl_md5_bench_" + std::to_string(getpid());
  int fd = tzl_open(g_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0) {
    perror("create bench file");
    std::exit(1);
  }
  // 131072 words of 8 bytes are 1 MiB, so 1024 writes give exactly kFileSize.
  std::vector<uint64_t> block(1 << 17);
  // The fixed seed gives the same content in each run. It must not be 0, because the shifts and
  // xors below would then produce zeros for ever.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t written = 0; written < kFileSize; written += block.size() * 8) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // A short write is a failure too, as the throughput is computed from the full kFileSize.
    if (tzl_write(fd, block.data(), block.size() * 8) != static_cast<long>(block.size() * 8)) std::exit(1);
  }
  close(fd);
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TzlMD5File(benchmark::State& state) {
  std::vector<uint8_t> buffer(1 << 20);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int fd = tzl_open(g_path.c_str(), O_RDONLY, 0);
    tzl::MD5Context ctx;
    tzl::MD5Init(&ctx);
    ssize_t n;
    // A read error ends the loop just as the end of the file does; the digest of the shortened
    // data then fails the comparison in main.
    while ((n = read(fd, buffer.data(), buffer.size())) > 0)
      tzl::MD5Update(&ctx, buffer.data(), static_cast<size_t>(n));
    close(fd);
    uint8_t digest[16];
    tzl::MD5Final(&ctx, digest);
    // HexEncode writes 32 digits and no terminator; the zeroed last byte ends the string.
    char hex[33] = {};
    tzl::HexEncode(digest, 16, hex);
    g_ourDigest = hex;
    double s = Seconds(start);
    state.SetIterationTime(s);
    g_bestOurs = std::max(g_bestOurs, kFileSize / s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_Md5sumTool(benchmark::State& state) {
  const std::string cmd = "md5sum " + g_path;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The measured time includes starting the shell and the tool.
    FILE* p = popen(cmd.c_str(), "r");
    char line[256] = {};
    if (!p || !fgets(line, sizeof line, p)) {
      state.SkipWithError("md5sum failed");
      return;
    }
    pclose(p);
    // Taken after pclose, which waits for the tool to exit.
    double s = Seconds(start);
    // The tool prints the 32 digits first and the file name after them.
    g_toolDigest = std::string(line, 32);
    state.SetIterationTime(s);
    g_bestTool = std::max(g_bestTool, kFileSize / s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_Md5sumTool)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TzlMD5File)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  MakeFile();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(g_path.c_str());
  std::printf("MD5 of 1 GiB: tzl::MD5 %.0f MB/s, md5sum %.0f MB/s, ratio %.3f (target >= 0.95); digests %s\n",
              g_bestOurs / 1e6, g_bestTool / 1e6, g_bestTool > 0 ? g_bestOurs / g_bestTool : 0.0,
              g_ourDigest == g_toolDigest ? "equal" : "DIFFER");
  // The exit status depends on the digests alone; missing the target ratio does not fail the run.
  return g_ourDigest == g_toolDigest ? 0 : 1;
}
