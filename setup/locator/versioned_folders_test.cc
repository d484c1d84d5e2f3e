/*
 * Makes real folders beside an agent executable and checks which build the search picks, then runs
 * the two name functions alone over a table of names. The search gets the path of "Agent.exe", so
 * "Agent" is the program name that a folder has to begin with. The temporary folder is the
 * fixture's only state and is new for each test, so folders add up within a test but not between
 * tests.
 */
#include "setup/locator/versioned_folders.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/text_compiler_test_support.h"

namespace Wickstart {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

class VersionedFoldersTest : public ::testing::Test {
 protected:
  // A subfolder of the agent's folder, with the agent's executable unless told otherwise.
  void Folder(const std::string& name, bool with_executable = true) {
    std::filesystem::create_directories(dir_.path() / name);
    if (with_executable) WriteFile(dir_.path() / name / "Agent.exe", "x");
  }
  std::string Agent() const { return (dir_.path() / "Agent.exe").string(); }
  std::string In(const std::string& folder) const { return (dir_.path() / folder / "Agent.exe").string(); }
  TempDir dir_;
};

TEST_F(VersionedFoldersTest, KindsAndMasks) {
  WriteFile(Agent(), "x");
  Folder("Agent.100");
  Folder("Agent.beta.200");
  Folder("Agent.ptr.300");
  // All three folders exist for every row, so the mask alone decides the answer. Retail with beta
  // is 1 | 2 = 3, which leaves out ptr (4): build 200 wins although 300 is there.
  struct Row {
    int32_t mask;
    int32_t build;
    std::string folder;
  } rows[] = {
      {kAppFolderRetail, 100, "Agent.100"},    {0, 100, "Agent.100"},
      {kAppFolderBeta, 200, "Agent.beta.200"}, {kAppFolderPtr, 300, "Agent.ptr.300"},
      {kAppFolderAny, 300, "Agent.ptr.300"},   {kAppFolderRetail | kAppFolderBeta, 200, "Agent.beta.200"},
  };
  for (const Row& row : rows) {
    const VersionedAppFolder found = FindVersionedAppFolder(Agent(), row.mask);
    EXPECT_EQ(found.build, row.build) << "mask " << row.mask;
    EXPECT_EQ(found.executable, In(row.folder)) << "mask " << row.mask;
  }
}

TEST_F(VersionedFoldersTest, SecondWalkLooksAtEveryKind) {
  Folder("Agent.beta.200");
  // The agent's own executable is not written here, since the search needs only its path. The
  // retail walk finds nothing, and the second walk, open to every kind, takes the beta folder.
  const VersionedAppFolder found = FindVersionedAppFolder(Agent(), kAppFolderRetail);
  EXPECT_EQ(found.build, 200);
  EXPECT_EQ(found.executable, In("Agent.beta.200"));
}

TEST_F(VersionedFoldersTest, FoldersThatDoNotCount) {
  Folder("Agent.500", false);   // no executable
  Folder("Agent.x.y.600");      // a form the name pattern does not take
  Folder("agent.700");          // the pattern matches the name with case
  Folder("Agent.99999999999");  // does not fit
  Folder("Other.800");
  WriteFile(dir_.path() / "Agent.900", "a file, not a folder");
  EXPECT_EQ(FindVersionedAppFolder(Agent(), kAppFolderAny).build, -1);
  EXPECT_EQ(FindVersionedAppFolder(Agent(), kAppFolderAny).executable, "");
  // The folders above are still there. Build 0 is higher than the -1 that stands for no result, so
  // this folder is a real find.
  Folder("Agent.");
  const VersionedAppFolder found = FindVersionedAppFolder(Agent(), kAppFolderRetail);
  EXPECT_EQ(found.build, 0) << "the name and a point alone is build 0";
  EXPECT_EQ(found.executable, In("Agent."));
}

TEST(VersionedFolderNames, Table) {
  // A kind does not promise that the name parses: "AGENT.PTR.300" is of the ptr kind, compared
  // without case, but the parse wants the name's own case. In "Agent.1.2" the "1" is the word and
  // 2 the build. 2147483647 is the largest value of 31 bits, so one more is refused.
  struct Row {
    const char* folder;
    int32_t kind;
    bool parses;
    int32_t build;
  } rows[] = {
      {"Agent.100", kAppFolderRetail, true, 100},
      {"Agent.beta.200", kAppFolderBeta, true, 200},
      {"AGENT.PTR.300", kAppFolderPtr, false, 0},
      {"Agent.ptr.", kAppFolderPtr, true, 0},
      {"Agent.1.2", kAppFolderRetail, true, 2},
      {"Agent.b_c.7", kAppFolderRetail, true, 7},
      {"Agent.b-c.7", kAppFolderRetail, false, 0},
      {"Agent.100x", kAppFolderRetail, false, 0},
      {"Agent", 0, false, 0},
      {"Agentx.1", 0, false, 0},
      {"Agent.2147483647", kAppFolderRetail, true, 2147483647},
      {"Agent.2147483648", kAppFolderRetail, false, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(AppFolderKindOf(row.folder, "Agent"), row.kind) << row.folder;
    // No row expects -5, so a parse that answers true without setting the build is noticed.
    int32_t build = -5;
    EXPECT_EQ(ParseVersionedFolderName(row.folder, "Agent", &build), row.parses) << row.folder;
    if (row.parses) {
      EXPECT_EQ(build, row.build) << row.folder;
    }
  }
  // The program name is taken literally, whatever characters it holds.
  int32_t build = 0;
  EXPECT_TRUE(ParseVersionedFolderName("a+b.12", "a+b", &build));
  EXPECT_EQ(build, 12);
  // Read as a pattern, "a+b" would take "aab" and refuse "a+b", the reverse of what is checked
  // here.
  EXPECT_FALSE(ParseVersionedFolderName("aab.12", "a+b", &build));
}

}  // namespace
}  // namespace Wickstart
