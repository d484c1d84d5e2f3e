// quarn-tool md5 prints what md5sum prints, for files around the MD5 block size and larger.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

namespace {

// Returns standard output only and drops the exit status. A command that cannot be started gives
// an empty string.
std::string Output(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (p && fgets(buffer, sizeof buffer, p)) out += buffer;
  if (p) pclose(p);
  return out;
}

TEST(QuarnToolTest, Md5MatchesMd5sum) {
  const char* bin = std::getenv("CORVALE_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string tool = std::string(bin) + "/testing/quarn-tool/quarn-tool";
  char tmpl[] = "/tmp/quarn_tool_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::mt19937 rng(1);
  // MD5 works on blocks of 64 bytes and pads the last, so 63, 64 and 65 lie on both sides of a
  // boundary; 4 << 20 is 4 MiB.
  for (size_t size : {0, 1, 63, 64, 65, 4 << 20}) {
    const std::string path = dir + "/f" + std::to_string(size);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary) << data;
    // Both commands get the same path, so the whole line is compared, with its spacing and file
    // name.
    EXPECT_EQ(Output(tool + " md5 " + path), Output("md5sum " + path)) << size;
  }
  // Failures must show in the exit status, for a missing file and for no command.
  EXPECT_NE(system((tool + " md5 " + dir + "/missing 2>/dev/null").c_str()), 0);
  EXPECT_NE(system((tool + " 2>/dev/null").c_str()), 0);
  ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
