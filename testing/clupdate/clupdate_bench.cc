// Installing a build of 1 GiB in 1,000 files (1 MiB of random bytes each, plain 'N' frames in
// four archives) from nginx on loopback with clupdate, beside the same work done by the
// standard tools in the same run: curl fetching the same byte ranges into 1,000 files (one
// process, one connection, per-range "--next" entries) followed by md5sum of the files. Prints
// the best wall time of three rounds each, their ratio (target: clupdate at least as fast,
// ratio >= 1.0) and clupdate's peak resident memory (target < 64 MiB).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/content-network/content_network.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"

namespace {

constexpr int kFiles = 1000;
constexpr size_t kFileSize = 1 << 20;

struct Setup {
  netbench::TempDir dir;
  std::unique_ptr<netbench::Nginx> nginx;
  contentnetwork::Build build;
  std::string curlConfig;

  Setup() {
    const std::string input = dir / "input";
    const std::string tree = dir / "tree";
    std::filesystem::create_directories(input);
    std::filesystem::create_directories(tree);
    for (int i = 0; i < kFiles; ++i) {
      netbench::WriteRandomFile(input + "/f" + std::to_string(i / 100) + "/" + std::to_string(i) + ".bin", kFileSize,
                                static_cast<uint32_t>(i + 1));
    }
    nginx = std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = tree, .access_log = false});
    contentnetwork::BuildOptions o;
    o.out = tree;
    o.servers = {nginx->BaseUrl()};
    o.files = contentnetwork::FilesFromFolder(input);
    o.frame = "N";
    build = contentnetwork::BuildTree(o);
    std::filesystem::remove_all(input);
    // The same ranges for curl, each into a file of its own.
    std::string cfg;
    int n = 0;
    for (const auto& f : build.files) {
      if (f.archive.empty()) continue;
      if (n > 0) cfg += "next\n";  // between entries: one after the last asks for another URL
      cfg += "url = \"" + nginx->BaseUrl() + build.ObjectUrlPath("data", f.archive) + "\"\n";
      cfg += "range = " + std::to_string(f.offset) + "-" + std::to_string(f.offset + f.esize - 1) + "\n";
      cfg += "output = \"" + (dir / "curl") + "/" + std::to_string(n++) + "\"\n";
    }
    curlConfig = dir / "curl.cfg";
    std::ofstream(curlConfig) << cfg;
  }
};

Setup& S() {
  static Setup s;
  return s;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the command line through the shell; its wall time, and its peak RSS in KiB.
double Run(const std::string& command, long* maxRssKiB = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  const double s = Seconds(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "clupdate bench: '%s' failed\n", command.c_str());
    std::exit(1);
  }
  if (maxRssKiB) *maxRssKiB = usage.ru_maxrss;
  return s;
}

std::string Program() {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return std::filesystem::path(self).parent_path().string() + "/clupdate";
}

double g_ours = 1e9, g_reference = 1e9;
long g_rss = 0;

void BM_InstallFromNginx(benchmark::State& state) {
  Setup& s = S();
  const std::string install = s.dir / "install";
  const std::string curl = s.dir / "curl";
  for (auto _ : state) {
    std::filesystem::remove_all(install);
    std::filesystem::create_directories(install);
    long rss = 0;
    const double ours =
        Run("'" + Program() + "' --install-dir '" + install + "' --server " + s.nginx->BaseUrl() + " --cdn-path " +
                s.build.cdnPath + " --build-config " + fixtures::Hex(s.build.buildConfig) + " --cdn-config " +
                fixtures::Hex(s.build.cdnConfig) + " >/dev/null",
            &rss);
    std::filesystem::remove_all(install);
    std::filesystem::remove_all(curl);
    std::filesystem::create_directories(curl);
    const double reference = Run("curl -s -K '" + s.curlConfig + "' && md5sum '" + curl + "'/* >/dev/null");
    std::filesystem::remove_all(curl);
    g_ours = std::min(g_ours, ours);
    g_reference = std::min(g_reference, reference);
    g_rss = std::max(g_rss, rss);
    state.SetIterationTime(ours);
  }
  state.counters["clupdate_s"] = g_ours;
  state.counters["curl_md5sum_s"] = g_reference;
}
BENCHMARK(BM_InstallFromNginx)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!netbench::Nginx::Available()) {
    std::printf("clupdate bench: nginx is not installed, skipped\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double mib = static_cast<double>(kFiles) * kFileSize / (1 << 20);
  std::printf(
      "install of 1 GiB in %d files from nginx: clupdate %.2f s (%.0f MiB/s), peak RSS %.1f MiB (target < 64); "
      "curl + md5sum %.2f s (%.0f MiB/s); ratio %.2f (target >= 1.0)\n",
      kFiles, g_ours, mib / g_ours, g_rss / 1024.0, g_reference, mib / g_reference, g_reference / g_ours);
  return 0;
}
