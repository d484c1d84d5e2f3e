// The network content fetcher beside curl and md5sum, against the same nginx on loopback in
// the same run: a 512 MiB file as a 'Z'-framed loose object (blocks of 1 MiB, made by the
// content-network program) fetched, decoded and checked against its content key into a file,
// beside "curl -s -o FILE" of the object followed by "md5sum" of the decoded file (target: our
// time at most theirs, ratio >= 1.0). Files live in /dev/shm while the benchmark runs. Best of
// three rounds each.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "content/fetch/network_content_fetcher.h"
#include "content/io/file_buffer_handler.h"
#include "content/update/reporter.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"

namespace {

using namespace quarn_ContainerlessUpdate;

constexpr uint64_t kSize = 512ull << 20;
constexpr int kRounds = 3;

// The exit status and output of a shell command.
int Shell(const std::string& command, std::string* out) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out->append(buffer, n);
  const int w = ::pclose(p);
  return WIFEXITED(w) ? WEXITSTATUS(w) : -1;
}

std::string Value(const std::string& summary, const std::string& name, int word) {
  const size_t at = summary.find("\n" + name + " = ");
  if (at == std::string::npos) return std::string();
  size_t start = at + name.size() + 4;
  for (int i = 0; i < word; ++i) start = summary.find(' ', start) + 1;
  return summary.substr(start, summary.find_first_of(" \n", start) - start);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  if (!netbench::Nginx::Available()) {
    std::printf("network fetch benchmark: nginx is not installed, skipped\n");
    return 0;
  }
  if (std::system("curl --version >/dev/null 2>&1 && md5sum --version >/dev/null 2>&1") != 0) {
    std::printf("network fetch benchmark: curl or md5sum is not installed, skipped\n");
    return 0;
  }
  netbench::TempDir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  const std::string input = dir / "input/big.bin";
  const std::string md5 = netbench::WriteRandomFile(input, kSize, 1);
  std::string summary;
  if (Shell(std::string(CONTENT_NETWORK_PROGRAM) + " --out '" + (dir / "tree") + "' --input '" + (dir / "input") +
                "' --loose '*' --frame Z:1M 2>&1",
            &summary) != 0) {
    std::printf("network fetch benchmark: the builder failed:\n%s", summary.c_str());
    return 1;
  }
  summary = "\n" + summary;
  const std::string cdnPath = Value(summary, "cdn-path", 0);
  // "file = CKEY EKEY CSIZE ESIZE ..."
  quarn::Key ckey, ekey;
  ckey.FromHex(Value(summary, "file", 0));
  ekey.FromHex(Value(summary, "file", 1));
  const std::string eHex = ekey.ToHex();
  const std::string urlPath = "/" + cdnPath + "/data/" + eHex.substr(0, 2) + "/" + eHex.substr(2, 2) + "/" + eHex;
  std::remove(input.c_str());
  netbench::WriteRandomFile(dir / "decoded.bin", kSize, 1);

  netbench::Nginx nginx({.root = dir / "tree", .access_log = false});
  std::atomic<bool> cancel{false};
  ContentFetcherConfig config;
  config.serverUrls = {nginx.BaseUrl()};
  config.cdnPath = cdnPath;
  config.cancelRequested = &cancel;
  quarn::DownloadUtilConfig extra;
  extra.adjustParams = [](tzl::DownloaderParams* p) { p->noProxy = true; };
  NetworkContentFetcher fetcher(config, std::move(extra));
  const std::string out = dir / "out.bin";
  auto ours = [&]() -> double {
    std::remove(out.c_str());
    tzl::RefPtr<quarn::FileBufferHandler> file(new quarn::FileBufferHandler(out, false, false));
    uint64_t size = 0;
    const auto start = std::chrono::steady_clock::now();
    const quarn::Result r = fetcher.FetchFromCdn(ekey, ckey, file.get(), nullptr, &size, kKindData, true,
                                                 PROGRESS_FILE_DATA, nullptr, nullptr);
    const double s = Seconds(std::chrono::steady_clock::now() - start);
    return r == quarn::E_SUCCESS && size == kSize ? s : -1;
  };
  const std::string reference = "curl -s -o '" + (dir / "curl.bin") + "' '" + nginx.BaseUrl() + urlPath +
                                "' && md5sum '" + (dir / "decoded.bin") + "' >/dev/null";
  auto theirs = [&]() -> double {
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(reference.c_str());
    const double s = Seconds(std::chrono::steady_clock::now() - start);
    return rc == 0 ? s : -1;
  };

  // Warm-up: both once, so that the object is in the page cache and nginx is awake.
  ours();
  theirs();
  double best = 1e9, bestRef = 1e9;
  bool ok = true;
  for (int round = 0; round < kRounds; ++round) {
    const double a = ours(), b = theirs();
    ok = ok && a > 0 && b > 0;
    if (a > 0 && a < best) best = a;
    if (b > 0 && b < bestRef) bestRef = b;
  }
  ok = ok && netbench::Md5OfFile(out) == md5;
  std::printf(
      "512 MiB 'Z:1M' object from nginx, fetched, decoded while it downloads and checked into a file: %.2f s "
      "(%.0f MB/s); curl -s -o + md5sum of the decoded file: %.2f s; ratio %.2f (target >= 1.0)\n",
      best, static_cast<double>(kSize) / best / 1e6, bestRef, bestRef / best);
  if (!ok) {
    std::printf("network fetch benchmark: a run failed or the decoded file is wrong\n");
    return 1;
  }
  return 0;
}
