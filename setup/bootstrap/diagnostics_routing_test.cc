// The network and content libraries' diagnostics in the setup: lines to the program log with
// their levels mapped, analytic records to the telemetry dispatcher of the current product.
#include "setup/bootstrap/diagnostics_routing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/debug/error_reporter.h"
#include "base/log/log.h"
#include "setup/bootstrap/bootstrap.h"
#include "setup/bootstrap/bootstrap_test_util.h"

namespace Wickstart {
namespace {

using testing_support::BootstrapFixture;
using testing_support::SharedLog;

TEST(DiagnosticsRoutingTest, LinesToTheProgramLog) {
  struct Row {
    int32_t level;
    const char* channel;
    const char* text;
    const char* line;  // null: nothing is written
  } rows[] = {
      {2, "Network", "[x] hello", "I [Main] Network - hello"},
      {3, "Network", "[a] b] c", "W [Main] Network - b] c"},
      {4, "Fetch", "no tag here", "E [Main] Fetch - no tag here"},
      {2, "Fetch", "[unclosed tag", "I [Main] Fetch - [unclosed tag"},
      {0, "Network", "noise", "D [Main] Network - noise"},
      {1, "Network", "debug", "D [Main] Network - debug"},
      {6, "Network", "off the table", "D [Main] Network - off the table"},
      {-1, "Network", "below the table", "D [Main] Network - below the table"},
      {2, "analytic", "level=info|subsystem=x|a=1", nullptr},
      {4, "ANALYTIC", "level=error|subsystem=x|a=1", nullptr},
      {2, "Analytic", "level=info|subsystem=x|a=1", nullptr},
  };
  for (const Row& row : rows) {
    SharedLog log;
    RouteDiagnosticLine(nullptr, row.level, row.channel, row.text);
    const std::vector<std::string> lines = log.Lines();
    if (row.line) {
      EXPECT_EQ(lines, std::vector<std::string>{row.line}) << row.text;
    } else {
      EXPECT_TRUE(lines.empty()) << row.text << " reaches no log: " << lines.size();
    }
    tsln::log::ShutdownSinks();
  }
  EXPECT_EQ(MapDiagnosticLevel(5), 5);
}

// A fatal line is written at the fatal level and then ends the process through the crash
// reporter's error path (exit code 1, its summary on standard error).
TEST(DiagnosticsRoutingDeathTest, FatalLineEndsTheProcess) {
  testing_support::TempDir dir;
  const std::string log_folder = dir.path().string();
  EXPECT_EXIT(
      {
        // The crash reporter writes its report into the folder its configuration names.
        Halvorn::Debug::ErrorReporterConfig config;
        Halvorn::Debug::InitErrorReporterConfig(&config, 1, 1);
        std::snprintf(config.report_folder, sizeof config.report_folder, "%s/Errors", log_folder.c_str());
        Halvorn::Debug::InstallErrorReporter(config);
        tsln::log::AddFileSink(log_folder, "fatal.log");
        RouteDiagnosticLine(nullptr, 5, "Network", "[engine] the poll set is gone");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "Network - the poll set is gone");
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".log") text += testing_support::ReadFile(entry.path());
  }
  EXPECT_NE(text.find("F "), std::string::npos) << text;
  EXPECT_NE(text.find("[Main]"), std::string::npos) << text;
  EXPECT_NE(text.find("Network - the poll set is gone"), std::string::npos) << text;
}

class TelemetryRoutingTest : public BootstrapFixture {
 protected:
  int TelemetryCount() const {
    int count = 0;
    for (const std::string& call : peers_->analytics_calls()) count += call.rfind("SendTelemetry", 0) == 0;
    return count;
  }
};

// The bootstrap's sink on the real diagnostics log: lines of the libraries reach the program log,
// analytic records the dispatcher of the product being worked on, and nothing reaches either
// once the bootstrap is gone.
TEST_F(TelemetryRoutingTest, DiagnosticsLogThroughTheBootstrap) {
  Arguments({"--locale=enUS"});
  Bootstrap& bootstrap = Machine();
  TZL_LOG(tzl::DIAG_WARNING, "Network", "slow host %s", "cdn.test");
  EXPECT_TRUE(log_->HasPrefix("W [Main] Network - ")) << "the library's own header is cut";
  for (const std::string& line : log_->Lines()) {
    if (line.rfind("W [Main] Network - ", 0) == 0) {
      EXPECT_NE(line.find("slow host cdn.test"), std::string::npos);
    }
  }

  TZL_ANALYTIC(tzl::DIAG_INFO, "tzl_downloader", "|summary=performance|hostname=h|totalbytes=12");
  EXPECT_EQ(TelemetryCount(), 0) << "without a dispatcher the record is dropped";

  bootstrap.RouteQuarnTelemetry("product=wks");
  bootstrap.RouteQuarnTelemetry("product=Agent");
  EXPECT_EQ(bootstrap.telemetry_routing().tag(), "product=Agent") << "the second replaces the first";
  TZL_ANALYTIC(tzl::DIAG_INFO, "tzl_downloader", "|summary=performance|hostname=h|totalbytes=12");
  const std::vector<std::string> calls = peers_->analytics_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "SendTelemetry(dist, Halvorn.Telemetry.Distribution.Quarn.DownloadPerformance)");
  EXPECT_EQ(TelemetryCount(), 1) << "one dispatcher, one message";
  for (const std::string& line : log_->Lines()) EXPECT_EQ(line.find("summary=performance"), std::string::npos) << line;

  controller_.reset();
  const size_t lines = log_->Lines().size();
  TZL_LOG(tzl::DIAG_ERROR, "Network", "after the run");
  EXPECT_EQ(log_->Lines().size(), lines);
}

// The dispatcher is replaced while another thread logs analytic records: each record reaches
// one dispatcher whole (run it under the thread sanitizer).
TEST_F(TelemetryRoutingTest, ReplacedWhileRecordsArrive) {
  Arguments({"--locale=enUS"});
  Bootstrap& bootstrap = Machine();
  bootstrap.RouteQuarnTelemetry("product=wks");
  constexpr int kRecords = 2000;
  std::atomic<bool> done{false};
  std::thread library([&] {
    for (int i = 0; i < kRecords; ++i)
      TZL_ANALYTIC(tzl::DIAG_INFO, "tzl_downloader", "|summary=performance|totalbytes=3");
    done.store(true);
  });
  for (int i = 0; !done.load() || i < 10; ++i) bootstrap.RouteQuarnTelemetry(i % 2 ? "product=wks" : "product=Agent");
  library.join();
  EXPECT_EQ(TelemetryCount(), kRecords);
  const std::vector<std::string> calls = peers_->analytics_calls();
  for (const std::string& call : calls) {
    if (call.rfind("SendTelemetry", 0) == 0) {
      EXPECT_EQ(call, "SendTelemetry(dist, Halvorn.Telemetry.Distribution.Quarn.DownloadPerformance)");
    }
  }
}

}  // namespace
}  // namespace Wickstart
