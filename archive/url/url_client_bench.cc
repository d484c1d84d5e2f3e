// One 256 MiB GET through the URL client from nginx on loopback (the body handed to a callback
// that counts it), beside `curl -o /dev/null` of the same file from the same nginx; target at
// least 0.9 of curl's throughput. The file lives in /dev/shm while the benchmark runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "archive/url/url_client.h"
#include "net/fetcher/bench_util.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"

namespace {

constexpr uint64_t kSize = 256ull << 20;

std::unique_ptr<netbench::Nginx> g_nginx;
double g_ours = 0, g_curl = 0;  // best bytes per second

class CountingCallback final : public Halvorn::URL::HttpCallback {
 public:
  CountingCallback() : HttpCallback(30000) {}
  bool OnData(const void*, uint64_t length) override {
    bytes += length;
    return true;
  }
  uint64_t bytes = 0;
};

void Fail(const char* what) {
  std::fprintf(stderr, "url_client_bench: %s\n", what);
  std::exit(1);
}

void BM_UrlClientGet(benchmark::State& state) {
  for (auto _ : state) {
    auto callback = std::make_shared<CountingCallback>();
    const auto start = std::chrono::steady_clock::now();
    if (!Halvorn::URL::SendRequest(g_nginx->BaseUrl() + "/big", callback) || callback->result() != 0 ||
        callback->bytes != kSize) {
      Fail("GET through the URL client");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_ours = std::max(g_ours, kSize / seconds);
  }
}

void BM_CurlGet(benchmark::State& state) {
  for (auto _ : state) {
    const tzl::bench::Measure m = tzl::bench::Curl({"-s", "-o", "/dev/null", g_nginx->BaseUrl() + "/big"}, kSize);
    if (!m.ok) Fail("curl");
    g_curl = std::max(g_curl, kSize / m.seconds);
  }
}

BENCHMARK(BM_CurlGet)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UrlClientGet)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  netbench::TempDir dir("/dev/shm");
  netbench::WriteRandomFile(dir / "www/big", kSize, 5);
  g_nginx = std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = dir / "www", .access_log = false});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_nginx.reset();
  std::printf(
      "one 256 MiB GET from nginx on loopback: URL client %.0f MB/s; curl -o /dev/null %.0f MB/s; ratio %.3f "
      "(target >= 0.9)\n",
      g_ours / 1e6, g_curl / 1e6, g_curl > 0 ? g_ours / g_curl : 0.0);
  return 0;
}
