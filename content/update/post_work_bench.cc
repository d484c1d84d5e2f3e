// The commit of an update of 40,000 files (200 folders of 200) on tmpfs: RunPostWork after
// every new file was placed under its temp name, beside the floor of any commit, one plain
// rename(2) per file onto its target, over the same layout in the same run. Target: the
// commit under 2 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "content/io/file_buffer_handler.h"
#include "content/io/write_all.h"
#include "content/update/post_work_array.h"
#include "content/update/temp_names.h"

namespace {

using quarn_ContainerlessUpdate::PostWorkArray;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 200;
constexpr int kFiles = kFolders * kFilesPerFolder;
std::string g_root;
// The huge start value lets std::min take the first measurement. It remains when no commit was
// measured, and main then returns 1.
double g_commit = 1e9, g_prepare = 1e9, g_renames = 1e9;  // best seconds

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The file is closed even after a failed write, and an error from close also counts as failure.
bool Write(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = quarn::WriteAll(fd, content.data(), content.size()) == 0;
  return close(fd) == 0 && ok;
}

// A fresh install folder with the old build; returns the targets.
std::vector<std::string> MakeOldBuild(const std::string& dir) {
  // Both benchmarks use the same folder, so this also clears what the previous iteration or the
  // other benchmark left there.
  std::system(("rm -rf '" + dir + "'").c_str());
  mkdir(dir.c_str(), 0755);
  std::vector<std::string> targets;
  targets.reserve(kFiles);
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = dir + "/folder" + std::to_string(f);
    mkdir(folder.c_str(), 0755);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      targets.push_back(folder + "/file" + std::to_string(i) + ".bin");
      Write(targets.back(), "old content of " + targets.back());
    }
  }
  return targets;
}

// Each iteration has two phases: placing, kept in g_prepare, and RunPostWork, passed to
// SetIterationTime. The benchmark is registered with UseManualTime, so only the second enters the
// reported time. The array is built anew each time because its steps and journal belong to one
// run.
void BM_Commit(benchmark::State& state) {
  const std::string dir = g_root + "/install";
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::string> targets = MakeOldBuild(dir);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    // With temp names for new files and no early cleanup, the renames onto the targets are left to
    // RunPostWork and so fall into the measured phase.
    PostWorkArray array(dir, dir, true, false, nullptr);
    for (const std::string& target : targets) {
      std::string temp;
      if (!quarn_ContainerlessUpdate::MakeTempName(target, &temp) || !Write(temp, "new content of " + target)) {
        state.SkipWithError("writing a new file failed");
        return;
      }
      quarn::FileBufferHandler handler(temp, false, false);
      if (!handler.Open() || array.PlaceNewFile(target, target, handler) != quarn::E_SUCCESS) {
        state.SkipWithError("placing failed");
        return;
      }
      handler.Close(false);
    }
    // This covers writing the new files and constructing the array as well as PlaceNewFile.
    g_prepare = std::min(g_prepare, Since(start));
    start = std::chrono::steady_clock::now();
    if (quarn_ContainerlessUpdate::RunPostWork(array, true) != quarn::E_SUCCESS) {
      state.SkipWithError("commit failed");
      return;
    }
    const double s = Since(start);
    g_commit = std::min(g_commit, s);
    state.SetIterationTime(s);
  }
  // Three iterations give 3 * 40,000 = 120,000 items, from which the library derives files per
  // second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFiles);
}

// Only the rename loop is timed, with no journal, marker or sync. A replaced file needs no
// deletion of its own here, because rename drops the old name itself.
void BM_PlainRenames(benchmark::State& state) {
  const std::string dir = g_root + "/install";
  for (auto _ : state) {
    const std::vector<std::string> targets = MakeOldBuild(dir);
    std::vector<std::string> temps;
    temps.reserve(targets.size());
    for (const std::string& target : targets) {
      // The new file lies in its target's folder, so the rename stays within one file system and
      // does not have to copy.
      temps.push_back(target + ".new");
      Write(temps.back(), "new content of " + target);
    }
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < targets.size(); ++i) {
      if (rename(temps[i].c_str(), targets[i].c_str()) != 0) {
        state.SkipWithError("rename failed");
        return;
      }
    }
    const double s = Since(start);
    g_renames = std::min(g_renames, s);
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFiles);
}

// Three fixed iterations bound the run time, as each one rebuilds the whole layout; the best of
// them is printed at the end.
BENCHMARK(BM_PlainRenames)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Commit)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The process id gives runs at the same time separate folders.
  g_root = "/dev/shm/clupdate_commit_bench_" + std::to_string(getpid());
  mkdir(g_root.c_str(), 0755);
  // Initialize takes the library's own options out of argv. A --benchmark_filter that leaves out
  // BM_Commit leads to exit code 1, since g_commit keeps its start value.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + g_root + "'").c_str());
  std::printf(
      "Commit of %d files on tmpfs: %.3f s (target < 2 s; placing them beforehand %.3f s); "
      "plain renames onto the targets %.3f s\n",
      kFiles, g_commit, g_prepare, g_renames);
  return g_commit < 2.0 ? 0 : 1;
}
