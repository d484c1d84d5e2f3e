// The product driver installing the agent product (a 64 MiB build in 50 files, each a loose
// object) from the patch-service stand-in and nginx on loopback, beside one `curl` fetching every
// data object of the same tree from the same nginx and `md5sum` over what it wrote, in the same
// run. Each side runs in a process of its own into a fresh folder in
// /dev/shm; wall time, CPU time and peak resident size come from wait4. Best of three rounds;
// the target is at least 1.0 of the reference's speed (its wall time over ours).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/fetcher/bench_util.h"
#include "setup/products/quarn_product.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"
#include "testing/patch-service/patch_service.h"

namespace {

namespace fs = std::filesystem;
using tzl::bench::Measure;

constexpr uint64_t kBuildSize = 64ull << 20;
constexpr int kFiles = 50;
constexpr int kRounds = 3;

// The build: 50 files of different sizes (1 to 5 parts of the whole), 64 MiB together.
uint64_t WriteBuild(const std::string& folder) {
  uint64_t parts = 0;
  for (int i = 0; i < kFiles; ++i) parts += static_cast<uint64_t>(i % 5 + 1);
  uint64_t written = 0;
  for (int i = 0; i < kFiles; ++i) {
    const uint64_t size =
        i + 1 == kFiles ? kBuildSize - written : kBuildSize * static_cast<uint64_t>(i % 5 + 1) / parts;
    const std::string name = i == 0 ? "/Agent.exe" : "/Data/file" + std::to_string(i) + ".bin";
    netbench::WriteRandomFile(folder + name, size, static_cast<uint32_t>(i + 1));
    written += size;
  }
  return written;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Sync and Download of the agent product into `folder`, in this (child) process.
bool Install(const std::string& base_url, const std::string& folder) {
  Wickstart::ProductRecord record;
  record.product_code = "agent";
  record.branch = "us";
  record.install_folder = folder;
  record.base_url = base_url;
  bool failed = false;
  Wickstart::QuarnProduct driver(record, std::make_unique<Wickstart::JsonProductConfigParser>(),
                                 [&failed](int code, const std::string& text) {
                                   std::fprintf(stderr, "driver error %d: %s\n", code, text.c_str());
                                   failed = true;
                                 });
  return driver.Sync([](float) {}) && driver.Download([](float) {}) && !failed;
}

std::string Figures(const Measure& m) {
  char text[160];
  std::snprintf(text, sizeof text, "%.3f s, %.0f MB/s (%.2f s CPU, peak RSS %.1f MiB)", m.seconds, tzl::bench::MBs(m),
                m.cpu, static_cast<double>(m.peakRssKiB) / 1024);
  return text;
}

}  // namespace

int main() {
  if (!netbench::Nginx::Available()) {
    std::printf("product driver benchmark: nginx is not installed, skipped\n");
    return 0;
  }
  const bool curl = std::system("curl --version >/dev/null 2>&1") == 0;
  netbench::TempDir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  const std::string tree = dir / "tree";
  fs::create_directories(tree);
  const uint64_t size = WriteBuild(dir / "in");
  netbench::Nginx nginx(netbench::NginxOptions{.root = tree, .access_log = false});
  const std::string build = std::string(CONTENT_NETWORK_TOOL) + " --out " + Quoted(tree) + " --input " +
                            Quoted(dir / "in") + " --product agent --build-id 3200 --product-config Windows" +
                            " --loose '*' --quiet --server " + nginx.BaseUrl();
  if (std::system(build.c_str()) != 0) {
    std::printf("product driver benchmark: the builder failed: %s\n", build.c_str());
    return 1;
  }
  fs::remove_all(dir / "in");
  patchservice::PatchService service(tree);

  // The reference: every data object of the tree through one curl, then md5sum over them.
  std::string fetch = "curl -sf --no-progress-meter";
  std::string sums = "md5sum";
  size_t objects = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree + "/tpr/corvale/data")) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string().substr(tree.size());
    const std::string out = "o" + std::to_string(objects++);
    fetch += " -o " + out + " " + nginx.BaseUrl() + path;
    sums += " " + out;
  }
  const std::string fetched = dir / "fetched";
  const std::string reference = "cd " + Quoted(fetched) + " && " + fetch + " && " + sums + " >/dev/null";

  const std::string installed = dir / "installed";
  auto ours = [&] {
    fs::remove_all(installed);
    Measure m = tzl::bench::InChild([&] { return Install(service.BaseUrl("us") + "/agent", installed); }, size);
    return m;
  };
  auto theirs = [&] {
    fs::remove_all(fetched);
    fs::create_directories(fetched);
    return tzl::bench::Program("sh", {"-c", reference}, size);
  };

  ours();  // warm-up: the tree in the page cache, nginx awake
  std::vector<Measure> our_rounds, their_rounds;
  for (int round = 0; round < kRounds; ++round) {
    our_rounds.push_back(ours());
    if (curl) their_rounds.push_back(theirs());
  }
  const Measure o = tzl::bench::Best(our_rounds), c = tzl::bench::Best(their_rounds);
  // The last round's folder holds the whole build.
  uint64_t installed_size = 0;
  std::error_code error;
  installed_size += fs::file_size(installed + "/Agent.exe", error);
  for (const auto& entry : fs::directory_iterator(installed + "/Data", error)) installed_size += entry.file_size(error);
  const bool whole = o.ok && !error && installed_size == size;
  if (curl) {
    std::printf(
        "agent product, 64 MiB in %d files (%zu objects): product driver %s, curl + md5sum %s, ratio %.2f "
        "(target >= 1.0)\n",
        kFiles, objects, Figures(o).c_str(), Figures(c).c_str(), o.ok && c.ok ? c.seconds / o.seconds : 0.0);
  } else {
    std::printf("agent product, 64 MiB in %d files: product driver %s; curl is not installed\n", kFiles,
                Figures(o).c_str());
  }
  fs::remove_all(installed);
  fs::remove_all(fetched);
  if (!whole || (curl && !c.ok)) {
    std::printf("product driver benchmark: a run failed\n");
    return 1;
  }
  return 0;
}
