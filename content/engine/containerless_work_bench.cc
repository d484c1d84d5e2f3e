// Planning an update of 40,000 files (100 folders of 400, 1 KiB each) on tmpfs over an
// installed build of as many: the work list's plan (every file of the manifest's size hashed,
// cold hash cache, warm page cache) and the pass over the old build (obsolete names by
// sorted set difference, their removals recorded), beside the least any plan does, md5sum of
// the same files, in the same run.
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

#include "content/engine/containerless_work.h"
#include "content/engine/old_files.h"
#include "content/formats/install_manifest.h"
#include "content/repair/file_hash.h"
#include "content/update/post_work_array.h"
#include "testing/content-fixtures/fixtures.h"

namespace {

constexpr int kFiles = 40000;
constexpr int kPerFolder = 400;
constexpr size_t kFileSize = 1024;
std::string g_root;
double g_plan = 1e9, g_oldFiles = 1e9, g_md5sum = 1e9;  // best seconds
uint64_t g_freed = 0;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "d%03d/f%05d.bin", i / kPerFolder, i);
  return name;
}

fixtures::Bytes Content(int i, int edition) {
  fixtures::Bytes b(kFileSize);
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + static_cast<uint32_t>(edition);
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

std::unique_ptr<quarn::InstallManifest> Manifest(const std::vector<std::pair<std::string, fixtures::Bytes>>& files) {
  fixtures::InstallManifestFile m;
  m.tags = {{"Windows", 1, {}}};
  for (uint32_t i = 0; i < files.size(); ++i) {
    m.files.push_back({files[i].first, fixtures::Md5(files[i].second), static_cast<uint32_t>(files[i].second.size())});
    m.tags[0].entries.push_back(i);
  }
  const fixtures::Bytes bytes = m.Serialize();
  auto manifest = std::make_unique<quarn::InstallManifest>();
  if (manifest->ParseBinary(bytes.data(), bytes.size()) == 0) return nullptr;
  for (auto& e : manifest->entries()) e.ESize = e.CSize + 40;
  return manifest;
}

struct Setup {
  std::string dir;
  std::unique_ptr<quarn::InstallManifest> old, next;

  Setup() {
    // A scratch folder of this run on tmpfs, removed at the end of main.
    std::string scratch = "/dev/shm/clupdate_plan_bench_XXXXXX";
    if (mkdtemp(scratch.data())) g_root = scratch;
    dir = g_root + "/install";
    mkdir(dir.c_str(), 0755);
    std::vector<std::pair<std::string, fixtures::Bytes>> oldFiles, nextFiles;
    for (int i = 0; i < kFiles; ++i) {
      if (i % kPerFolder == 0) mkdir((dir + "/" + Name(i).substr(0, 4)).c_str(), 0755);
      oldFiles.emplace_back(Name(i), Content(i, 1));
      const fixtures::Bytes& b = oldFiles.back().second;
      FILE* f = std::fopen((dir + "/" + Name(i)).c_str(), "wb");
      std::fwrite(b.data(), 1, b.size(), f);
      std::fclose(f);
      // The next build drops one file in 40 and changes one in 20 (same size: only its hash
      // tells).
      if (i % 40 == 7) continue;
      nextFiles.emplace_back(Name(i), i % 20 == 3 ? Content(i, 2) : Content(i, 1));
    }
    for (int i = 0; i < 500; ++i) nextFiles.emplace_back("new/n" + std::to_string(i) + ".bin", Content(kFiles + i, 1));
    old = Manifest(oldFiles);
    next = Manifest(nextFiles);
  }
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_Plan(benchmark::State& state) {
  Setup& s = S();
  if (!s.old || !s.next) {
    state.SkipWithError("manifests");
    return;
  }
  for (auto _ : state) {
    quarn_ContainerlessUpdate::ClearFileHashCache();
    auto start = std::chrono::steady_clock::now();
    quarn_ContainerlessUpdate::PostWorkArray postWork(s.dir, s.dir, true, false, nullptr);
    quarn::ContainerlessWork work(false, true, false, false);
    work.LoadOldEntries(*s.old);
    if (!work.Plan(s.dir, *s.next, "Windows", false)) {
      state.SkipWithError("plan failed");
      return;
    }
    const double plan = Since(start);
    start = std::chrono::steady_clock::now();
    quarn_ContainerlessUpdate::OldFilesContext c;
    c.sourceDirectory = s.dir;
    c.tagQuery = "Windows";
    c.postWork = &postWork;
    if (quarn_ContainerlessUpdate::PrepareOldFiles(work, *s.old, c) != quarn::E_SUCCESS) {
      state.SkipWithError("old files failed");
      return;
    }
    work.FinishPlan();
    const double oldFiles = Since(start);
    g_freed = work.totals().bytesFreed;
    // Nothing is committed: the files stay for the next round.
    quarn_ContainerlessUpdate::RunPostWork(postWork, false);
    g_plan = std::min(g_plan, plan);
    g_oldFiles = std::min(g_oldFiles, oldFiles);
    state.SetIterationTime(plan + oldFiles);
  }
}

void BM_Md5sum(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(("cd '" + s.dir + "' && find . -type f -print0 | xargs -0 md5sum >/dev/null").c_str()) != 0) {
      state.SkipWithError("md5sum failed");
      return;
    }
    const double t = Since(start);
    g_md5sum = std::min(g_md5sum, t);
    state.SetIterationTime(t);
  }
}

BENCHMARK(BM_Md5sum)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plan)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_root.empty()) std::system(("rm -rf '" + g_root + "'").c_str());
  if (g_plan < 1e9) {
    std::printf(
        "Planning an update of %d files over as many installed (tmpfs, 1 KiB each): plan %.3f s, old-build pass "
        "%.3f s (%llu bytes of obsolete files recorded), together %.3f s; md5sum of the installed files %.3f s; "
        "ratio %.2f\n",
        kFiles, g_plan, g_oldFiles, static_cast<unsigned long long>(g_freed), g_plan + g_oldFiles, g_md5sum,
        g_md5sum / (g_plan + g_oldFiles));
  }
  return 0;
}
