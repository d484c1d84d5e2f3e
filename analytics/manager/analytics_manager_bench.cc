// Events per second from the caller's side: an error report (a business-intelligence message
// and a web-analytics hit) and an install report, built, serialised and queued while the worker
// sends to a loopback collector. Beside it, the reference: the same business-intelligence POST
// made by the caller itself and waited for, one transfer per event, with the same libcurl.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "analytics/http/transport.h"
#include "analytics/manager/analytics_manager.h"
#include "analytics/protocol/wickstarterror.pb.h"
#include "analytics/settings.h"
#include "analytics/sinks/bi_sink.h"
#include "platform/known_folders.h"
#include "testing/collector/collector.h"

namespace {

using tza::analytics::Analytics;

collector::Collector* g_collector = nullptr;

void BM_ErrorReportFromCaller(benchmark::State& state) {
  Analytics& a = *Analytics::Instance();
  for (auto _ : state) a.ReportErrorString(0, "HVZTSLWKS0000000C", "");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ErrorReportFromCaller);

void BM_InstallReportFromCaller(benchmark::State& state) {
  Analytics& a = *Analytics::Instance();
  for (auto _ : state) a.SendInstallReport("install-landing", "install/landing", 42, -1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InstallReportFromCaller);

// Reference: the caller sends the business-intelligence message itself and waits.
void BM_ReferenceSynchronousPost(benchmark::State& state) {
  TSLN::BI::WickstartError m;
  m.set_session_id(12345);
  m.set_step("install-tsln");
  m.set_error_type("wickstart error-impression");
  m.set_error_message("HVZTSLWKS0000000C");
  m.set_wickstart_version(3094);
  const std::string body = m.SerializeAsString();
  const tza::analytics::http::Headers headers = {{"ir-exchange", "BIAPI"},
                                                 {"irrh-x-proto-message-type", "TSLN.BI.WickstartError"},
                                                 {"Content-Type", "text/plain"}};
  const std::string url = g_collector->BaseUrl() + tza::analytics::kBiPath;
  for (auto _ : state) {
    auto r = tza::analytics::http::PerformAnalyticsRequest(url, {}, "POST", headers, "", 0, body.data(), body.size());
    if (r.result != 0) state.SkipWithError("transfer failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceSynchronousPost)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/corvale-analytics-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv(platform::kSandboxVariable, dir, 1);
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("all_proxy");
  unsetenv("ALL_PROXY");
  int rc = 0;
  {
    collector::Collector server;
    g_collector = &server;
    tza::analytics::ApplyServiceSettings(server.BaseUrl(), server.BaseUrl(), server.BaseUrl(), "www.tessaline.test", "",
                                         2000, 5000, 1000);
    auto manager = std::make_unique<tza::analytics::AnalyticsManager>();
    Analytics::Instance()->SetClientId("");
    Analytics::Instance()->StartSession(true, "enUS", "us", "12345", false, true, "mesk");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      rc = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    manager.reset();  // what is still queued goes out within the shutdown budget
    std::printf("collector received %zu requests\n", server.RequestCount());
    g_collector = nullptr;
  }
  std::filesystem::remove_all(dir);
  return rc;
}
