/*
 * Checks quoting, launching, monitoring and process lookup, mostly by starting a real fake child.
 * The child is steered through environment variables and leaves a record of its arguments, folder,
 * process id and administrator marker, which the tests compare with what Launch was given. The
 * same quoting table is used twice, once on the text functions alone and once through a started
 * child. Tests that launch with a monitor call StopMonitor before their LaunchResult goes out of
 * scope, because the monitor thread writes into it.
 */
#include "base/process/process.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process_test_util.h"
#include "platform/fault/fault_injection.h"
#include "platform/known_folders.h"

namespace Halvorn::Process {
namespace {

using testing_util::ChildRecord;
using testing_util::LaunchTest;
using testing_util::ReadRecord;

struct QuoteRow {
  std::vector<std::string> arguments;
  std::string text;                // what QuoteArguments writes
  std::vector<std::string> child;  // what the started program receives
};

const QuoteRow kQuoteRows[] = {
    {{"a", "b"}, "a b", {"a", "b"}},
    {{"with blank"}, "\"with blank\"", {"with blank"}},
    {{"say \"hi\""}, "\"say \\\"hi\\\"\"", {"say \"hi\""}},
    {{"C:\\Program Files\\", "next"}, "\"C:\\Program Files\\\\\" next", {"C:\\Program Files\\", "next"}},
    {{"a \\\" b", "x"}, "\"a \\\\\\\" b\" x", {"a \\\" b", "x"}},
    {{"", "after"}, "\"\" after", {"", "after"}},
    {{"plain\\path\\"}, "plain\\path\\", {"plain\\path\\"}},
    {{"tab\there"}, "\"tab\there\"", {"tab\there"}},
    {{"--one\n--two=a b\n\n--three"}, "--one \"--two=a b\" --three", {"--one", "--two=a b", "--three"}},
    {{"\"", "\\\\\"x"}, "\"\\\"\" \"\\\\\\\\\\\"x\"", {"\"", "\\\\\"x"}},
    {{}, "", {}},
};

TEST(QuoteArgumentsTest, TextAndSplitBack) {
  for (const QuoteRow& row : kQuoteRows) {
    std::string text;
    ASSERT_TRUE(QuoteArguments(row.arguments, &text));
    EXPECT_EQ(text, row.text);
    EXPECT_EQ(SplitCommandLine(text), row.child) << text;
  }
  // Forms that QuoteArguments does not write but a command line may hold: blanks at both ends, a
  // tab as separator, a quoted part in the middle of a word, and a doubled quote inside quotes.
  EXPECT_EQ(SplitCommandLine("  a\t\"b c\"d  \"\"  "), (std::vector<std::string>{"a", "b cd", ""}));
  EXPECT_EQ(SplitCommandLine("\"a\"\"b\""), (std::vector<std::string>{"a\"b"}));
}

TEST_F(LaunchTest, ChildReceivesExactlyTheIntendedArguments) {
  for (const QuoteRow& row : kQuoteRows) {
    // Removes the record of the row before, which could otherwise be read as this row's result.
    unlink(record_.c_str());
    LaunchOptions options;
    options.arguments = row.arguments;
    options.working_directory = dir_;
    LaunchResult result;
    result.monitor = true;
    // Launch returns only after the monitor has seen the exit, so the record can be read without
    // polling.
    options.wait = true;
    ASSERT_TRUE(Launch(testing_util::FakeChild().c_str(), options, &result));
    StopMonitor(&result);
    ChildRecord record;
    ASSERT_TRUE(ReadRecord(record_, &record)) << testing_util::ReadFile(record_);
    ASSERT_FALSE(record.argv.empty());
    // The first entry is the program path that Launch puts in front, so the comparison starts at
    // the second.
    EXPECT_EQ(std::vector<std::string>(record.argv.begin() + 1, record.argv.end()), row.child) << row.text;
    EXPECT_EQ(record.cwd, dir_);
    EXPECT_EQ(record.pid, static_cast<int>(result.process_id.load()));
  }
}

TEST_F(LaunchTest, LongArgumentsArriveWhole) {
  // A relaunch hands over the download stamp in Base64, well over 1,024 bytes.
  const std::string metadata = "--metadata=" + std::string(6000, 'Q');
  LaunchOptions options;
  options.arguments = {metadata, "--session=1"};
  options.wait = true;
  LaunchResult result;
  result.monitor = true;
  ASSERT_TRUE(Launch(testing_util::FakeChild().c_str(), options, &result));
  StopMonitor(&result);
  ChildRecord record;
  ASSERT_TRUE(ReadRecord(record_, &record));
  ASSERT_EQ(record.argv.size(), 3u);
  EXPECT_EQ(record.argv[1], metadata);
  // Only checked for not being empty, since the arguments depend on how the test program was
  // started.
  const std::vector<std::string> own = CommandLineArguments();
  ASSERT_FALSE(own.empty());
  char path[4096];
  ASSERT_TRUE(Halvorn::System::GetModulePath(path, sizeof(path)));
  // Ties the test to the name of its own executable, which must contain "base_tests".
  EXPECT_NE(std::string(path).find("base_tests"), std::string::npos);
}

TEST_F(LaunchTest, PathErrorsStartNothing) {
  LaunchOptions options;
  LaunchResult result;
  EXPECT_FALSE(Launch(dir_.c_str(), options, &result)) << "a directory";
  EXPECT_EQ(result.code.load(), LAUNCH_ERROR_PATH);
  EXPECT_EQ(result.state.load(), 2);
  EXPECT_FALSE(Launch((dir_ + "/missing.exe").c_str(), options, &result));
  EXPECT_EQ(result.code.load(), LAUNCH_ERROR_PATH);
  EXPECT_FALSE(Launch("", options, &result));
  EXPECT_EQ(result.code.load(), LAUNCH_ERROR_PATH);
  // Gives a child started by mistake time to leave its record, so that its absence means
  // something.
  EXPECT_FALSE(testing_util::WaitForFile(record_, 200));

  platform::fault::ScopedFaults faults;
  // The path itself is good here, so Launch gets past its own checks and the failure has to come
  // from the spawn step, which reports LAUNCH_ERROR_START and a translated system error.
  platform::fault::Inject("spawn", testing_util::FakeChild(), ENOEXEC);
  EXPECT_FALSE(Launch(testing_util::FakeChild().c_str(), options, &result));
  EXPECT_EQ(result.code.load(), LAUNCH_ERROR_START);
  EXPECT_NE(result.win32_error, 0u);
}

// A plain int is enough: the monitor thread raises it, and the test reads it only after the
// waiting Launch has joined that thread.
int g_callbacks = 0;
void CountCallback(void* data) { ++*static_cast<int*>(data); }

TEST_F(LaunchTest, MonitorReportsExitCodeAndCallsBackOnce) {
  setenv("FAKE_CHILD_EXIT_CODE", "7", 1);
  // Longer than the monitor's wait of 100 ms, so the exit is normally seen on a later pass of its
  // loop.
  setenv("FAKE_CHILD_DELAY_MS", "150", 1);
  g_callbacks = 0;
  LaunchOptions options;
  options.exit_callback = CountCallback;
  options.callback_data = &g_callbacks;
  options.wait = true;
  // Longer than a 32-bit count of nanoseconds could hold: must not fire.
  options.monitor_timeout = 6000000000ull;
  LaunchResult result;
  result.monitor = true;
  ASSERT_TRUE(Launch(testing_util::FakeChild().c_str(), options, &result));
  EXPECT_EQ(result.state.load(), 0);
  EXPECT_EQ(result.code.load(), LAUNCH_ERROR_NONE);
  EXPECT_EQ(result.exit_code.load(), 7u);
  EXPECT_EQ(g_callbacks, 1);
  // The wait has joined the thread but not released it, so its name can still be read until
  // StopMonitor drops the reference.
  ASSERT_NE(result.monitor_thread, nullptr);
  EXPECT_EQ(result.monitor_thread->name,
            "Process Monitor Thread (PID: " + std::to_string(result.process_id.load()) + ")");
  StopMonitor(&result);
  EXPECT_EQ(result.monitor_thread, nullptr);
}

TEST_F(LaunchTest, MonitorTimeOutAndCancel) {
  setenv("FAKE_CHILD_DELAY_MS", "5000", 1);
  {
    LaunchOptions options;
    // The child would run for 5 seconds. Returning before 4 therefore shows that the time-out
    // ended the wait and not the exit, while 0.9 leaves a little slack below the full second.
    options.monitor_timeout = 1000000000ull;  // one second
    options.wait = true;
    LaunchResult result;
    result.monitor = true;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Launch(testing_util::FakeChild().c_str(), options, &result));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.code.load(), LAUNCH_ERROR_TIMEOUT);
    EXPECT_EQ(result.state.load(), 1) << "still running";
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 4.0);
    // The time-out ends only the watching, so the test has to end the child itself.
    kill(static_cast<pid_t>(result.process_id.load()), SIGKILL);
    StopMonitor(&result);
  }
  {
    LaunchOptions options;  // no time-out: only the cancel ends it
    LaunchResult result;
    result.monitor = true;
    ASSERT_TRUE(Launch(testing_util::FakeChild().c_str(), options, &result));
    // Long enough for the monitor to go through several waits and show that it keeps watching
    // without a time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(result.state.load(), 1);
    StopMonitor(&result);
    // Readable at once, because StopMonitor joins the thread that stores it.
    EXPECT_EQ(result.code.load(), LAUNCH_ERROR_CANCELLED);
    kill(static_cast<pid_t>(result.process_id.load()), SIGKILL);
  }
}

