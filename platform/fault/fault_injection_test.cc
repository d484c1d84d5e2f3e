#include "platform/fault/fault_injection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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
      {"delete", "/t/locked", EACCES},   {"delete", "/t/locked/inner", EACCES},
      {"delete", "/t/lockedx", 0},       {"open", "/t/locked", 0},
      {"open", "/t/all/x", EIO},         {"rmdir", "/t/all/y/z", EIO},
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

}  // namespace
}  // namespace platform::fault
