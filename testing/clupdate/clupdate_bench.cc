// Installing a build of 1 GiB in 1,000 files (1 MiB of random bytes each, plain 'N' frames in
// four archives) from nginx on loopback with clupdate, beside the same work done by the
// standard tools in the same run: curl fetching the same byte ranges into 1,000 files (one
// process, one connection, per-range "--next" entries) followed by md5sum of the files. Prints
// the best wall time of three rounds each, their ratio (target: clupdate at least as fast,
// ratio >= 1.0) and clupdate's peak resident memory (target < 64 MiB). Then the update of a
// build pair by patches beside the same update on the live road (below).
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
#include <sstream>
#include <string>
#include <vector>

#include "testing/content-fixtures/fixtures.h"
#include "testing/content-fixtures/patch_writer.h"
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

// The same build pair updated two ways from nginx: by patches (clupdate --old-build-config: the
// changed files rebuilt from patch archive ranges) and on the live road (no old build: the
// changed files fetched whole). 64 files of 1 MiB of random bytes, each changed in a few places
// with a run inserted; the folder holds the first build before each round. Prints the bytes
// each road downloads (as the engine reports them) and the best wall time of three rounds.
constexpr int kPairFiles = 64;
constexpr size_t kPairFileSize = 1 << 20;

struct PairSetup {
  netbench::TempDir dir;
  std::unique_ptr<netbench::Nginx> nginx;
  contentnetwork::Build one, two;
  std::string firstFiles;

  PairSetup() {
    firstFiles = dir / "one";
    const std::string tree = dir / "tree";
    std::filesystem::create_directories(tree);
    std::vector<contentnetwork::FileSpec> first, second;
    for (int i = 0; i < kPairFiles; ++i) {
      contentnetwork::FileSpec f;
      char path[32];
      std::snprintf(path, sizeof path, "f%d/%d.bin", i / 16, i);
      f.path = path;
      f.bytes = fixtures::PseudoRandomBytes(static_cast<uint32_t>(i + 1), kPairFileSize);
      netbench::WriteFile(firstFiles + "/" + f.path,
                          std::string_view(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()));
      first.push_back(f);
      f.bytes = fixtures::EditedCopy(f.bytes, static_cast<uint32_t>(i + 100));
      second.push_back(f);
    }
    nginx = std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = tree, .access_log = false});
    contentnetwork::BuildOptions o;
    o.out = tree;
    o.servers = {nginx->BaseUrl()};
    o.files = first;
    one = contentnetwork::BuildTree(o);
    o.files = second;
    o.makePatches = true;
    o.previousFiles = first;
    two = contentnetwork::BuildTree(o);
  }
};

PairSetup& Pair() {
  static PairSetup s;
  return s;
}

struct Road {
  double seconds = 1e9;
  uint64_t downloaded = 0;
};
Road g_patchRoad, g_liveRoad;

// One update of the folder (holding the first build) to the second build; its wall time, and
// the bytes downloaded from the run's last per-file progress line.
double UpdatePair(bool byPatches, uint64_t* downloaded) {
  PairSetup& s = Pair();
  const std::string install = s.dir / "install";
  const std::string out = s.dir / "out.txt";
  std::filesystem::remove_all(install);
  std::filesystem::copy(s.firstFiles, install, std::filesystem::copy_options::recursive);
  const double t =
      Run("'" + Program() + "' --install-dir '" + install + "' --server " + s.nginx->BaseUrl() + " --cdn-path " +
          s.two.cdnPath + " --build-config " + fixtures::Hex(s.two.buildConfig) + " --cdn-config " +
          fixtures::Hex(s.two.cdnConfig) +
          (byPatches ? " --old-build-config " + fixtures::Hex(s.one.buildConfig) : std::string()) + " >'" + out + "'");
  std::ifstream in(out);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("progress 10 \"", 0) == 0) last = line;
  }
  std::istringstream words(last.substr(last.rfind('"') + 1));
  uint64_t present = 0, total = 0;
  words >> present >> total >> *downloaded;
  std::filesystem::remove_all(install);
  return t;
}

void BM_PatchRoad(benchmark::State& state) {
  for (auto _ : state) {
    const double t = UpdatePair(true, &g_patchRoad.downloaded);
    g_patchRoad.seconds = std::min(g_patchRoad.seconds, t);
    state.SetIterationTime(t);
  }
}
void BM_LiveRoad(benchmark::State& state) {
  for (auto _ : state) {
    const double t = UpdatePair(false, &g_liveRoad.downloaded);
    g_liveRoad.seconds = std::min(g_liveRoad.seconds, t);
    state.SetIterationTime(t);
  }
}
BENCHMARK(BM_LiveRoad)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchRoad)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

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
  // Each figure only for a benchmark that ran (a filter may leave one out).
  if (g_ours < 1e9) {
    std::printf(
        "install of 1 GiB in %d files from nginx: clupdate %.2f s (%.0f MiB/s), peak RSS %.1f MiB (target < 64); "
        "curl + md5sum %.2f s (%.0f MiB/s); ratio %.2f (target >= 1.0)\n",
        kFiles, g_ours, mib / g_ours, g_rss / 1024.0, g_reference, mib / g_reference, g_reference / g_ours);
  }
  if (g_patchRoad.seconds < 1e9 && g_liveRoad.seconds < 1e9) {
    std::printf(
        "update of %d changed files of 1 MiB from nginx: by patches %.3f s, %llu bytes downloaded; on the live road "
        "(whole files) %.3f s, %llu bytes; bytes ratio %.1f, time ratio %.2f\n",
        kPairFiles, g_patchRoad.seconds, static_cast<unsigned long long>(g_patchRoad.downloaded), g_liveRoad.seconds,
        static_cast<unsigned long long>(g_liveRoad.downloaded),
        g_patchRoad.downloaded ? static_cast<double>(g_liveRoad.downloaded) / g_patchRoad.downloaded : 0.0,
        g_liveRoad.seconds / g_patchRoad.seconds);
  }
  return 0;
}