// Crosses the launcher's rights with the mode and the answer to the elevation prompt. The row with
// an administrator, LAUNCH_ELEVATED and "decline" must still start, since no elevation is
// requested there.
TEST_F(LaunchTest, ElevationUnderTheSandbox) {
  struct Row {
    const char* administrator;  // of the launching process
    int32_t mode;
    const char* policy;
    bool started;
    const char* child_marker;  // the started child's administrator marker
  } rows[] = {
      {"0", LAUNCH_ELEVATED, "accept", true, "1"},   {"0", LAUNCH_ELEVATED, "decline", false, ""},
      {"1", LAUNCH_ELEVATED, "decline", true, "1"},   // already administrator: a plain start
      {"1", LAUNCH_UNELEVATED, "accept", true, ""},   // the child loses the rights
      {"0", LAUNCH_UNELEVATED, "accept", true, "0"},  // not elevated: a plain start
      {"1", LAUNCH_AS_IS, "accept", true, "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.administrator) + " mode " + std::to_string(row.mode) + " " + row.policy);
    unlink(record_.c_str());
    setenv(platform::kAdministratorVariable, row.administrator, 1);
    setenv("TESSALINE_ELEVATION_POLICY", row.policy, 1);
    LaunchOptions options;
    options.mode = row.mode;
    options.wait = true;
    LaunchResult result;
    result.monitor = true;
    const bool started = Launch(testing_util::FakeChild().c_str(), options, &result);
    // Also called for refused starts, where there is no thread and it merely sets the cancel flag.
    StopMonitor(&result);
    EXPECT_EQ(started, row.started);
    if (!row.started) {
      EXPECT_EQ(result.code.load(), LAUNCH_ERROR_ACCESS_DENIED);
      EXPECT_EQ(result.win32_error, 1223u);
      EXPECT_FALSE(testing_util::WaitForFile(record_, 200));
      continue;
    }
    ChildRecord record;
    ASSERT_TRUE(ReadRecord(record_, &record));
    EXPECT_EQ(record.elevated, row.child_marker);
  }

  platform::fault::ScopedFaults faults;
  setenv(platform::kAdministratorVariable, "1", 1);
  // An administrator's unelevated start must fail when the privilege cannot be had, and must not
  // fall back to a start with full rights.
  platform::fault::Inject("privilege", "", EPERM);
  LaunchOptions options;
  options.mode = LAUNCH_UNELEVATED;
  LaunchResult result;
  EXPECT_FALSE(Launch(testing_util::FakeChild().c_str(), options, &result));
  EXPECT_EQ(result.code.load(), LAUNCH_ERROR_UNELEVATED);
}

TEST_F(LaunchTest, CountOtherInstancesAndIsExecutableRunning) {
  // The process id in the name keeps copies started by other test runs out of the count.
  const std::string name = "Probe" + std::to_string(getpid()) + ".exe";
  const std::string copy = CopyChild(name);
  setenv("FAKE_CHILD_DELAY_MS", "20000", 1);
  unsetenv("FAKE_CHILD_RECORD");
  LaunchResult results[2];
  for (LaunchResult& result : results) {
    result.monitor = true;
    // Default options do not wait, so both children are still running when they are looked up;
    // their delay of 20 seconds keeps them there.
    ASSERT_TRUE(Launch(copy.c_str(), LaunchOptions(), &result));
  }
  std::string upper = name;
  // Also turns the extension into ".EXE", so both the name and the extension are compared across
  // case.
  for (char& c : upper) c = static_cast<char>(toupper(c));
  uint32_t count = 0;
  ASSERT_TRUE(CountOtherInstances(upper.c_str(), &count));
  EXPECT_EQ(count, 2u);
  // Only the file name counts, so folders that do not exist match as well, with either separator.
  EXPECT_TRUE(IsExecutableRunning(("/somewhere/else/" + upper).c_str()));
  EXPECT_TRUE(IsExecutableRunning(("C:\\elsewhere\\" + name).c_str()));
  EXPECT_FALSE(IsExecutableRunning((dir_ + "/" + name + ".txt").c_str())) << "only .exe and .com";
  EXPECT_FALSE(CountOtherInstances(nullptr, &count));

  for (LaunchResult& result : results) {
    kill(static_cast<pid_t>(result.process_id.load()), SIGKILL);
    // Polls for up to 100 * 20 ms = 2 seconds. Calling StopMonitor straight after the kill could
    // cancel the monitor before it has seen the exit, and state would stay 1.
    for (int i = 0; i < 100 && result.state.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.state.load(), 0);
    // A child ended by a signal reports 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(result.exit_code.load(), 128u + SIGKILL);
    StopMonitor(&result);
  }
  // Cleared because CountOtherInstances adds to it and it still holds 2. The call must succeed
  // even so, since other processes were listed.
  count = 0;
  ASSERT_TRUE(CountOtherInstances(name.c_str(), &count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(IsExecutableRunning(name.c_str()));
}

TEST_F(LaunchTest, SystemHelpers) {
  char buffer[4096];
  ASSERT_TRUE(Halvorn::System::GetModuleDirectory(buffer, sizeof(buffer)));
  EXPECT_EQ(std::string(buffer).back(), '/');
  EXPECT_FALSE(Halvorn::System::GetModulePath(buffer, 4)) << "a path that would be cut is refused";
  // 100 bytes might hold the path, but anything below 260 is refused.
  EXPECT_FALSE(Halvorn::System::GetCommonAppDataFolder(buffer, 100));
  ASSERT_TRUE(Halvorn::System::GetCommonAppDataFolder(buffer, sizeof(buffer)));
  EXPECT_EQ(std::string(buffer), dir_ + "/ProgramData");
  // GetComputerName takes no size and relies on the caller for 256 bytes.
  char name[256];
  EXPECT_GT(std::string(Halvorn::System::GetComputerName(name)).size(), 0u);
}

}  // namespace
}  // namespace Halvorn::Process
