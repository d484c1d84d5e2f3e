/*
 * Checks the log folder within this process, and the crash reporter and the whole setup program in
 * child processes. The fixture's tests call SetupLogging in a sandbox and look at the files it
 * leaves. The crash test runs a copy of this test program, filtered down to CrashIdentityInside,
 * and hands it the folder in an environment variable. The last test stamps a copy of the setup
 * program, runs it and reads its log.
 */
#include "setup/logging/setup_logging.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/debug/error_reporter.h"
#include "base/log/log.h"
#include "base/log/log_test_util.h"
#include "platform/fault/fault_injection.h"
#include "platform/known_folders.h"
#include "platform/process/sandbox_test_util.h"
#include "platform/sanitizers.h"
#include "setup/core_test_support.h"
#include "setup/logging/crash_report_identity.h"
#include "setup/main_log.h"

namespace Wickstart {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteFile;

// With the error code given, a folder that cannot be opened yields an empty list instead of an
// exception, and the callers' checks on the names then fail. The order of the names is not fixed.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ignored)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

class SetupLoggingTest : public platform::testing_util::SandboxTest {
 protected:
  // Sinks and injected faults outlive a test, so both are dropped before the sandbox goes.
  // Otherwise the next test could log into this one's folder or meet its mkdir error.
  void TearDown() override {
    tsln::log::ShutdownSinks();
    platform::fault::Clear();
    SandboxTest::TearDown();
  }
  std::string ProductFolder() const { return dir_ + "/data/Setup/mesk_2"; }
};

TEST_F(SetupLoggingTest, LogFileInTheProductFoldersLogs) {
  std::string folder;
  const SetupLoggingResult result = SetupLogging(folder, ProductFolder(), true, false);
  EXPECT_EQ(folder, ProductFolder() + "/Logs");
  EXPECT_FALSE(result.elevation_required);
  EXPECT_TRUE(tsln::log::LooksLike(result.log_file, folder + "/tessaline-setup-########T######*.log"))
      << result.log_file;
  MainLog(2, "a line of this run");
  // The sinks are shut down before the file is read, so that the line has reached it.
  tsln::log::ShutdownSinks();
  EXPECT_NE(ReadFile(result.log_file).find("[Main] {"), std::string::npos);
  EXPECT_NE(ReadFile(result.log_file).find("} a line of this run"), std::string::npos);
}

TEST_F(SetupLoggingTest, LauncherNameAGivenFolderAndAFileInTheWay) {
  std::string folder = dir_ + "/mylogs";
  // A file in the folder's place takes the branch that deletes it and then makes the folder.
  WriteFile(folder, "a file where the folder belongs");
  const SetupLoggingResult result = SetupLogging(folder, ProductFolder(), false, false);
  EXPECT_EQ(folder, dir_ + "/mylogs");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(tsln::log::LooksLike(result.log_file, folder + "/tessaline-launcher-*.log")) << result.log_file;
  EXPECT_TRUE(fs::exists(result.log_file));
}

TEST_F(SetupLoggingTest, OldLogsOfBothModesArePruned) {
  const std::string folder = ProductFolder() + "/Logs";
  // Twenty old files for each mode. The run adds a setup file, so 21 setup and 20 launcher files
  // have to come down to 15 each, which shows that the groups are counted apart.
  for (int i = 0; i < 20; ++i) {
    const std::string day = std::to_string(10 + i);
    WriteFile(folder + "/tessaline-setup-203001" + day + "T000000.log", "old");
    WriteFile(folder + "/tessaline-launcher-203001" + day + "T000000.log", "old");
  }
  WriteFile(folder + "/other.txt", "kept");
  // SetupLogging may change its folder argument, so it gets a copy that is not const.
  std::string given = folder;
  SetupLogging(given, ProductFolder(), true, false);
  size_t setup = 0;
  size_t launcher = 0;
  for (const std::string& name : FilesIn(folder)) {
    // rfind from position 0 tests whether the name begins with the prefix, and the result adds 1
    // or 0.
    setup += name.rfind("tessaline-setup-", 0) == 0;
    launcher += name.rfind("tessaline-launcher-", 0) == 0;
  }
  EXPECT_EQ(setup, 15u);
  EXPECT_EQ(launcher, 15u);
  EXPECT_TRUE(fs::exists(folder + "/other.txt"));
}

TEST_F(SetupLoggingTest, AFolderThatCannotBeMadeLeavesTheRunWithoutItsFile) {
  platform::fault::Inject("mkdir", ProductFolder(), EACCES);
  std::string folder;
  const SetupLoggingResult result = SetupLogging(folder, ProductFolder(), true, false);
  // The default path is filled in before any folder is made, so this looks at the "Logs" path and
  // not at an empty one.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(result.log_file));
  // Logging without a file must not bring the program down.
  MainLog(2, "dropped");
}

// Runs in a copy of this program (started by CrashReportsNameTheProduct): configures the crash
// reporter, checks what it installed, then aborts so that a report is written beside the copy.
TEST(CrashIdentityInside, ConfigureThenCrash) {
  // The variable is not set in an ordinary run of the tests. Without the skip, the abort at the
  // end would stop that whole run.
  const char* folder = std::getenv("CORVALE_SETUP_CRASH_FOLDER");
  if (folder == nullptr) GTEST_SKIP() << "started by CrashReportsNameTheProduct";
  const std::string agent = std::string(folder) + "/agent";
  // The agent folder was made without a reporter in it, so the lookup goes on to the parent
  // folder. The path is kept as joined, with "/../" still in it.
  ASSERT_TRUE(SetCrashReportIdentity(agent, 3094));
  ASSERT_TRUE(Halvorn::Debug::ErrorReporterInstalled());
  const Halvorn::Debug::ErrorReporterConfig& config = Halvorn::Debug::InstalledConfig();
  EXPECT_EQ(config.application_number, kCrashApplicationNumber);
  EXPECT_EQ(config.build_number, 3094u);
  EXPECT_EQ(config.project_id, kCrashProjectId);
  EXPECT_STREQ(config.build_text, "Wickstart 1.18.3.3094");
  EXPECT_STREQ(config.application_name, "Wickstart");
  EXPECT_STREQ(config.application, "Wickstart");
  EXPECT_STREQ(config.module, "Wickstart");
  EXPECT_STREQ(config.platform, "All PC");
  EXPECT_STREQ(config.priority, "None");
  EXPECT_EQ(std::string(config.reporter_path), agent + "/../HalvornError.exe");
  // A later call only moves the reporter.
  ASSERT_TRUE(SetCrashReportIdentity(std::string(folder) + "/agent2", 4000));
  // The folder agent2 has a reporter of its own, so the first name matches. The build stays 3094
  // although 4000 was passed, because only the path is replaced.
  EXPECT_EQ(std::string(Halvorn::Debug::InstalledConfig().reporter_path),
            std::string(folder) + "/agent2/HalvornError.exe");
  EXPECT_EQ(Halvorn::Debug::InstalledConfig().build_number, 3094u);
  std::abort();
}

TEST(CrashIdentity, CrashReportsNameTheProduct) {
  if (platform::kThreadSanitizer) GTEST_SKIP() << "signal handling children are not run under TSan";
  testing_support::TempDir dir;
  const std::string folder = dir.path().string();
  // Reporter stand-ins that are not signed: they are found but never started.
  WriteFile(folder + "/HalvornError.exe", "not a program");
  WriteFile(folder + "/agent2/HalvornError.exe", "not a program");
  fs::create_directories(folder + "/agent");
  // The link names the running test program. Its copy gets a folder of its own, and the report is
  // looked for in "Errors" under that folder.
  const std::string copy =
      testing_support::CopyProgram(fs::read_symlink("/proc/self/exe").string(), folder + "/program/setup_tests");
  const std::string log = folder + "/child.log";
  const std::string command = "CORVALE_SETUP_CRASH_FOLDER='" + folder + "' '" + copy +
                              "' --gtest_filter=CrashIdentityInside.ConfigureThenCrash >'" + log + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string output = ReadFile(log);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  // Exit code 0 would mean that the child skipped or never crashed. A failed check also ends with
  // another code, so the output is searched for "Failure" as well.
  EXPECT_NE(WEXITSTATUS(status), 0) << output;
  EXPECT_EQ(output.find("Failure"), std::string::npos) << output;
  std::string report;
  for (const std::string& name : FilesIn(folder + "/program/Errors")) {
    // "Crash.txt" has nine characters. The size is tested first, because for a shorter name the
    // subtraction would wrap round and substr would throw.
    if (name.size() > 9 && name.substr(name.size() - 9) == "Crash.txt")
      report = ReadFile(folder + "/program/Errors/" + name);
  }
  ASSERT_FALSE(report.empty()) << output;
  // The line end belongs to the searched text, so the whole value has to match: a project number
  // 1270 would not pass for 127.
  EXPECT_NE(report.find("<Application>Wickstart\n"), std::string::npos) << report;
  EXPECT_NE(report.find("<HalvornError.ProjectId>127\n"), std::string::npos);
  EXPECT_NE(report.find("<HalvornError.Module>Wickstart\n"), std::string::npos);
  // The report's build number is the text with the four-part version, not the plain number.
  EXPECT_NE(report.find("<HalvornError.BuildNumber>Wickstart 1.18.3.3094\n"), std::string::npos);
  EXPECT_NE(report.find("<HalvornError.Platform>All PC\n"), std::string::npos);
}

// The program's start: the data folder, the log file in the sandbox, the stamp read from its own
// file and the session hash masked in the log. The copy is not signed, so the elevated restart
// that a normal user's setup asks for is refused (error 17).
TEST(StartupRun, WritesItsLogInTheSandboxWithTheSessionMasked) {
  testing_support::TempDir dir;
  const std::string sandbox = dir.path().string();
  const std::string copy = testing_support::CopyProgram(testing_support::SetupProgram(),
                                                        sandbox + "/Downloads/" + testing_support::UniqueSetupName());
  // The stamp goes to the shell in single quotes, so it must not hold one itself.
  const std::string stamp =
      "{\"session\":\"S3cr3tSession42\",\"expires_at\":\"99999999999999\",\"client_id\":\"1.2\","
      "\"user_agent_override\":\"x\"}";
  ASSERT_EQ(testing_support::Shell(testing_support::SignTool() + " stamp '" + copy + "' '" + stamp + "'"), 0);
  // The collectors are a closed loopback port: the run's analytics go nowhere.
  WriteFile(sandbox + "/services.json",
            "{\"BusinessIntelligenceUrl\": \"http://127.0.0.1:1\", \"WebAnalyticsUrl\": \"http://127.0.0.1:1\","
            " \"TelemetryUrl\": \"http://127.0.0.1:1\", \"RedirectServiceUrl\": \"http://127.0.0.1:1\"}");
  // Headless (DISPLAY empty): with a display the error would wait on its screen for a user.
  const std::string command = "DISPLAY= TESSALINE_SANDBOX='" + sandbox + "' CORVALE_SERVICES='" + sandbox +
                              "/services.json' '" + copy + "' --locale=deDE >'" + sandbox + "/out.txt' 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 17) << ReadFile(sandbox + "/out.txt");
  const std::string logs = sandbox + "/ProgramData/Tessaline/Setup/mesk_2/Logs";
  const std::vector<std::string> names = FilesIn(logs);
  // The sandbox is new, so one run leaves exactly one log file.
  ASSERT_EQ(names.size(), 1u) << ReadFile(sandbox + "/out.txt");
  EXPECT_TRUE(tsln::log::LooksLike(names[0], "tessaline-setup-*.log")) << names[0];
  const std::string text = ReadFile(logs + "/" + names[0]);
  EXPECT_NE(text.find("Tessaline Setup 1.18.3.3094 started."), std::string::npos) << text;
  EXPECT_NE(text.find("Running from: " + copy), std::string::npos) << text;
  EXPECT_NE(text.find("Configuration: locale=deDE uid=mesk"), std::string::npos) << text;
  // Four characters of the session stay readable and stars follow.
  EXPECT_NE(text.find("Session hash extracted from process. hash=S3cr***********"), std::string::npos) << text;
  // The log may show the first four characters of the stamp; the check below refuses a longer
  // piece of sixteen.
  EXPECT_NE(text.find("Embedded data found in binary: eyJz"), std::string::npos) << text;
  EXPECT_EQ(text.find("S3cr3tSession42"), std::string::npos) << "the session is never written whole";
  EXPECT_EQ(text.find("eyJzZXNzaW9uIjoi"), std::string::npos) << "nor the stamp that carries it";
  EXPECT_TRUE(fs::is_directory(sandbox + "/ProgramData/Tessaline"));
}

}  // namespace
}  // namespace Wickstart
