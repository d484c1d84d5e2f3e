/*
 * Checks the naming, opening and pruning of log files on real files, each fixture in a temporary
 * folder of its own. Names are tested as plain strings. The sink tests log through TSLN_LOG and
 * then read the file back, and the pruning tests create files of chosen ages, run RemoveOldLogs
 * and compare the names left. The sink list and the attachment list outlive a single test, so
 * tests that add a sink call ShutdownSinks and tests that compare attachments clear them first.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/debug/error_report_attachments.h"
#include "base/log/log.h"
#include "base/log/log_test_util.h"
#include "platform/fault/fault_injection.h"

namespace tsln::log {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, as an empty file does, so a missing log
// shows up as a failed comparison instead of an exception.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string
    // that outlives the call.
    std::string pattern = (fs::temp_directory_path() / "logtest-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Last path components of files and folders alike. The set makes comparisons independent of the
// order in which the directory is read.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(LogFileNameTest, Timestamped) {
  const int64_t t = 1714568645;  // 2024-05-01 13:04:05 UTC
  struct Case {
    const char* path;
    const char* named;
  } cases[] = {
      {"/d/Logs/tessaline-setup.log", "/d/Logs/tessaline-setup-20240501T130405.log"},
      {"/d/Logs/name", "/d/Logs/name-20240501T130405"},
      {"/d/a.b/name", "/d/a.b/name-20240501T130405"},  // a point in a folder is no extension
      {"/d/a.tar.gz", "/d/a.tar-20240501T130405.gz"},
      {"x.log", "x-20240501T130405.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimestampedFileName(c.path, t), c.named) << c.path;
  // The overload without a time reads the clock, so only the shape of its result can be checked.
  EXPECT_TRUE(LooksLike(TimestampedFileName("/d/x.log"), "/d/x-########T######.log"));
}

// The test is on the last four characters in either case: ".log" alone is just long enough, "log"
// is too short, and "a.log.old" ends in ".old".
TEST(LogFileNameTest, IsLogFileName) {
  EXPECT_TRUE(IsLogFileName("a.log"));
  EXPECT_TRUE(IsLogFileName("Tessaline-Setup-x.LOG"));
  EXPECT_TRUE(IsLogFileName(".log"));
  EXPECT_FALSE(IsLogFileName("tessaline-setup.txt"));
  EXPECT_FALSE(IsLogFileName("a.log.old"));
  EXPECT_FALSE(IsLogFileName("log"));
}

class LogFileSinkTest : public ::testing::Test {
 protected:
  // Runs before folder_ is destroyed, so the sinks are shut down before their files are removed,
  // even when an assertion ended the test early.
  void TearDown() override { ShutdownSinks(); }
  TempFolder folder_;
  const Source source_{"Main"};
};

TEST_F(LogFileSinkTest, WritesOneFlushedLinePerRecord) {
  Halvorn::Debug::ErrorReportAttachments::Clear();
  std::string path = AddFileSink(folder_.path().string(), "tessaline-setup.log");
  EXPECT_TRUE(LooksLike(path, folder_.path().string() + "/tessaline-setup-########T######.log")) << path;
  EXPECT_EQ(Halvorn::Debug::ErrorReportAttachments::Get(), std::vector<std::string>{path});

  TSLN_LOG(source_, LEVEL_INFO) << "Agent is currently up to date.";
  // A noise record must leave no trace: the pattern below spans the whole file, so an extra line
  // would break the match.
  TSLN_LOG(source_, LEVEL_NOISE) << "never";
  // Written synchronously: the line is in the file before the call returns.
  std::string text = ReadFile(path);
  EXPECT_TRUE(LooksLike(text, std::string("I ") + kTimestampShape + " [Main] {%} Agent is currently up to date.\n"))
      << text;
  TSLN_LOG(source_, LEVEL_ERROR) << "second";
  text = ReadFile(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find("} second\n"), std::string::npos);
}

// Two runs starting in the same second must not destroy each other's log.
TEST_F(LogFileSinkTest, NeverTruncatesAnExistingLog) {
  // Files named for this second and the next stand already, as another run would leave them.
  const std::string base = (folder_.path() / "tessaline-setup.log").string();
  // Three consecutive seconds are taken, so AddFileSink still meets an existing name if the clock
  // moves on by up to two seconds after this loop reads it.
  std::vector<std::string> taken;
  for (int64_t t = time(nullptr); taken.size() < 3; ++t) {
    taken.push_back(TimestampedFileName(base, t));
    std::ofstream(taken.back()) << "other run\n";
  }
  std::string first = AddFileSink(folder_.path().string(), "tessaline-setup.log");
  // Within the same second this call finds both the plain name and "-1" in use and ends at "-2"; a
  // second later it gets "-1" under the new stamp. The two paths differ either way.
  std::string second = AddFileSink(folder_.path().string(), "tessaline-setup.log");
  TSLN_LOG(source_, LEVEL_INFO) << "this run";

  EXPECT_NE(first, second);
  for (const std::string& path : taken) {
    EXPECT_NE(path, first);
    EXPECT_EQ(ReadFile(path), "other run\n") << path;
  }
  EXPECT_TRUE(LooksLike(first, "*/tessaline-setup-########T######-1.log")) << first;
  // Both sinks are registered at once, so the single record has to reach both files.
  EXPECT_NE(ReadFile(first).find("this run"), std::string::npos);
  EXPECT_NE(ReadFile(second).find("this run"), std::string::npos);
}

