// The quarn-tool tests run the built tool and the fixture program in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace quarn_tool::testing {

struct Outcome {
  int status;
  std::string out;  // standard output and error
};

inline Outcome Execute(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  Outcome r{-1, {}};
  char buffer[512];
  while (p && fgets(buffer, sizeof buffer, p)) r.out += buffer;
  if (p) r.status = WEXITSTATUS(pclose(p));
  return r;
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("CORVALE_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    tool = std::string(bin) + "/testing/quarn-tool/quarn-tool";
    writer = std::string(bin) + "/testing/content-fixtures/content-fixtures";
    char tmpl[] = "/tmp/quarn_formats_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0); }
  // A sample the fixture program writes.
  std::string Sample(const std::string& kind) {
    const std::string path = dir + "/" + kind;
    EXPECT_EQ(Execute(writer + " " + kind + " " + path).status, 0);
    return path;
  }
  std::string tool, writer, dir;
};

}  // namespace quarn_tool::testing
