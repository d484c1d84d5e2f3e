// Cancelling an update at every phase, by the reporter's answer and by Cancel from another
// thread: the run ends as cancelled without an error, and the install folder is the installed
// build again; a cancel that arrives while the commit runs lets the new build stand.
#include <gtest/gtest.h>

#include <future>

#include "content/core/test_log_capture.h"
#include "content/engine/engine_test_util.h"

namespace quarn_ContainerlessUpdate::testing {
namespace {

using Call = RecordingReporter::Call;

// The phase's call: a download's calls after its first (whose answer is not used, as the
// first call only tells the size).
struct Phase {
  const char* name;
  std::function<bool(const Call&)> is;
  int occurrence = 1;    // the n-th call that matches
  bool commits = false;  // the cancel comes too late to stop the commit
};

void PrintTo(const Phase& phase, std::ostream* os) { *os << phase.name; }

const Phase kPhases[] = {
    {"BuildConfig", [](const Call& c) { return c.code == PROGRESS_BUILD_CONFIG && !c.hasName; }},
    {"BuildConfigAgain", [](const Call& c) { return c.code == PROGRESS_BUILD_CONFIG && !c.hasName; }, 2},
    {"CdnConfig", [](const Call& c) { return c.code == PROGRESS_CDN_CONFIG && !c.hasName; }},
    {"CdnConfigDownload", [](const Call& c) { return c.code == PROGRESS_CDN_CONFIG && c.IsDownload() && c.a > 0; }},
    {"Archives", [](const Call& c) { return c.code == PROGRESS_DATA_ARCHIVES && !c.hasName; }},
    {"ArchiveIndex", [](const Call& c) { return c.code == PROGRESS_DATA_ARCHIVES && c.hasName && c.name.empty(); }},
    {"EncodingTable", [](const Call& c) { return c.code == PROGRESS_ENCODING_TABLE && !c.hasName; }},
    {"InstallManifest", [](const Call& c) { return c.code == PROGRESS_INSTALL_MANIFEST && !c.hasName; }},
    {"Install", [](const Call& c) { return c.code == PROGRESS_INSTALL; }},
    {"Plan", [](const Call& c) { return c.code == PROGRESS_FILES && !c.hasName; }},
    {"AfterAFile", [](const Call& c) { return c.code == PROGRESS_FILES && c.hasName && !c.name.empty(); }},
    {"FileDownload", [](const Call& c) { return c.code == PROGRESS_FILE_DATA && c.IsDownload() && c.a > 0; }},
    {"PostWork", [](const Call& c) { return c.code == PROGRESS_POST_WORK && c.a == 0; }, 1, true},
};

class EngineCancel : public EngineTest, public ::testing::WithParamInterface<Phase> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Reset(kInstalled);
    built = BuildCdn(base + "/in", kNext, cdn);
    PointAt(built);
  }
  // A hook that matches the phase's call once.
  std::function<bool(const Call&)> Once(std::function<bool()> then) {
    auto seen = std::make_shared<std::atomic<int>>(0);
    const Phase phase = GetParam();
    return [seen, phase, then](const Call& c) {
      if (!phase.is(c) || ++*seen != phase.occurrence) return true;
      return then();
    };
  }
  void ExpectOutcome(bool succeeded, quarn::testing::LogCapture& log) {
    const bool commits = GetParam().commits;
    EXPECT_EQ(succeeded, commits);
    EXPECT_TRUE(reporter.Errors().empty()) << ::testing::PrintToString(reporter.Errors());
    EXPECT_EQ(log.Contains("Update cancelled."), !commits);
    ExpectFolder(commits ? kNext : kInstalled);
  }

  BuiltTree built;
};

TEST_P(EngineCancel, ByTheReportersAnswer) {
  auto engine = MakeEngine();
  ASSERT_TRUE(engine);
  // The answer to the post-work's calls is not used: that row commits.
  reporter.SetHook(Once([] { return false; }));
  quarn::testing::LogCapture log("ContainerlessUpdate");
  ExpectOutcome(Run(*engine), log);
}

TEST_P(EngineCancel, ByCancelFromAnotherThread) {
  auto engine = MakeEngine();
  ASSERT_TRUE(engine);
  std::promise<void> reached, cancelled;
  auto cancelledFuture = cancelled.get_future().share();
  reporter.SetHook(Once([&reached, cancelledFuture] {
    reached.set_value();
    // The run waits here until the other thread has cancelled it.
    EXPECT_EQ(cancelledFuture.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return true;
  }));
  quarn::testing::LogCapture log("ContainerlessUpdate");
  ASSERT_TRUE(engine->Start());
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto start = std::chrono::steady_clock::now();
  engine->Cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  cancelled.set_value();
  bool succeeded = false;
  while (engine->IsRunning(&succeeded)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ExpectOutcome(succeeded, log);
}

INSTANTIATE_TEST_SUITE_P(Phases, EngineCancel, ::testing::ValuesIn(kPhases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reporter stops the creation at its announcement: no engine, nothing reported.
TEST_F(EngineTest, CancelledAtCreation) {
  const BuiltTree b = BuildCdn(base + "/in", kNext, cdn);
  PointAt(b);
  reporter.SetHook([](const Call&) { return false; });
  EXPECT_FALSE(MakeEngine());
  EXPECT_TRUE(reporter.Errors().empty());
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate::testing
