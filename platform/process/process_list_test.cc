/*
 * Starts real sleep processes with different sandbox values in their environment, then checks that
 * ListProcesses reports all of them while InThisSandbox tells them apart. StartSleeper records
 * each child in children_, and TearDown kills and reaps them before the base fixture removes the
 * sandbox folder.
 */
#include "platform/process/process_list.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/sandbox_test_util.h"

namespace platform::process {
namespace {

class ProcessListTest : public testing_util::SandboxTest {
 protected:
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    SandboxTest::TearDown();
  }
  // A sleeping child with TESSALINE_SANDBOX set to `sandbox` (unset when empty).
  pid_t StartSleeper(const std::string& sandbox) {
    std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin"};
    if (!sandbox.empty()) env_strings.push_back(std::string(kSandboxVariable) + "=" + sandbox);
    std::vector<char*> env;
    // The pointers refer into the strings of env_strings, so nothing may be added to that vector
    // from here on.
    for (std::string& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    char sleep_name[] = "sleep", seconds[] = "60";
    char* argv[] = {sleep_name, seconds, nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, env.data()), 0);
    children_.push_back(pid);
    return pid;
  }
  static bool Listed(pid_t pid) {
    std::vector<ProcessEntry> entries;
    EXPECT_TRUE(ListProcesses(&entries));
    for (const ProcessEntry& e : entries) {
      // The test program's own file name is not fixed, so any name is accepted for this process.
      if (e.pid == pid) return e.name == "sleep" || pid == getpid();
    }
    return false;
  }
  std::vector<pid_t> children_;
};

TEST_F(ProcessListTest, UnderTheSandboxOnlyItsOwnProcessesAreOnThisMachine) {
  const pid_t same = StartSleeper(dir_);
  // This value begins with the whole of dir_, so only a comparison of the full strings tells the
  // two apart.
  const pid_t other = StartSleeper(dir_ + "-other");
  const pid_t none = StartSleeper("");
  // posix_spawn returns once the child has executed the program (glibc waits for the exec).
  for (pid_t pid : {same, other, none}) EXPECT_TRUE(Listed(pid)) << "every process is listed";
  EXPECT_TRUE(InThisSandbox(same));
  EXPECT_FALSE(InThisSandbox(other)) << "another sandbox is another machine";
  EXPECT_FALSE(InThisSandbox(none));
  EXPECT_TRUE(InThisSandbox(getpid())) << "this process, set in the sandbox after its start";

  // With no sandbox set, the answer is true before any process environment is read.
  unsetenv(kSandboxVariable);
  for (pid_t pid : {same, other, none}) EXPECT_TRUE(InThisSandbox(pid));
}

}  // namespace
}  // namespace platform::process
