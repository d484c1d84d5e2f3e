// 1 M records through the program log into a file, from 1 and from 8 threads, beside a bare
// fprintf + fflush loop writing lines of the same length to a file on the same disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/log/log.h"

namespace {

constexpr int kRecords = 1000000;

std::string g_folder;
FILE* g_file = nullptr;

const std::string& Folder() {
  if (g_folder.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "logbench-XXXXXX").string();
    g_folder = mkdtemp(pattern.data());
  }
  return g_folder;
}

void BM_ProgramLog(benchmark::State& state) {
  static const tsln::log::Source source("Main");
  if (state.thread_index() == 0) tsln::log::AddFileSink(Folder(), "tessaline-setup.log");
  int i = 0;
  for (auto _ : state)
    TSLN_LOG(source, tsln::log::LEVEL_INFO) << "Downloading agent, record " << i++ << " of " << kRecords;
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) tsln::log::ShutdownSinks();
}
BENCHMARK(BM_ProgramLog)->Threads(1)->Iterations(kRecords)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramLog)->Threads(8)->Iterations(kRecords / 8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same line shape as the log writes, formatted by stdio and flushed after each line.
void BM_FprintfFflush(benchmark::State& state) {
  if (state.thread_index() == 0) g_file = fopen((Folder() + "/fprintf.log").c_str(), "w");
  int i = 0;
  for (auto _ : state) {
    fprintf(g_file, "I 2024-05-01 13:04:05.123456 [Main] {%x} Downloading agent, record %d of %d\n",
            static_cast<unsigned>(gettid()), i++, kRecords);
    fflush(g_file);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    fclose(g_file);
    g_file = nullptr;
  }
}
BENCHMARK(BM_FprintfFflush)->Threads(1)->Iterations(kRecords)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FprintfFflush)->Threads(8)->Iterations(kRecords / 8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_folder.empty()) std::filesystem::remove_all(g_folder);
  return 0;
}
