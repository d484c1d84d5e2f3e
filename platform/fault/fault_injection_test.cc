/*
 * Checks the fault table through its public calls, mostly with Check on paths that need not exist;
 * held files, case folding and the exit at a numbered operation work on real files in a temporary
 * folder. The table is shared by the whole process, so each test that fills it empties it again,
 * through ScopedFaults or the fixture's TearDown. Two tests use a second process: one runs this
 * binary again with faults in its environment, the other forks a child that is meant to end early.
 */
#include "platform/fault/fault_injection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace platform::fault {
namespace {

TEST(FaultInjectionTest, PrefixAndOperationMatching) {
  ScopedFaults scope;
  Inject("delete", "/t/locked", EACCES);
  // The trailing slash limits this entry to paths below the folder.
  Inject("*", "/t/all/", EIO);
  struct Case {
    const char* op;
    const char* path;
    int want;
  } cases[] = {
      {"delete", "/t/locked", EACCES}, {"delete", "/t/locked/inner", EACCES},
      {"delete", "/t/lockedx", 0},     {"open", "/t/locked", 0},
      {"open", "/t/all/x", EIO},       {"rmdir", "/t/all/y/z", EIO},
      {"delete", "/t/other", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(c.op, c.path), c.want) << c.op << " " << c.path;
  // The latest entry wins.
  Inject("delete", "/t", ENOENT);
  // The newer entry wins although its prefix is shorter than "/t/locked": age decides, not how
  // closely a prefix fits.
  EXPECT_EQ(Check("delete", "/t/locked"), ENOENT);
  Clear();
  EXPECT_EQ(Check("delete", "/t/locked"), 0);
}

TEST(FaultInjectionTest, ValuesAndEnvironmentText) {
  ScopedFaults scope;
  uint64_t v = 0;
  EXPECT_FALSE(CheckValue("freespace", "/data", &v));
  InjectValue("freespace", "/data", 5000);
  Inject("open", "/a", ENOSPC);
  ASSERT_TRUE(CheckValue("freespace", "/data/x", &v));
  EXPECT_EQ(v, 5000u);
  EXPECT_EQ(Check("freespace", "/data"), 0);  // a value entry is no failure
  // The freespace entry is missing from the text because only failures are handed to a child.
  EXPECT_EQ(EnvironmentText(), "open:" + std::to_string(ENOSPC) + ":/a\n");
}

// Runs in a child started by ChildInheritsFaultsThroughTheEnvironment.
TEST(FaultInjectionTest, InsideChild) {
  // In an ordinary run the table lacks these faults, so the test skips itself. In the child the
  // first Check loads them from the environment.
  if (!std::getenv("FAULT_TEST_CHILD")) GTEST_SKIP() << "started by ChildInheritsFaultsThroughTheEnvironment";
  EXPECT_EQ(Check("delete", "/x/locked/a"), EBUSY);
  EXPECT_EQ(Check("open", "/y"), ENOSPC);
  EXPECT_EQ(Check("open", "/z"), 0);
}

TEST(FaultInjectionTest, ChildInheritsFaultsThroughTheEnvironment) {
  ScopedFaults scope;
  Inject("delete", "/x/locked", EBUSY);
  Inject("open", "/y", ENOSPC);
  std::string self = "/proc/self/exe";
  char buf[4096];
  // Resolved here because inside the command "/proc/self/exe" would name the shell. readlink adds
  // no terminator, so one byte is kept free for it.
  ssize_t n = readlink(self.c_str(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  buf[n] = 0;
  std::string faults = EnvironmentText();
  // Inject has already made this process read its environment, so the settings reach only the
  // children.
  setenv("CORVALE_FAULTS", faults.c_str(), 1);
  setenv("FAULT_TEST_CHILD", "1", 1);
  std::string cmd = std::string(buf) + " --gtest_filter=FaultInjectionTest.InsideChild >/dev/null 2>&1";
  // Without the sandbox switch the child ignores the table.
  unsetenv("TESSALINE_SANDBOX");
  // The child's expectations fail without the faults. This also shows that the success below
  // depends on them.
  EXPECT_NE(std::system(cmd.c_str()), 0);
  // Only the presence of the variable matters to the fault table, so the folder need not exist.
  setenv("TESSALINE_SANDBOX", "/nonexistent-sandbox", 1);
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  unsetenv("TESSALINE_SANDBOX");
  unsetenv("CORVALE_FAULTS");
  unsetenv("FAULT_TEST_CHILD");
}

// A folder of its own, removed at the end, with the table emptied.
class FaultFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/fault_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    Clear();
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // The temporary stream closes at the end of the statement, so the file is complete when Write
  // returns.
  void Write(const std::string& name) { std::ofstream(P(name)) << name; }
  std::string dir_;
};

TEST_F(FaultFolderTest, BriefLockPassesAfterItsCount) {
  InjectTimes("move", P("a"), EACCES, 2);
  EXPECT_EQ(Check("move", P("a")), EACCES);
  // The entry does not match b, so the second path uses it up: the count went from 2 to 1 above
  // and reaches 0 here, which removes the entry.
  EXPECT_EQ(Check("move", P("b"), P("a")), EACCES);  // either path of a rename
  EXPECT_EQ(Check("move", P("a")), 0);
  EXPECT_EQ(Check("move", P("a")), 0);
  EXPECT_EQ(EnvironmentText(), "");  // counted entries stay in this process
}

TEST_F(FaultFolderTest, HeldFileIsFoundUnderEveryName) {
  Write("f");
  {
    HeldOpenFile held(P("f"), "delete");
    ASSERT_TRUE(held.held());
    EXPECT_EQ(Check("delete", P("f")), EACCES);
    EXPECT_EQ(Check("move", P("f")), 0);  // a running program may be renamed
    // A rename keeps the inode, so the denial moves from f to g.
    ASSERT_EQ(rename(P("f").c_str(), P("g").c_str()), 0);
    EXPECT_EQ(Check("delete", P("g")), EACCES);
    Write("f");  // a new file under the old name is another file
    EXPECT_EQ(Check("delete", P("f")), 0);
    HeldOpenFile locked(P("f"));
    // x does not exist and so matches no held file; the denial comes from f, the target, held with
    // the default "delete,move".
    EXPECT_EQ(Check("move", P("x"), P("f")), EACCES);  // nor can it be replaced
  }
  // The inner scope has ended, and the destructor of held has taken its entry out.
  EXPECT_EQ(Check("delete", P("g")), 0);
  HeldOpenFile missing(P("none"));
  EXPECT_FALSE(missing.held());
}

TEST_F(FaultFolderTest, CaseInsensitiveNames) {
  Write("FSCHECK.temp");
  std::string actual;
  EXPECT_FALSE(ResolveCase(P("fscheck.temp"), &actual));  // not simulated: case-sensitive
  SimulateCaseInsensitive(dir_);
  ASSERT_TRUE(ResolveCase(P("fscheck.temp"), &actual));
  EXPECT_EQ(actual, P("FSCHECK.temp"));
  // An exact match needs no other name, so the result is false even under the simulated prefix.
  EXPECT_FALSE(ResolveCase(P("FSCHECK.temp"), &actual));  // exists as it is
  EXPECT_FALSE(ResolveCase(P("other.temp"), &actual));
  EXPECT_FALSE(ResolveCase("/elsewhere/fscheck.temp", &actual));
}

TEST_F(FaultFolderTest, NumberedOperationsFailForGood) {
  CountOperations("move,delete", dir_);
  EXPECT_EQ(Check("open", P("a")), 0);  // not counted
  EXPECT_EQ(Check("move", P("a"), P("b")), 0);
  EXPECT_EQ(Check("delete", "/other"), 0);  // outside the prefix
  EXPECT_EQ(CountedOperations(), 1u);
  // Number 1 went to the move above. The deletes that follow get 2 (a, passes), 3 (b, fails), 4
  // (b, fails through the entry added at 3) and 5 (a, passes), so failed checks count as well.
  FailOperation(3, EIO);
  EXPECT_EQ(Check("delete", P("a")), 0);
  EXPECT_EQ(Check("delete", P("b")), EIO);
  EXPECT_EQ(Check("delete", P("b")), EIO);  // a retry fails again
  EXPECT_EQ(Check("delete", P("a")), 0);
  EXPECT_EQ(CountedOperations(), 5u);
  Clear();
  EXPECT_EQ(Check("delete", P("b")), 0);
}

TEST_F(FaultFolderTest, ExitAtOperationEndsTheProcessBeforeIt) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The fork gives the child its own copy of the table, so counting there does not touch the
  // parent. Every path ends in _exit, which keeps the child from running on into the test
  // framework.
  if (child == 0) {
    CountOperations("*", dir_);
    // The first Check is number 1 and a is created; the second is number 2 and ends the process
    // before b is. Status 7 differs from the 1 and 0 used below, so it can only come from the
    // table.
    ExitAtOperation(2, 7);
    Check("mkdir", P("a"));
    if (mkdir(P("a").c_str(), 0777) != 0) _exit(1);
    Check("mkdir", P("b"));
    mkdir(P("b").c_str(), 0777);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  struct stat st;
  // a exists and b does not, which places the exit between the two operations.
  EXPECT_EQ(stat(P("a").c_str(), &st), 0);
  EXPECT_NE(stat(P("b").c_str(), &st), 0);
}

}  // namespace
}  // namespace platform::fault
