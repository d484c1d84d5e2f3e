// Reading a generated 10 MB document: our reader beside a Python process that loads the
// same file with its standard JSON module (its interpreter start-up measured apart).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "base/json/reader.h"

extern char** environ;

namespace {

// Many small objects like the agent's game records, about 10 MB in all.
std::string MakeDocument(size_t target) {
  std::mt19937 rng(7);
  std::string text = "{\"generated\": true, \"games\": [";
  for (int i = 0; text.size() < target; ++i) {
    if (i) text += ",";
    text += "{\"uid\": \"game" + std::to_string(i) + "\", \"install_dir\": \"/games/title " +
            std::to_string(rng() % 1000) + "\\/bin\", \"playable\": " + (rng() % 2 ? "true" : "false") +
            ", \"update_progress\": " + std::to_string((rng() % 100000) / 1000.0) +
            ", \"last_played\": " + std::to_string(1700000000 + rng() % 10000000) +
            ", \"installed_locales\": [\"enUS\", \"deDE\", \"frFR\"], \"branch\": null,"
            " \"binaries\": {\"game\": {\"relative_path\": \"Game.exe\", \"launch_arguments\":"
            " [\"-launch\", \"-uid\"]}}}";
  }
  return text + "]}";
}

const std::string& Document() {
  static const std::string text = MakeDocument(10 * 1000 * 1000);
  return text;
}

const std::string& DocumentPath() {
  static const std::string path = [] {
    std::string p = "/tmp/json_reader_bench_" + std::to_string(getpid()) + ".json";
    std::ofstream(p, std::ios::binary) << Document();
    return p;
  }();
  return path;
}

void BM_ReaderRead(benchmark::State& state) {
  const std::string& text = Document();
  for (auto _ : state) {
    json::Object object;
    json::Reader::Read(text, object);
    benchmark::DoNotOptimize(object);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReaderRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Wall time of one python3 process running `code` with the document's path as argument.
void RunPython(benchmark::State& state, const char* code) {
  const std::string& path = DocumentPath();
  for (auto _ : state) {
    const char* argv[] = {"python3", "-c", code, path.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      state.SkipWithError("python3 not found");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("python3 failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Document().size()));
}

void BM_PythonJsonLoad(benchmark::State& state) { RunPython(state, "import json,sys; json.load(open(sys.argv[1]))"); }
BENCHMARK(BM_PythonJsonLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The interpreter's start-up alone, to subtract from the figure above.
void BM_PythonStartupOnly(benchmark::State& state) { RunPython(state, "import json,sys"); }
BENCHMARK(BM_PythonStartupOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("document: %zu bytes\n", Document().size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(DocumentPath().c_str());
  return 0;
}
