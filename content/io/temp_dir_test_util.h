// A temporary folder per test with small helpers to write and read files in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace quarn::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarn_io_XXXXXX";
    // mkdtemp fills in the X characters in place, hence the writable array. If it fails, dir stays
    // empty.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // Permissions are restored first, since a case may have left folders that rm could not enter.
    // The semicolon makes the status that of rm alone, so a failing chmod does not matter.
    ASSERT_EQ(system(("chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'").c_str()), 0);
  }
  std::string P(const std::string& name) const { return dir + "/" + name; }

 public:
  static void WriteFile(const std::string& path, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the content has been handed to
    // the system before the caller goes on.
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

 protected:
  std::string dir;
};

}  // namespace quarn::testing
