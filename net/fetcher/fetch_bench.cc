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

#include "net/fetcher/http_fetcher.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"

namespace {

using namespace tzl;

constexpr uint64_t kBigSize = 1ull << 30;
constexpr int kSmallCount = 2000;
constexpr uint64_t kSmallSize = 16 * 1024;
constexpr int kRounds = 3;

struct Measure {
  double seconds = 0;
  double cpu = 0;  // user + system seconds
  uint64_t bytes = 0;
  bool ok = false;
};

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

class CountingSink : public FetchSink {
 public:
  void Init(uint64_t, const FetchRequest*) override {}
  void Issue(uint64_t, const FetchResource*) override {}
  bool Begin(uint64_t, const FetchResource*) override { return true; }
  bool Content(uint64_t, const uint8_t*, uint64_t, uint32_t size) override {
    bytes += size;
    return true;
  }
  void End(uint64_t, FetchResult) override {}
  uint64_t bytes = 0;
};

// All URLs through one fetcher at once, pumped on this thread.
Measure RunFetcher(const std::vector<std::string>& urls) {
  Measure m;
  std::shared_ptr<Network> network;
  if (StandardNetwork::Create(&network) != NET_OK) return m;
  HTTPFetcherParams params;
  params.network = network;
  params.statFile.clear();
  std::shared_ptr<Fetcher> fetcher;
  HTTPFetcher::Create(params, &fetcher);
  hvz::intrusive_ptr<CountingSink> sink(new CountingSink());
  std::vector<FetchResult> results(urls.size(), FETCH_OK);
  size_t ended = 0;
  rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < urls.size(); ++i) {
    FetchRequest r;
    r.resource.url = URL(urls[i]);
    fetcher->Fetch(r, sink.get(), &results[i], MakeAction([&ended] { ++ended; }));
  }
  Dispatcher* d = network->GetDispatcher();
  while (ended < urls.size() && d->RunOnce()) {
  }
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  m.cpu = Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_stime);
  m.bytes = sink->bytes;
  m.ok =
      ended == urls.size() && std::all_of(results.begin(), results.end(), [](FetchResult r) { return r == FETCH_OK; });
  bool shut = false;
  fetcher->Shutdown(MakeAction([&shut] { shut = true; }));
  while (!shut && d->RunOnce()) {
  }
  fetcher.reset();
  network->Shutdown();
  return m;
}

// One curl process with the given arguments; its own CPU time from wait4.
Measure Curl(const std::vector<std::string>& args, uint64_t expectedBytes) {
  Measure m;
  std::vector<const char*> argv = {"curl"};
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp("curl", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  m.bytes = m.ok ? expectedBytes : 0;
  return m;
}

Measure Best(const std::vector<Measure>& all) {
  Measure best;
  for (const Measure& m : all) {
    if (m.ok && (!best.ok || m.seconds < best.seconds)) best = m;
  }
  return best;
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
  RunFetcher({big});
  Curl({"-s", "-o", "/dev/null", big}, kBigSize);

  std::vector<Measure> oursBig, curlBig, oursSmall, curlSmall;
  for (int round = 0; round < kRounds; ++round) {
    oursBig.push_back(RunFetcher({big}));
    curlBig.push_back(Curl({"-s", "-o", "/dev/null", big}, kBigSize));
  }
  for (int round = 0; round < kRounds; ++round) {
    oursSmall.push_back(RunFetcher(small));
    curlSmall.push_back(Curl({"-s", "-K", dir / "small.cfg"}, kSmallCount * kSmallSize));
  }
  const Measure ob = Best(oursBig), cb = Best(curlBig), os = Best(oursSmall), cs = Best(curlSmall);
  const bool bytesOk = ob.bytes == kBigSize && os.bytes == kSmallCount * kSmallSize;
  auto mbs = [](const Measure& m) { return m.seconds > 0 ? static_cast<double>(m.bytes) / m.seconds / 1e6 : 0.0; };
  auto cpuPerGiB = [](const Measure& m) { return m.bytes ? m.cpu * static_cast<double>(1ull << 30) / m.bytes : 0.0; };
  const double bigRatio = cb.ok && ob.ok ? mbs(ob) / mbs(cb) : 0;
  const double smallRatio = cs.ok && os.ok ? cs.seconds / os.seconds : 0;
  std::printf(
      "1 GiB from nginx over loopback: fetcher %.0f MB/s (%.2f s CPU/GiB), curl %.0f MB/s (%.2f s CPU/GiB), "
      "ratio %.2f (target >= 0.9)\n",
      mbs(ob), cpuPerGiB(ob), mbs(cb), cpuPerGiB(cb), bigRatio);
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
