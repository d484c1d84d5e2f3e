#include "platform/fault/fault_injection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace platform::fault {
namespace {

TEST(FaultInjectionTest, PrefixAndOperationMatching) {
  ScopedFaults scope;
  Inject("delete", "/t/locked", EACCES);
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
  EXPECT_EQ(EnvironmentText(), "open:" + std::to_string(ENOSPC) + ":/a\n");
}

// Runs in a child started by ChildInheritsFaultsThroughTheEnvironment.
TEST(FaultInjectionTest, InsideChild) {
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
  ssize_t n = readlink(self.c_str(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  buf[n] = 0;
  std::string faults = EnvironmentText();
  setenv("CORVALE_FAULTS", faults.c_str(), 1);
  setenv("FAULT_TEST_CHILD", "1", 1);
  std::string cmd = std::string(buf) + " --gtest_filter=FaultInjectionTest.InsideChild >/dev/null 2>&1";
  // Without the sandbox switch the child ignores the table.
  unsetenv("TESSALINE_SANDBOX");
  EXPECT_NE(std::system(cmd.c_str()), 0);
  setenv("TESSALINE_SANDBOX", "/nonexistent-sandbox", 1);
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  unsetenv("TESSALINE_SANDBOX");
  unsetenv("CORVALE_FAULTS");
  unsetenv("FAULT_TEST_CHILD");
}

}  // namespace
}  // namespace platform::fault
