/*
 * Checks the logging library: first the formatter and the duration texts, then how lines travel to
 * registered sinks, then the exit list and the lazy mutex. Sinks are registered process-wide under
 * a user pointer, so a test that adds one has to remove it before the object behind that pointer
 * dies; the fixture does so in TearDown, the re-entry test by hand. The exit-list tests run in a
 * child process, which hands back its verdict as an exit code.
 */
#include "net/base/diag_log.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace tzl {
namespace {

// Formats through a plain formatter, which writes no header.
template <class... Args>
std::string Format(const char* format, const Args&... args) {
  // The fold appends the arguments from left to right, so the first one meets the first
  // placeholder.
  char buffer[512];
  DiagFormatter f(buffer, sizeof buffer, format);
  (DiagAppend(f, args), ...);
  return f.Finish();
}

// Both the argument and the placeholder letter count: INT_MAX prints its name under %s but its
// digits under %d, and -255 under %x is a sign and a magnitude, -ff. An argument with no
// placeholder left is added after a semicolon.
TEST(DiagFormatterTest, Placeholders) {
  EXPECT_EQ(Format("poll error: %s", "NET_ERR_FAILURE"), "poll error: NET_ERR_FAILURE");
  EXPECT_EQ(Format("poll error: %s", "A", "B"), "poll error: A; B");
  EXPECT_EQ(Format("select() -> %d", -1), "select() -> -1");
  EXPECT_EQ(Format("v=%x", -255), "v=-ff");
  EXPECT_EQ(Format("v=%s", INT_MAX), "v=INT_MAX");
  EXPECT_EQ(Format("v=%s", INT_MIN), "v=INT_MIN");
  EXPECT_EQ(Format("v=%d", INT_MAX), "v=2147483647");
  EXPECT_EQ(Format("v=%s", 0), "v=0");
  EXPECT_EQ(Format("v=%s", UINT_MAX), "v=UINT_MAX");
  EXPECT_EQ(Format("v=%s", UINT64_MAX), "v=ULONGLONG_MAX");
}

TEST(DiagFormatterTest, PercentSignsFlagsAndTail) {
  EXPECT_EQ(Format("100%% of %d", 5), "100% of 5");
  EXPECT_EQ(Format("%d%% done", 5), "5% done");
  // The 0 flag and the width 8 are accepted but not applied: 255 gives ff, not 000000ff.
  EXPECT_EQ(Format("width %08x!", 255u), "width ff!");
  EXPECT_EQ(Format("no placeholder", 1), "no placeholder; 1");
  EXPECT_EQ(Format("%s and %s", true, false), "true and false");
  EXPECT_EQ(Format("%s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(Format("%f", 1.5), "1.5");
}

// The size of the value picks the units: 30 hours become 1d6h0m (24 + 6), 3723 s become 1h2m3s
// (3600 + 2 * 60 + 3). Zero has no unit.
TEST(DiagFormatterTest, DurationForms) {
  const struct {
    uint64_t ns;
    const char* text;
  } kCases[] = {
      {1500000000ull, "1.500s"},
      {90000000000ull, "1m30.000s"},
      {30ull * 3600 * 1000000000ull, "1d6h0m"},
      {999, "999ns"},
      {0, "0"},
      {1500, "1.500us"},
      {2500000, "2.500ms"},
      {3723000000000ull, "1h2m3s"},
  };
  for (const auto& c : kCases) {
    char text[128];
    DiagFormatDuration(text, sizeof text, c.ns);
    EXPECT_STREQ(text, c.text) << c.ns;
  }
  EXPECT_EQ(Format("took %s", DiagDuration{1500000000ull}), "took 1.500s");
}

struct Captured {
  DiagLevel level;
  std::string channel;
  std::string text;
};

class DiagSinkTest : public ::testing::Test {
 protected:
  static void Capture(void* user, DiagLevel level, const char* channel, const char* text) {
    static_cast<std::vector<Captured>*>(user)->push_back({level, channel, text});
  }
  void TearDown() override {
    DiagRemoveSink(&filtered, nullptr);
    DiagRemoveSink(&all, nullptr);
  }
  std::vector<Captured> filtered, all;
};

// The debug line reaches nobody. The Network sink gets info and warning; the unfiltered sink gets
// those two, the global error and the analytic record, in that order.
TEST_F(DiagSinkTest, ChannelFilterAndMinimumLevel) {
  EXPECT_FALSE(DiagIsAdmitted(DIAG_FATAL));  // no sink: nothing is formatted at all
  DiagAddSink(&filtered, "Network", Capture);
  DiagAddSink(&all, nullptr, Capture);
  EXPECT_TRUE(DiagIsAdmitted(DIAG_INFO));
  EXPECT_FALSE(DiagIsAdmitted(DIAG_DEBUG));

  TZL_LOG(DIAG_DEBUG, "Network", "debug %d", 1);
  TZL_LOG(DIAG_INFO, "Network", "info %d", 2);
  TZL_LOG(DIAG_WARNING, "Network", "warning %d", 3);
  TZL_LOG(DIAG_ERROR, nullptr, "global %d", 4);
  {
    DiagAnalyticRecord record(DIAG_INFO, "tzl_downloader", __FILE__, __LINE__, "|summary=performance%s%s");
    DiagAppendKeyValue(&record, "host", "127.0.0.1:80");
    DiagAppendKeyValue(&record, "bytes", 1234u);
    record.Flush();
  }

  ASSERT_EQ(filtered.size(), 2u);
  EXPECT_EQ(filtered[0].channel, "Network");
  EXPECT_NE(filtered[0].text.find(" INF: info 2"), std::string::npos) << filtered[0].text;
  EXPECT_NE(filtered[1].text.find(" WRN (diag_log_test.cc, line "), std::string::npos) << filtered[1].text;
  EXPECT_NE(filtered[1].text.find("): warning 3"), std::string::npos);

  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].channel, "global");
  EXPECT_EQ(all[3].channel, "analytic");
  EXPECT_EQ(all[3].text, "level=info|subsystem=tzl_downloader|summary=performance|host=127.0.0.1:80|bytes=1234");

  // The header: "[YYYYmmddTHH:MM:SS] {tid} INF: ".
  const std::string& line = filtered[0].text;
  // Eight date digits fill positions 1 to 8, T is at 9, the time takes 10 to 17 and the bracket
  // closes at 18.
  ASSERT_GT(line.size(), 22u);
  EXPECT_EQ(line[0], '[');
  EXPECT_EQ(line[9], 'T');
  EXPECT_EQ(line[18], ']');
  EXPECT_EQ(line.substr(19, 2), " {");
}

TEST_F(DiagSinkTest, AnalyticHeaderAboveInfoCarriesSource) {
  DiagAddSink(&all, "analytic", Capture);
  {
    DiagAnalyticRecord record(DIAG_WARNING, "tzl_downloader", "/src/x/analyzer.cc", 42,
                              "|pattern=transparentProxy%s%s");
    DiagAppendKeyValue(&record, "path", "data/ab");
    DiagAppendKeyValue(&record, "offset", 0u);
    record.Flush();
  }
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(
      all[0].text,
      "level=WARNING|subsystem=tzl_downloader|source=analyzer.cc|line=42|pattern=transparentProxy|path=data/ab|offset=0");
}

// The 511 characters include the header, so fewer than 511 of the 600 letters survive.
TEST_F(DiagSinkTest, LongLineIsCutTo511) {
  DiagAddSink(&all, nullptr, Capture);
  std::string big(600, 'x');
  TZL_LOG(DIAG_INFO, "Network", "%s", big);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].text.size(), 511u);
}

