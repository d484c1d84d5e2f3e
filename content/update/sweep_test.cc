#include "content/update/sweep.h"

#include <gtest/gtest.h>

#include "content/core/test_log_capture.h"
#include "content/update/journal.h"
#include "content/update/temp_names.h"
#include "content/update/update_test_util.h"

namespace quarn_ContainerlessUpdate {
namespace {

using testing::Snapshot;
using testing::Tree;

class SweepTest : public testing::UpdateFolderTest {};

TEST(TempNamesTest, NamesAndCounter) {
  InitTempExtension();
  const std::string ext = "." + std::to_string(getpid()) + ".temp";
  EXPECT_EQ(TempExtension(), ext);
  std::string name;
  ASSERT_TRUE(MakeTempName("dir/a.bin", &name));
  EXPECT_EQ(name, "dir/.a.bin.1" + ext);
  ASSERT_TRUE(MakeTempName("a.bin", &name));
  EXPECT_EQ(name, ".a.bin.2" + ext);
  ASSERT_TRUE(MakeTempName("/x/y/", &name));
  EXPECT_EQ(name, "/x/y/..3" + ext);
  EXPECT_TRUE(IsOwnTempName("dir/.a.bin.1" + ext));
  EXPECT_FALSE(IsOwnTempName("dir/.a.bin.1.1.temp"));
  // A name that would pass 259 characters is refused and the output left alone.
  name = "unchanged";
  EXPECT_FALSE(MakeTempName(std::string(250, 'p'), &name));
  EXPECT_EQ(name, "unchanged");
}

TEST(TempNamesTest, LeftoverNames) {
  struct Case {
    const char* path;
    bool leftover;
  } cases[] = {
      {"d/.a.bin.7.999.temp", true},
      {".a.bin.7.999.temp", true},
      {"d/a.bin.temp", false},    // no leading dot
      {"d/.x.1.temp", false},     // one number only
      {"d/.a.1.2.temp", true},    //
      {"d/.a.b1.2.temp", false},  // a letter before the second dot
      {"d/.a.bin.7.999.tmp", false},
      {".1.2.temp", true},        // nine characters
      {".1.temp", false},         // too short
      {"x.d/a.1.2.temp", false},  // the dot belongs to the folder
      {"d/.a.bin.7.999.temp.temp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLeftoverTempName(c.path), c.leftover) << c.path;
  EXPECT_TRUE(IsLeftoverSwapName("d/.a.bin.7.999.temp.temp"));
  EXPECT_FALSE(IsLeftoverSwapName("d/a.temp.temp"));
  EXPECT_FALSE(IsLeftoverSwapName("d/.a.bin.7.999.temp"));
}

// What the sweep removes and keeps, links included: it never follows one.
TEST_F(SweepTest, NameTable) {
  const std::string outside = base + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0777), 0);
  testing::WriteFile(outside + "/precious", "keep me");
  std::string own;
  ASSERT_TRUE(MakeTempName(P("own.bin"), &own));
  testing::MakeTree(dir, {
                             {".a.bin.7.999.temp", "f:leftover"},
                             {"a.bin.temp", "f:not a temp name"},
                             {".x.1.temp", "f:not a temp name"},
                             {".a.1.2.temp", "f:leftover"},
                             {".c.bin.3.4.temp.temp", "f:half of a name swap"},
                             {"pkg.incomp/inner/file", "f:incomplete"},
                             {".d.5.6.temp/file", "f:in a temp folder"},
                             {"sub/.b.bin.7.999.temp", "f:leftover below"},
                             {"sub/b.bin", "f:kept"},
                             {"l.incomp", "l:" + outside},
                             {".l.5.6.temp", "l:" + outside + "/precious"},
                             {"m.incomp/link", "l:" + outside},
                             {own.substr(dir.size() + 1), "f:this process's own work"},
                             {"FSCHECK.temp", "f:not a temp name"},
                             {kMarkerName, "f:Cleanup"},
                         });
  SweepLeftovers(dir, false);
  EXPECT_EQ(Snapshot(dir), (Tree{
                               {"a.bin.temp", "f:not a temp name"},
                               {".x.1.temp", "f:not a temp name"},
                               {"sub", "d"},
                               {"sub/b.bin", "f:kept"},
                               {"l.incomp", "l:" + outside},
                               {own.substr(dir.size() + 1), "f:this process's own work"},
                               {"FSCHECK.temp", "f:not a temp name"},
                           }));
  EXPECT_EQ(Snapshot(outside), (Tree{{"precious", "f:keep me"}}));
}

// A run of another process holds the folder: nothing is swept under it.
TEST_F(SweepTest, LiveRunOfAnotherProcessIsLeftAlone) {
  testing::WriteFile(P(".a.bin.7.999.temp"), "x");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InitTempExtension();
    PostWorkJournal journal(dir);
    journal.RecordDirectory(P("x"));
    char c = 1;
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  SweepLeftovers(dir, false);
  EXPECT_TRUE(testing::Exists(P(".a.bin.7.999.temp")));
  ASSERT_EQ(write(done[1], &c, 1), 1);
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  // The run ended without its post-work: the sweep settles it and then sweeps.
  SweepLeftovers(dir, false);
  EXPECT_EQ(Snapshot(dir), Tree{});
}

TEST_F(SweepTest, CaseSensitivityProbe) {
  // ext4 and tmpfs tell case apart; the answer is kept.
  EXPECT_TRUE(ProbeCaseSensitivity(dir));
  platform::fault::SimulateCaseInsensitive(dir);
  EXPECT_TRUE(ProbeCaseSensitivity(dir));
  EXPECT_FALSE(testing::Exists(P("FSCHECK.temp")));
  // On a file system without case the probe finds its own file under the other name.
  ResetCaseSensitivityForTesting();
  EXPECT_FALSE(ProbeCaseSensitivity(dir));
  EXPECT_EQ(Snapshot(dir), Tree{});
  platform::fault::Clear();
  // A file of the lower-case name of its own does not fool it.
  ResetCaseSensitivityForTesting();
  testing::WriteFile(P("fscheck.temp"), "someone's file");
  EXPECT_TRUE(ProbeCaseSensitivity(dir));
  EXPECT_EQ(Snapshot(dir), (Tree{{"fscheck.temp", "f:someone's file"}}));
  // A folder that cannot take the file gives the kept answer (none yet: false) and is probed
  // again next time.
  ResetCaseSensitivityForTesting();
  quarn::testing::LogCapture log("ContainerlessUpdate");
  EXPECT_FALSE(ProbeCaseSensitivity(P("missing")));
  EXPECT_TRUE(log.Contains("Couldn't create the file system check file - " + P("missing/FSCHECK.temp")));
  ASSERT_EQ(mkdir(P("missing").c_str(), 0777), 0);
  EXPECT_TRUE(ProbeCaseSensitivity(P("missing")));
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate
