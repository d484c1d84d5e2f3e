// The fetcher beside curl, against the same nginx on loopback in the same run, one client at a
// time: a 1 GiB file (throughput and CPU time per GiB; target at least 0.9 of curl's
// throughput), and 2,000 files of 16 KiB over one kept-alive connection beside one curl
// process fetching the same URLs in turn (target at least 1.0). Files live in /dev/shm while
// the benchmark runs. Best of three rounds each.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "net/fetcher/bench_util.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"

namespace {

using namespace tzl;
using namespace tzl::bench;

constexpr uint64_t kBigSize = 1ull << 30;
constexpr int kSmallCount = 2000;
constexpr uint64_t kSmallSize = 16 * 1024;
constexpr int kRounds = 3;

// All URLs through one fetcher on a fresh TCP network.
Measure RunPlain(const std::vector<std::string>& urls) {
  std::shared_ptr<Network> network;
  if (StandardNetwork::Create(&network) != NET_OK) return Measure();
  Measure m = RunFetcher(network, network->GetDispatcher(), urls);
  network->Shutdown();
  return m;
}

}  // namespace

int main() {
  if (!netbench::Nginx::Available()) {
    std::printf("fetch benchmark: nginx is not installed, skipped\n");
    return 0;
  }
  if (std::system("curl --version >/dev/null 2>&1") != 0) {
    std::printf("fetch benchmark: curl is not installed, skipped\n");
    return 0;
  }
  netbench::TempDir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  netbench::WriteRandomFile(dir / "www/big.bin", kBigSize, 1);
  std::ofstream config(dir / "small.cfg");
  for (int i = 0; i < kSmallCount; ++i) {
    netbench::WriteRandomFile(dir / ("www/s/" + std::to_string(i)), kSmallSize, static_cast<uint32_t>(i + 2));
  }
  netbench::Nginx nginx({.root = dir / "www", .access_log = false});
  const std::string big = nginx.BaseUrl() + "/big.bin";
  std::vector<std::string> small;
  for (int i = 0; i < kSmallCount; ++i) {
    small.push_back(nginx.BaseUrl() + "/s/" + std::to_string(i));
    config << "url = \"" << small.back() << "\"\noutput = \"/dev/null\"\n";
  }
  config.close();

  // Warm-up: both clients once, so that the files are in the page cache and nginx is awake.
  RunPlain({big});
  Curl({"-s", "-o", "/dev/null", big}, kBigSize);

  std::vector<Measure> oursBig, curlBig, oursSmall, curlSmall;
  for (int round = 0; round < kRounds; ++round) {
    oursBig.push_back(RunPlain({big}));
    curlBig.push_back(Curl({"-s", "-o", "/dev/null", big}, kBigSize));
  }
  for (int round = 0; round < kRounds; ++round) {
    oursSmall.push_back(RunPlain(small));
    curlSmall.push_back(Curl({"-s", "-K", dir / "small.cfg"}, kSmallCount * kSmallSize));
  }
  const Measure ob = Best(oursBig), cb = Best(curlBig), os = Best(oursSmall), cs = Best(curlSmall);
  const bool bytesOk = ob.bytes == kBigSize && os.bytes == kSmallCount * kSmallSize;
  const double bigRatio = cb.ok && ob.ok ? MBs(ob) / MBs(cb) : 0;
  const double smallRatio = cs.ok && os.ok ? cs.seconds / os.seconds : 0;
  std::printf(
      "1 GiB from nginx over loopback: fetcher %.0f MB/s (%.2f s CPU/GiB), curl %.0f MB/s (%.2f s CPU/GiB), "
      "ratio %.2f (target >= 0.9)\n",
      MBs(ob), CpuPerGiB(ob), MBs(cb), CpuPerGiB(cb), bigRatio);
  std::printf(
      "%d x 16 KiB with keep-alive: fetcher %.3f s (%.2f s CPU), one curl in turn %.3f s (%.2f s CPU), "
      "ratio %.2f (target >= 1.0)\n",
      kSmallCount, os.seconds, os.cpu, cs.seconds, cs.cpu, smallRatio);
  if (!bytesOk || !ob.ok || !os.ok || !cb.ok || !cs.ok) {
    std::printf("fetch benchmark: a run failed (bytes %s)\n", bytesOk ? "complete" : "MISSING");
    return 1;
  }
  return 0;
}
