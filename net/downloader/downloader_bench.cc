// The downloader beside its reference tools, against nginx on loopback in the same run, one
// client at a time, each in a process of its own (wall time, CPU time and peak resident size
// from wait4, the figures /usr/bin/time -v prints):
// - one 1 GiB file from one nginx, the downloader's sink discarding, beside
//   `curl -s -o /dev/null` (target at least 0.9 of curl's throughput);
// - the same file from four nginx servers on four ports, beside `aria2c -x4 -s4` given the same
//   four URLs; both write the file to /dev/shm (target at least 1.0 of aria2c's throughput).
// Files live in /dev/shm while the benchmark runs. Best of three rounds each.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/downloader/standard_downloader.h"
#include "net/fetcher/bench_util.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"

namespace {

using namespace tzl;
using namespace tzl::bench;

constexpr uint64_t kBigSize = 1ull << 30;
constexpr int kRounds = 3;

// Counts the bytes, and writes them to a file when it has one.
class BenchSink : public DownloadSink {
 public:
  explicit BenchSink(int fd) : m_fd(fd) {}
  void OnStart(uint64_t, const DownloadRequest&) override {}
  bool OnInfo(uint64_t, const DownloadResourceInfo&) override { return true; }
  bool OnContent(uint64_t, const DownloadContent& c) override {
    bytes += c.size;
    if (m_fd < 0) return true;
    for (uint32_t done = 0; done < c.size;) {
      const ssize_t w = ::pwrite(m_fd, c.data + done, c.size - done, static_cast<off_t>(c.offset + done));
      if (w <= 0) return false;
      done += static_cast<uint32_t>(w);
    }
    return true;
  }
  void OnComplete(uint64_t, DownloadResult r) override { result = r; }
  uint64_t bytes = 0;
  DownloadResult result = DOWNLOAD_ERR_FAILURE;

 private:
  int m_fd;
};

// One download of path from the servers, on a fresh network and downloader pumped on this
// thread (in the child process). True when every byte arrived.
bool Download(const std::vector<std::string>& servers, const std::string& path, const std::string& outFile) {
  std::shared_ptr<Network> network;
  if (StandardNetwork::Create(&network) != NET_OK) return false;
  DownloaderParams params;
  params.network = network;
  params.protocols = 1;
  params.noProxy = true;
  params.statFile.clear();
  std::shared_ptr<Downloader> downloader;
  if (StandardDownloader::Create(&downloader, params) != DOWNLOAD_OK) return false;
  for (const std::string& s : servers) {
    DownloadServerInfo info;
    info.url = URL(s);
    downloader->GetServerSet(nullptr)->AddServer(info);
  }
  int fd = -1;
  if (!outFile.empty()) fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  hvz::intrusive_ptr<BenchSink> sink(new BenchSink(fd));
  DownloadRequest request;
  request.url.AssignPath(path.c_str());
  bool done = false;
  downloader->Download(request, sink.get(), MakeAction([&done] { done = true; }));
  Dispatcher* pump = network->GetDispatcher();
  while (!done && pump->RunOnce()) {
  }
  bool down = false;
  if (downloader->Shutdown(MakeAction([&down] { down = true; }))) {
    while (!down && pump->RunOnce()) {
    }
  }
  downloader.reset();
  network->Shutdown();
  if (fd >= 0) ::close(fd);
  return sink->result == DOWNLOAD_OK && sink->bytes == kBigSize;
}

std::string Figures(const Measure& m) {
  char text[160];
  std::snprintf(text, sizeof text, "%.0f MB/s (%.2f s CPU/GiB, peak RSS %.1f MiB)", MBs(m), CpuPerGiB(m),
                static_cast<double>(m.peakRssKiB) / 1024);
  return text;
}

bool Have(const char* command) { return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

int main() {
  if (!netbench::Nginx::Available()) {
    std::printf("downloader benchmark: nginx is not installed, skipped\n");
    return 0;
  }
  const bool curl = Have("curl --version"), aria2 = Have("aria2c --version");
  netbench::TempDir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  netbench::WriteRandomFile(dir / "www/big.bin", kBigSize, 1);
  std::vector<std::unique_ptr<netbench::Nginx>> nginx;
  for (int i = 0; i < 4; ++i) {
    nginx.push_back(
        std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = dir / "www", .access_log = false}));
  }
  const std::string one = nginx[0]->BaseUrl();
  std::vector<std::string> four, fourUrls;
  for (auto& n : nginx) {
    four.push_back(n->BaseUrl());
    fourUrls.push_back(n->BaseUrl() + "/big.bin");
  }
  const std::string out = dir / "out.bin";
  auto ours = [&](const std::vector<std::string>& servers, const std::string& file) {
    Measure m = InChild([&] { return Download(servers, "/big.bin", file); }, kBigSize);
    ::unlink(out.c_str());
    return m;
  };
  auto aria = [&] {
    std::vector<std::string> args = {"-x4",
                                     "-s4",
                                     "-q",
                                     "--file-allocation=none",
                                     "--allow-overwrite=true",
                                     "--auto-file-renaming=false",
                                     "-d",
                                     dir.path(),
                                     "-o",
                                     "out.bin"};
    args.insert(args.end(), fourUrls.begin(), fourUrls.end());
    Measure m = Program("aria2c", args, kBigSize);
    ::unlink(out.c_str());
    ::unlink((out + ".aria2").c_str());
    return m;
  };

  // Warm-up: the file in the page cache, nginx awake.
  ours({one}, "");
  std::vector<Measure> oursOne, curlOne, oursFour, ariaFour;
  for (int round = 0; round < kRounds; ++round) {
    oursOne.push_back(ours({one}, ""));
    if (curl) curlOne.push_back(Curl({"-s", "-o", "/dev/null", one + "/big.bin"}, kBigSize));
  }
  for (int round = 0; round < kRounds; ++round) {
    oursFour.push_back(ours(four, out));
    if (aria2) ariaFour.push_back(aria());
  }
  const Measure o1 = Best(oursOne), c1 = Best(curlOne), o4 = Best(oursFour), a4 = Best(ariaFour);
  if (curl) {
    std::printf("1 GiB from nginx: downloader %s, curl %s, ratio %.2f (target >= 0.9)\n", Figures(o1).c_str(),
                Figures(c1).c_str(), c1.ok && o1.ok ? MBs(o1) / MBs(c1) : 0.0);
  } else {
    std::printf("1 GiB from nginx: downloader %s; curl is not installed\n", Figures(o1).c_str());
  }
  if (aria2) {
    std::printf(
        "1 GiB from four nginx servers, written to /dev/shm: downloader %s, aria2c -x4 -s4 %s, ratio %.2f "
        "(target >= 1.0)\n",
        Figures(o4).c_str(), Figures(a4).c_str(), a4.ok && o4.ok ? MBs(o4) / MBs(a4) : 0.0);
  } else {
    std::printf("1 GiB from four nginx servers: downloader %s; aria2c is not installed\n", Figures(o4).c_str());
  }
  if (!o1.ok || !o4.ok || (curl && !c1.ok) || (aria2 && !a4.ok)) {
    std::printf("downloader benchmark: a run failed\n");
    return 1;
  }
  return 0;
}
