// quarn-tool psv, config and manifest over files the fixture program writes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/quarn-tool/tool_test_util.h"

namespace {

using quarn_tool::testing::Execute;
using quarn_tool::testing::Outcome;

// ToolTest supplies what the tests share: tool, the program to run; dir, where they put their own
// files; and Sample, which gives a sample file's path by name.
class FormatsCommands : public quarn_tool::testing::ToolTest {};

TEST_F(FormatsCommands, PsvTables) {
  Outcome r = Execute(tool + " psv " + Sample("versions"));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("versions table, 2 rows"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Region=us"), std::string::npos);
  EXPECT_NE(r.out.find("BuildId=2241"), std::string::npos);
  r = Execute(tool + " psv " + Sample("cdns"));
  EXPECT_NE(r.out.find("  server http://127.0.0.1:8080/?maxhosts=4"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  server http://eu.cdn.invalid"), std::string::npos);
  r = Execute(tool + " psv " + Sample("installation"));
  EXPECT_NE(r.out.find("Tags=Windows enUS"), std::string::npos) << r.out;

  // A table cut by a bad row is refused with the reader's message.
  const std::string bad = dir + "/bad";
  std::ofstream(bad) << "Name!STRING:0|Path!STRING:0|Hosts!STRING:0\nus|p|h\neu\n";
  r = Execute(tool + " psv " + bad);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("missing columns in PSV file '" + bad + "', line 3"), std::string::npos) << r.out;
}

TEST_F(FormatsCommands, Configurations) {
  Outcome r = Execute(tool + " config build " + Sample("build-config"));
  EXPECT_EQ(r.status, 0);
  // This is 5 * 2^30, more than 32 bits can hold, so a size cut to 32 bits on the way would fail
  // here.
  EXPECT_NE(r.out.find("size 5368709120"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("root[0] "), std::string::npos);
  r = Execute(tool + " config cdn " + Sample("cdn-config"));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("archive[2] "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("file-index[0] "), std::string::npos);
  // A CDN configuration given as a build one is refused for the missing root key.
  r = Execute(tool + " config build " + Sample("cdn-config"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("missing 'root' key in build configuration"), std::string::npos) << r.out;
}

TEST_F(FormatsCommands, ManifestSelectedByTags) {
  const std::string m = Sample("install-manifest");
  Outcome r = Execute(tool + " manifest " + m + " --tags \"Windows enUS\"");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("4 of 7 entries"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Data/enUS/text.pak"), std::string::npos);
  EXPECT_EQ(r.out.find("Data/deDE/text.pak"), std::string::npos);
  r = Execute(tool + " manifest " + m);
  // The tag list in brackets is printed when no query is given.
  EXPECT_NE(r.out.find("Extras/readme.txt  [Windows Extra]"), std::string::npos) << r.out;
  r = Execute(tool + " manifest " + m + " --tags frFR");
  // An unknown tag is an error, not a selection of zero entries.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("unrecognized tag 'frFR'"), std::string::npos) << r.out;
}

// Refusals say why, and a valid manifest followed by other bytes is refused.
TEST_F(FormatsCommands, ManifestRefusals) {
  std::ifstream in(Sample("install-manifest"), std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Stops the test before bytes 3 to 5 are changed in data too short to have them.
  ASSERT_GT(good.size(), 10u);
  struct Case {
    const char* label;
    std::string data;
    std::string message;
  };
  std::string keySizeZero = good;
  keySizeZero[3] = 0;
  std::string manyTags = good;
  // Both bytes are set to FF, so the count is 65535 in either byte order.
  manyTags[4] = manyTags[5] = '\xFF';
  // The messages pin down where reading failed: one byte less cuts the last of the 7 entries,
  // number 6 counting from 0.
  const Case cases[] = {
      {"key size 0", keySizeZero, "invalid binary install manifest: key size 0 at offset 3: must be 1 to 23"},
      {"tag count", manyTags, "invalid binary install manifest: tag count 65535 at offset 4: must fit the"},
      {"leftover bytes", good + "garbage",
       "not a valid install manifest: 7 bytes after its end at offset " + std::to_string(good.size())},
      {"cut short", good.substr(0, good.size() - 1), "invalid binary install manifest: entry 6 content key and size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir + "/case";
    std::ofstream(path, std::ios::binary) << c.data;
    Outcome r = Execute(tool + " manifest " + path);
    EXPECT_EQ(r.status, 1);
    // The tool writes its refusals to standard error, so out has to hold that stream too.
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

TEST_F(FormatsCommands, ConfigurationRefusalsNameTheirKind) {
  const std::string path = dir + "/cdn";
  std::ofstream(path) << "# CDN configuration\narchives = 00ff zz11\n";
  Outcome r = Execute(tool + " config cdn " + path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("bad 'archives' keys in CDN configuration: value of 'archives' 'zz11' at line 2"),
            std::string::npos)
      << r.out;
}

}  // namespace