TEST_F(LogFileSinkTest, UnwritableFolderLeavesTheRunGoing) {
  Halvorn::Debug::ErrorReportAttachments::Clear();
  // A regular file where the folder should be: creating the log fails even for root.
  std::ofstream(folder_.path() / "Logs") << "not a folder";
  std::string folder = (folder_.path() / "Logs").string();
  std::string path = AddFileSink(folder, "tessaline-launcher.log");
  // Opening fails here for a reason other than EEXIST, so no suffix is tried and the unsuffixed
  // name comes back. rfind with position 0 serves as a starts-with test.
  EXPECT_EQ(path.rfind(folder + "/tessaline-launcher-", 0), 0u) << path;
  // The crash reporter still lists the file.
  EXPECT_EQ(Halvorn::Debug::ErrorReportAttachments::Get(), std::vector<std::string>{path});
  // The sink is registered although its file is not open, so these records do pass through it and
  // must be dropped without harm.
  for (int i = 0; i < 10; ++i) TSLN_LOG(source_, LEVEL_ERROR) << "dropped " << i;
  EXPECT_FALSE(fs::exists(path));
  RemoveOldLogs(folder, {"tessaline-setup", "tessaline-launcher"});  // quietly nothing
}

// ---- pruning ----

class LogPruneTest : public ::testing::Test {
 protected:
  // Creates a file last modified age_seconds before now_. The temporary stream closes at the end
  // of its statement, before utimensat runs; a later write would set the time back to the present.
  void Make(const std::string& name, int64_t age_seconds) {
    fs::path path = folder_.path() / name;
    std::ofstream(path) << name;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = now_ - age_seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  void Prune() { RemoveOldLogs(folder_.path().string(), {"tessaline-setup", "tessaline-launcher"}); }
  std::set<std::string> Left() { return Names(folder_.path()); }

  TempFolder folder_;
  // Read once per test, so age differences between files are exact. RemoveOldLogs reads the clock
  // itself a little later and sees each file as slightly older than stated.
  const int64_t now_ = time(nullptr);
  static constexpr int64_t kDay = 86400;
};

TEST_F(LogPruneTest, KeepsTheNewestFifteenPerGroup) {
  // Ages run from 1000 down to 984 seconds, so the lowest numbers are the oldest. With 17 files
  // and 15 kept, the first two go; the launcher group is counted separately and keeps its 3, which
  // leaves 18.
  for (int i = 0; i < 17; ++i) Make("tessaline-setup-" + std::to_string(100 + i) + ".log", 1000 - i);
  for (int i = 0; i < 3; ++i) Make("tessaline-launcher-" + std::to_string(i) + ".log", 5000);
  Prune();
  std::set<std::string> left = Left();
  EXPECT_EQ(left.size(), 18u);
  EXPECT_EQ(left.count("tessaline-setup-100.log"), 0u);  // the two oldest
  EXPECT_EQ(left.count("tessaline-setup-101.log"), 0u);
  EXPECT_EQ(left.count("tessaline-setup-102.log"), 1u);
  EXPECT_EQ(left.count("tessaline-launcher-0.log"), 1u);
}

TEST_F(LogPruneTest, EqualTimesAreOrderedByName) {
  // Seventeen names with one shared time, created out of order so that neither creation nor
  // directory order can produce the result. Sorting falls back to the name, and "a" and "b" come
  // first.
  for (const char* n : {"q", "c", "m", "a", "z", "b", "d", "e", "f", "g", "h", "i", "j", "k", "l", "n", "o"})
    Make(std::string("tessaline-setup-") + n + ".log", 100);
  Prune();
  std::set<std::string> left = Left();
  EXPECT_EQ(left.size(), 15u);
  EXPECT_EQ(left.count("tessaline-setup-a.log"), 0u);
  EXPECT_EQ(left.count("tessaline-setup-b.log"), 0u);
  EXPECT_EQ(left.count("tessaline-setup-c.log"), 1u);
}

TEST_F(LogPruneTest, GroupsIgnoreCaseAndOtherFilesStay) {
  for (int i = 0; i < 15; ++i) Make("tessaline-setup-" + std::to_string(10 + i) + ".log", 100);
  Make("Tessaline-Setup-x.LOG", 200);  // counts for the group, and is its oldest
  Make("other.log", 30 * kDay);
  Make("tessaline-setup.txt", 30 * kDay);
  Make("tessaline-setup-old.log.bak", 30 * kDay);
  fs::create_directory(folder_.path() / "tessaline-setup-folder.log");
  Prune();
  std::set<std::string> left = Left();
  EXPECT_EQ(left.count("Tessaline-Setup-x.LOG"), 0u);
  EXPECT_EQ(left.count("other.log"), 1u);
  EXPECT_EQ(left.count("tessaline-setup.txt"), 1u);
  EXPECT_EQ(left.count("tessaline-setup-old.log.bak"), 1u);
  EXPECT_EQ(left.count("tessaline-setup-folder.log"), 1u);
  // The 15 numbered setup logs plus four entries that pruning must pass over: one matches no
  // prefix, two do not end in ".log", and one is a directory.
  EXPECT_EQ(left.size(), 19u);
}

TEST_F(LogPruneTest, OldFilesGoEvenInSmallGroups) {
  Make("tessaline-launcher-a.log", 15 * kDay);
  // One minute inside the limit of 14 days, a margin for the time that passes before RemoveOldLogs
  // reads the clock.
  Make("tessaline-launcher-b.log", 14 * kDay - 60);
  Make("tessaline-setup-c.log", 20 * kDay);
  Prune();
  EXPECT_EQ(Left(), std::set<std::string>{"tessaline-launcher-b.log"});
}

TEST_F(LogPruneTest, UndeletableFileStaysAndTheRestGoOn) {
  platform::fault::ScopedFaults faults;
  Make("tessaline-setup-a.log", 20 * kDay);
  Make("tessaline-setup-b.log", 21 * kDay);
  Make("tessaline-setup-c.log", 22 * kDay);
  // As a file open in another program on the original platform: it cannot be deleted.
  platform::fault::Inject("delete", (folder_.path() / "tessaline-setup-b.log").string(), EACCES);
  // All three files are past the age limit. RemoveOldLogs does not look at the result of a
  // deletion, so the refused one must not keep the other two from going.
  Prune();
  EXPECT_EQ(Left(), std::set<std::string>{"tessaline-setup-b.log"});
}

TEST_F(LogPruneTest, LogsEachRemovalAndCountsTheNewLog) {
  // Ages grow with the number here, so 24 is the oldest at 114 seconds. The new log makes 16 files
  // in the group, one more than is kept.
  for (int i = 0; i < 15; ++i) Make("tessaline-setup-" + std::to_string(10 + i) + ".log", 100 + i);
  // The file just created counts among the newest: the oldest other one goes.
  std::string current = AddFileSink(folder_.path().string(), "tessaline-setup.log");
  // The sink is already registered, so the removal record lands in the new log itself, ahead of
  // "after pruning".
  Prune();
  TSLN_LOG(Source("Main"), LEVEL_INFO) << "after pruning";
  ShutdownSinks();
  std::set<std::string> left = Left();
  EXPECT_EQ(left.size(), 15u);
  EXPECT_EQ(left.count("tessaline-setup-24.log"), 0u);
  std::string text = ReadFile(current);
  EXPECT_TRUE(LooksLike(text, std::string("D ") + kTimestampShape +
                                  " [Main] {%} Removing old/extra log file: tessaline-setup-24.log\n"
                                  "I *after pruning\n"))
      << text;
}

TEST_F(LogPruneTest, MissingFolderIsQuiet) {
  RemoveOldLogs((folder_.path() / "absent").string(), {"tessaline-setup"});
  // With no prefixes, no file can belong to a group, so nothing is a candidate for removal.
  RemoveOldLogs(folder_.path().string(), {});
}

}  // namespace
}  // namespace tsln::log
