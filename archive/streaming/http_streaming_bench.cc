// A 256 MiB streamed read over loopback: a file of the manifest whose server is nginx, read
// through the streaming file system in 1 MiB reads, so that every byte is range-fetched by the
// HTTP transport (through the URL client) and written back to its partial file; beside
// `curl -o /dev/null` of the same file from the same nginx. Target: at least 0.8 of curl's
// throughput for the file stored whole. Printed beside it: the same range requests through the
// transport alone (no storage behind them), and the streamed read of the file in the checked
// layout (64 KiB blocks, each followed by its MD5, in 16 MiB parts), where every block's digest
// is checked before its bytes are taken. The reads are sequential, so the transport fetches the
// ranges after each read ahead (its default depth). Files live in /dev/shm while the benchmark runs.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "archive/http_transport/download_url.h"
#include "archive/manifest/manifest_loader.h"
#include "archive/streaming/streaming_file_system.h"
#include "base/file/file.h"
#include "net/fetcher/bench_util.h"
#include "testing/archive-fixtures/stream_layout_writer.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"

namespace {

namespace File = Halvorn::File;

constexpr uint64_t kSize = 256ull << 20;
constexpr uint32_t kRead = 1u << 20;

std::string g_folder;
std::unique_ptr<netbench::Nginx> g_nginx;
int g_round = 0;
double g_whole = 0, g_laid = 0, g_curl = 0, g_transport = 0;  // best bytes per second

void Fail(const char* what) {
  std::fprintf(stderr, "http_streaming_bench: %s\n", what);
  std::exit(1);
}

// A fresh streamed file (nothing of it local yet) of the remote file, read whole.
double StreamedRead(bool laidOut) {
  const std::string name = "f" + std::to_string(++g_round) + ".bin";
  std::string manifest = "file=" + name + "\r\n\tremotepath=" + (laidOut ? "laid" : "whole") +
                         "\r\n\tsize=" + std::to_string(kSize) + "\r\n";
  if (laidOut) manifest += "\tlayout=l\r\n";
  Halvorn::Streaming::ManifestLoadOptions options;
  options.localRoot = g_folder + "/root";
  options.freezeRegistry = false;
  std::string error;
  if (!Halvorn::Streaming::LoadManifestText(*Halvorn::Streaming::GetManifestInfo(), manifest, options, &error)) {
    Fail(error.c_str());
  }
  const std::string path = g_folder + "/root/" + name;
  std::vector<uint8_t> buffer(kRead);
  File::StreamRecord* s = nullptr;
  if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead, &s)) Fail("open through the driver");
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t at = 0; at < kSize; at += kRead) {
    if (!File::ReadAt(s, buffer.data(), at, kRead)) Fail("streamed read");
    benchmark::DoNotOptimize(buffer.data());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  File::Close(s);
  ::unlink(path.c_str());
  return kSize / seconds;
}

void BM_CurlGet(benchmark::State& state) {
  for (auto _ : state) {
    const tzl::bench::Measure m = tzl::bench::Curl({"-s", "-o", "/dev/null", g_nginx->BaseUrl() + "/whole"}, kSize);
    if (!m.ok) Fail("curl");
    g_curl = std::max(g_curl, kSize / m.seconds);
  }
}

void BM_StreamedReadWhole(benchmark::State& state) {
  for (auto _ : state) g_whole = std::max(g_whole, StreamedRead(false));
}

// The transport alone: the same range requests, without the storage behind them.
void BM_TransportAlone(benchmark::State& state) {
  Halvorn::Streaming::Transport::TransportRequest request;
  request.url = g_nginx->BaseUrl() + "/whole";
  request.remotePath = "whole";
  request.serverList.Assign(Halvorn::Streaming::GetManifestInfo()->serverList());
  std::vector<uint8_t> buffer(kRead);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < kSize; at += kRead) {
      if (!Halvorn::Streaming::Transport::DownloadURL(request, buffer.data(), kSize, at, kRead)) Fail("transport");
    }
    g_transport =
        std::max(g_transport, kSize / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_StreamedReadLaidOut(benchmark::State& state) {
  for (auto _ : state) g_laid = std::max(g_laid, StreamedRead(true));
}

BENCHMARK(BM_CurlGet)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportAlone)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedReadWhole)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedReadLaidOut)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  netbench::TempDir dir("/dev/shm");
  g_folder = dir.path();
  netbench::WriteRandomFile(dir / "www/whole", kSize, 6);
  archivefixtures::WriteStreamParts(dir / "www/laid", netbench::ReadFile(dir / "www/whole"), 65536, 16u << 20);
  ::mkdir((dir / "root").c_str(), 0755);
  g_nginx = std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = dir / "www", .access_log = false});
  Halvorn::Streaming::InstallStreamingFileSystem();
  Halvorn::Streaming::StreamingOptions::SetActive(true);
  const std::string servers = "server=web\r\n\tlocation=" + g_nginx->BaseUrl() +
                              "/\r\nlayout=l\r\n\tblocksize=65536\r\n\tpartsize=16777216\r\n";
  Halvorn::Streaming::ManifestLoadOptions options;
  options.localRoot = g_folder + "/root";
  options.freezeRegistry = false;
  std::string error;
  if (!Halvorn::Streaming::LoadManifestText(*Halvorn::Streaming::GetManifestInfo(), servers, options, &error)) {
    Fail(error.c_str());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Halvorn::Streaming::ShutdownStreaming();
  g_nginx.reset();
  std::printf("the same range requests through the transport alone: %.0f MB/s (read-ahead of %d ranges)\n",
              g_transport / 1e6, Halvorn::Streaming::Transport::TransportReadAhead());
  std::printf(
      "256 MiB streamed read over loopback, range-fetched in 1 MiB reads: %.0f MB/s stored whole, %.0f MB/s "
      "in the checked layout; curl -o /dev/null %.0f MB/s; ratio %.3f (target >= 0.8), checked %.3f\n",
      g_whole / 1e6, g_laid / 1e6, g_curl / 1e6, g_curl > 0 ? g_whole / g_curl : 0.0,
      g_curl > 0 ? g_laid / g_curl : 0.0);
  return 0;
}
