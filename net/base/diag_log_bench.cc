// Cost of a noise-level log call when no sink admits it (target: at most 5 ns), beside the
// cost of the same call at info level into a sink that drops the line.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "net/base/diag_log.h"

namespace {

double g_noiseNs = 0, g_infoNs = 0;

void BM_NoiseCallNoSinkAdmits(benchmark::State& state) {
  int received = 65536;
  for (auto _ : state) {
    TZL_LOG(tzl::DIAG_NOISE, "Network", "received %d bytes (%s)", received, "NET_OK");
    benchmark::ClobberMemory();
  }
}

void Drop(void*, tzl::DiagLevel, const char*, const char*) {}

void BM_InfoCallIntoDroppingSink(benchmark::State& state) {
  int dummy;
  tzl::DiagAddSink(&dummy, nullptr, Drop);
  int received = 65536;
  for (auto _ : state) {
    TZL_LOG(tzl::DIAG_INFO, "Network", "received %d bytes (%s)", received, "NET_OK");
  }
  tzl::DiagRemoveSink(&dummy, nullptr);
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      double ns = r.GetAdjustedRealTime();
      if (r.benchmark_name().find("Noise") != std::string::npos) g_noiseNs = ns;
      if (r.benchmark_name().find("Info") != std::string::npos) g_infoNs = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

BENCHMARK(BM_NoiseCallNoSinkAdmits);
BENCHMARK(BM_InfoCallIntoDroppingSink);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("noise-level call with no admitting sink: %.2f ns (target <= 5 ns); formatted info line: %.0f ns\n",
              g_noiseNs, g_infoNs);
  return 0;
}
