/*
 * Drives the log through its public calls in a temporary folder and reads the files back, often
 * while the service still has them open. The fixture sets only channel 0's folder, which the other
 * channels then follow, and shuts the service down before deleting the folder. Ageing is tested
 * with channel 1, whose limit is short enough to pass within a brief sleep, and with a pass run
 * directly instead of waiting for the thread.
 */
#include "base/clog/c_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

namespace Halvorn::Log {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
  return n;
}

// Each test runs in a process of its own (one test per run), so the service starts fresh.
class CLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/clog-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Starts from the stored settings, so the mode, banners and limits survive. A blank record
    // would leave channel 0 without a mode, and it has no other channel to take one from.
    Channel zero = GetChannel(0);
    zero.folder = dir_.string();
    SetChannel(0, zero);
  }
  void TearDown() override {
    // Comes first so that the files are closed and the thread has ended before their folder goes.
    Shutdown();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(CLogTest, LinesBannersAndDisabledChannel) {
  Write(0, "Logs/Archive.log", "first %d\n", 1);
  Write(0, "Logs/Archive.log", "second %s\n", "two");
  Write(3, "Logs/Channel3.log", "never\n");
  Write(5, "Logs/Archive.log", "from five\n");  // channels above 5 copy channel 0
  EXPECT_FALSE(IsChannelEnabled(3));
  EXPECT_TRUE(IsChannelEnabled(7));
  std::string text = ReadAll(dir_ / "Logs/Archive.log");
  std::regex banner(
      "\n#-----------------------------------------------------------\n"
      "# System started at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{4}\n# system: [^\n]*\n"
      "#-----------------------------------------------------------\n"
      "\\d\\d:\\d\\d:\\d\\d\\.\\d{4} first 1\n\\d\\d:\\d\\d:\\d\\d\\.\\d{4} second two\n"
      "\\d\\d:\\d\\d:\\d\\d\\.\\d{4} from five\n");
  // The whole text must match, so one banner and three lines in this order are all the file holds.
  // The line from channel 5 shares the slot opened by channel 0.
  EXPECT_TRUE(std::regex_match(text, banner)) << text;
  EXPECT_FALSE(fs::exists(dir_ / "Logs/Channel3.log"));
  // Without timestamps.
  Channel six = GetChannel(6);
  six.no_timestamp = true;
  six.first_banner = [] { return std::string("BANNER\n"); };
  // Channel 6 began as a copy with an absolute folder, so this replaces it.
  six.folder = "sub";  // relative: below channel 0's folder
  SetChannel(6, six);
  Write(6, "plain.log", "bare\n");
  EXPECT_EQ(ReadAll(dir_ / "sub/plain.log"), "BANNER\nbare\n");
}

TEST_F(CLogTest, SeventeenthFileClosesTheLeastRecentlyUsed) {
  // These writes give f0 to f15 the use numbers 1 to 16. The next write raises f0 to 17, so f1,
  // with 2, is the lowest when f16 needs a slot.
  for (int i = 0; i < 16; ++i) Write(0, ("f" + std::to_string(i) + ".log").c_str(), "x\n");
  EXPECT_EQ(OpenFileCount(), 16);
  Write(0, "f0.log", "again\n");  // f1 is now the least recently used
  Write(0, "f16.log", "x\n");
  EXPECT_EQ(OpenFileCount(), 16);
  // f1 lost its slot: its next line takes another one (a new first banner) and appends.
  Write(0, "f1.log", "back\n");
  std::string f1 = ReadAll(dir_ / "f1.log");
  // Losing the slot also lost the record of the banner, while append mode kept the earlier line.
  EXPECT_EQ(Count(f1, "# System started at"), 2u);
  EXPECT_NE(f1.find(" x\n"), std::string::npos);
  EXPECT_NE(f1.find(" back\n"), std::string::npos);
  EXPECT_EQ(Count(ReadAll(dir_ / "f0.log"), "# System started at"), 1u);
}

TEST_F(CLogTest, AgedFilesAreClosedAndReopenedForAppending) {
  Write(1, "aged.log", "one\n");  // channel 1 closes files 1 ms after opening
  Write(0, "kept.log", "one\n");
  // Longer than channel 1's limit of 1 ms, but far below the 15 seconds idle that would close
  // "kept.log".
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  RunAgeingPass();
  EXPECT_EQ(OpenFileCount(), 1);
  Write(1, "aged.log", "two\n");
  std::string text = ReadAll(dir_ / "aged.log");
  // The slot kept its name and banner flag while closed, so reopening adds no second banner.
  EXPECT_EQ(Count(text, "# System started at"), 1u);
  EXPECT_NE(text.find(" one\n"), std::string::npos);
  EXPECT_NE(text.find(" two\n"), std::string::npos);
  // A file that is gone when its slot reopens it gets the new-file banner.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  RunAgeingPass();
  // Removed only after the pass has closed it; otherwise the next write would go to the still
  // open, deleted file.
  fs::remove(dir_ / "aged.log");
  Write(1, "aged.log", "three\n");
  text = ReadAll(dir_ / "aged.log");
  EXPECT_EQ(Count(text, "# System started at"), 0u);
  EXPECT_TRUE(std::regex_search(text, std::regex("^\n#-+\n# \\d{4}-\\d\\d-\\d\\d\n# system: ")));
}

TEST_F(CLogTest, FileNamePatterns) {
  time_t before = time(nullptr);
  Write(0, "run-%T.log", "x\n");
  Write(0, "day-%Y-100%%.log", "x\n");
  struct tm tm;
  gmtime_r(&before, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%y%m%d", &tm);
  EXPECT_TRUE(fs::exists(dir_ / (std::string("day-") + day + "-100%.log")));
  bool found = false;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string n = e.path().filename().string();
    // Characters 4 to 9 of "run-240309-140507.log" are "240309". The clock part is checked only
    // for its shape, because the service took its start time in SetUp.
    if (std::regex_match(n, std::regex("run-\\d{6}-\\d{6}\\.log"))) found = n.substr(4, 6) == day;
  }
  EXPECT_TRUE(found);
  // A name too long for the path is refused, never cut.
  Write(0, (std::string(1100, 'n') + ".log").c_str(), "x\n");
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_LT(e.path().filename().string().size(), 256u);
}

void Record(const char* file, const char* text) {
  // The callback is a plain function pointer that carries no data, so it passes its result through
  // a file. The process id keeps parallel runs apart.
  std::ofstream(std::string("/tmp/") + "clog-callback-" + std::to_string(getpid()), std::ios::app)
      << file << "|" << text;
}

TEST_F(CLogTest, ChannelFourGoesToTheCallback) {
  // No callback is set yet, so this line is dropped and must be missing from the result below.
  Write(4, "cb.log", "nothing yet\n");
  SetCallback(Record);
  Write(4, "cb.log", "value %d\n", 42);
  std::string path = "/tmp/clog-callback-" + std::to_string(getpid());
  EXPECT_EQ(ReadAll(path), "cb.log|value 42\n");
  fs::remove(path);
  EXPECT_FALSE(fs::exists(dir_ / "cb.log"));
}

TEST_F(CLogTest, ShutdownClosesEverythingAndStopsTheService) {
  Write(0, "a.log", "x\n");
  EXPECT_EQ(OpenFileCount(), 1);
  ASSERT_TRUE(Lock(0));
  Unlock();
  Shutdown();
  EXPECT_FALSE(Lock(0));
  Write(0, "a.log", "after\n");
  EXPECT_EQ(ReadAll(dir_ / "a.log").find("after"), std::string::npos);
  // Zero because Lock now fails. TearDown calls Shutdown a second time, which has to do nothing.
  EXPECT_EQ(OpenFileCount(), 0);
}

}  // namespace
}  // namespace Halvorn::Log