// The macro tests the level before it evaluates its arguments, so arg runs for the info call
// alone; a log argument must not carry a side effect the program needs.
TEST_F(DiagSinkTest, NoiseCallSkipsArgumentsWhenNotAdmitted) {
  DiagAddSink(&all, nullptr, Capture);
  int evaluated = 0;
  auto arg = [&] { return ++evaluated; };
  TZL_LOG(DIAG_NOISE, "Network", "received %d bytes", arg());
  TZL_LOG(DIAG_INFO, "Network", "received %d bytes", arg());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(all.size(), 1u);
}

void LogFromSink(void* user, DiagLevel, const char*, const char*) {
  ++*static_cast<int*>(user);
  TZL_LOG(DIAG_ERROR, "Network", "nested %d", 1);  // dropped, not a deadlock
}

// This sink would admit an error-level line, so a count of 1 shows that the nested call was
// dropped because of the re-entry.
TEST(DiagReentryTest, SinkThatLogsDoesNotDeadlock) {
  int calls = 0;
  DiagAddSink(&calls, nullptr, LogFromSink);
  TZL_LOG(DIAG_INFO, "Network", "outer");
  DiagRemoveSink(&calls, nullptr);
  EXPECT_EQ(calls, 1);
}

// Registers until the list refuses, then runs it: as many handlers must run as were accepted, and
// a registration after the run must fail.
TEST(DiagAtExitTest, FullAndClosedListsRefuse) {
  // tzl_run_atexit closes the list for the whole process: run it in a child.
  EXPECT_EXIT(
      {
        static int ran = 0;
        bool ok = true;
        // Some entries may already be registered by the library itself.
        int accepted = 0;
        while (tzl_atexit([](void*) { ++ran; }, nullptr)) ++accepted;
        ok = ok && accepted > 0 && accepted <= 512;
        tzl_run_atexit();
        ok = ok && ran == accepted;
        ok = ok && !tzl_atexit([](void*) {}, nullptr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The string is static so that lambdas without captures can reach it.
TEST(DiagAtExitTest, RunsLastRegisteredFirst) {
  EXPECT_EXIT(
      {
        static std::string order;
        tzl_atexit([](void*) { order += "a"; }, nullptr);
        tzl_atexit([](void*) { order += "b"; }, nullptr);
        tzl_run_atexit();
        std::_Exit(order == "ba" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Destroy is final: a later lock does not build the mutex again, and it no longer keeps other
// threads out.
TEST(LazyMutexTest, ConstructsOnFirstUseAndIgnoresLocksAfterDestroy) {
  static LazyMutex mutex;
  EXPECT_FALSE(mutex.constructed());
  { LazyMutexLock lock(mutex); }
  EXPECT_TRUE(mutex.constructed());
  mutex.Destroy();
  EXPECT_FALSE(mutex.constructed());
  { LazyMutexLock lock(mutex); }  // does nothing
  EXPECT_FALSE(mutex.constructed());
}

}  // namespace
}  // namespace tzl
