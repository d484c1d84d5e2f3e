#include "content/update/post_work_array.h"

#include <gtest/gtest.h>

#include "content/core/test_log_capture.h"
#include "content/update/journal.h"
#include "content/update/update_test_util.h"

namespace quarn_ContainerlessUpdate {
namespace {

using quarn::E_CANCEL;
using quarn::E_FAILURE;
using quarn::E_NOT_AVAILABLE;
using quarn::E_ROLLBACK;
using quarn::E_SUCCESS;
using testing::kNewBuild;
using testing::kOldBuild;
using testing::Recorder;
using testing::RunUpdate;
using testing::Snapshot;
using testing::Tree;
using testing::UpdateOptions;

class PostWorkTest : public testing::UpdateFolderTest {
 protected:
  // Places content for target as the engine does; returns the temp name it went to.
  std::string Place(PostWorkArray& array, const std::string& name, const std::string& content) {
    const std::string target = P(name);
    EXPECT_EQ(array.CreateDirectories(target), E_SUCCESS);
    std::string temp;
    EXPECT_TRUE(MakeTempName(target, &temp));
    testing::WriteFile(temp, content);
    quarn::FileBufferHandler handler(temp, false, false);
    EXPECT_TRUE(handler.Open());
    EXPECT_EQ(array.PlaceNewFile(target, target, handler), E_SUCCESS);
    std::string placed = handler.path();
    handler.Close(false);
    return placed;
  }
};

// The commit and rollback table: each strategy and mode, committed or rolled back, ends with
// exactly the new build or exactly the old one (no temp names, no marker, no journal, no
// folders of the run left behind).
TEST_F(PostWorkTest, CommitAndRollbackTable) {
  struct Case {
    bool useTempForNew;
    bool earlyCleanup;
    quarn::Result install;
    bool rollbackOnFailure;
    quarn::Result want;
    bool wantNew;
  } cases[] = {
      {true, false, E_SUCCESS, true, E_SUCCESS, true},
      {true, false, E_NOT_AVAILABLE, true, E_ROLLBACK, false},
      {true, false, E_CANCEL, true, E_CANCEL, false},
      {true, false, E_NOT_AVAILABLE, false, E_NOT_AVAILABLE, true},  // commits, but reports the failure
      {false, false, E_SUCCESS, true, E_SUCCESS, true},
      {false, false, E_NOT_AVAILABLE, true, E_ROLLBACK, false},
      {true, true, E_SUCCESS, true, E_SUCCESS, true},
      {false, true, E_SUCCESS, true, E_SUCCESS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "temp for new " << c.useTempForNew << ", early " << c.earlyCleanup
                                      << ", install " << c.install << ", rollback on failure " << c.rollbackOnFailure);
    Reset(kOldBuild);
    Recorder reporter;
    UpdateOptions o;
    o.useTempForNew = c.useTempForNew;
    o.earlyCleanup = c.earlyCleanup;
    o.installResult = c.install;
    o.rollbackOnFailure = c.rollbackOnFailure;
    EXPECT_EQ(RunUpdate(dir, o, &reporter), c.want);
    Tree got = Snapshot(dir);
    EXPECT_EQ(got, c.wantNew ? kNewBuild : kOldBuild) << testing::Describe(got);
    EXPECT_TRUE(reporter.errors.empty());
    EXPECT_EQ(reporter.progress, (std::vector<std::string>{"12 - 0 0 0", "12 - 1 0 0"}));
  }
}

TEST_F(PostWorkTest, CommitReplacesWithoutGapAndRollbackLeavesTargetAlone) {
  testing::WriteFile(P("a.bin"), "old");
  {
    PostWorkArray array(dir, dir, true, false, nullptr);
    std::string temp = Place(array, "a.bin", "new");
    EXPECT_EQ(temp.compare(0, dir.size() + 8, dir + "/.a.bin."), 0) << temp;
    EXPECT_TRUE(IsOwnTempName(temp));
    EXPECT_EQ(testing::ReadFile(P("a.bin")), "old");  // nothing changes before the commit
    quarn::testing::LogCapture log("ContainerlessUpdate");
    EXPECT_EQ(RunPostWork(array, true), E_SUCCESS);
    EXPECT_TRUE(log.Contains("Cleanup"));
    EXPECT_EQ(Snapshot(dir), (Tree{{"a.bin", "f:new"}}));
  }
  {
    PostWorkArray array(dir, dir, true, false, nullptr);
    Place(array, "a.bin", "newer");
    EXPECT_EQ(RunPostWork(array, false), E_ROLLBACK);
    EXPECT_EQ(Snapshot(dir), (Tree{{"a.bin", "f:new"}}));
  }
}

// A file system that cannot exchange names: the old file goes to a second temp name, the new
// one is renamed onto the target.
TEST_F(PostWorkTest, CommitWithoutExchange) {
  Reset(kOldBuild);
  platform::fault::Inject("exchange", dir, EINVAL);
  EXPECT_EQ(RunUpdate(dir), E_SUCCESS);
  EXPECT_EQ(Snapshot(dir), kNewBuild);
  Reset(kOldBuild);
  platform::fault::Inject("move", P("sub/b.bin"), EACCES);  // the commit of b fails
  Recorder reporter;
  EXPECT_EQ(RunUpdate(dir, {}, &reporter), E_ROLLBACK);
  EXPECT_EQ(Snapshot(dir), kOldBuild);
  EXPECT_EQ(reporter.errors, std::vector<std::string>{"11 Failed to cleanup, rollback"});
}

TEST_F(PostWorkTest, CreateDirectories) {
  PostWorkArray array(dir, dir, true, false, nullptr);
  EXPECT_EQ(array.CreateDirectories(""), quarn::E_INVALID_ARGUMENT);
  testing::WriteFile(P("file"), "x");
  EXPECT_EQ(array.CreateDirectories(P("file/inner/a.txt")), quarn::E_EXISTS);
  // 259 characters are a path, 260 are not.
  std::string deep = P("d/");
  std::string name(259 - deep.size(), 'n');
  EXPECT_EQ(array.CreateDirectories(deep + name), E_SUCCESS);
  EXPECT_TRUE(testing::Exists(P("d")));
  EXPECT_EQ(array.CreateDirectories(deep + name + "n"), quarn::E_INVALID_PATH);
  // A drive prefix is not a folder to make: only C:/a is created.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  ASSERT_EQ(mkdir("C:", 0777), 0);
  EXPECT_EQ(array.CreateDirectories("C:/a/b.txt"), E_SUCCESS);
  EXPECT_TRUE(testing::Exists("C:/a"));
  EXPECT_FALSE(testing::Exists("C:/a/b.txt"));
  // The rollback removes what was made.
  EXPECT_EQ(array.Rollback(), E_ROLLBACK);
  EXPECT_FALSE(testing::Exists("C:/a"));
  EXPECT_FALSE(testing::Exists(P("d")));
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(PostWorkTest, TempNameThatDoesNotFitIsRefused) {
  const std::string name = P(std::string(250 - dir.size() - 1, 'n'));
  std::string temp;
  EXPECT_TRUE(MakeTempName(name.substr(0, 200), &temp));
  EXPECT_FALSE(MakeTempName(name, &temp));
  PostWorkArray array(dir, dir, true, false, nullptr);
  testing::WriteFile(P("h"), "x");
  quarn::FileBufferHandler handler(P("h"), false, false);
  EXPECT_NE(array.PlaceNewFile(name, name, handler), E_SUCCESS);
  EXPECT_EQ(array.steps().size(), 0u);
}

// A scanner's lock for a moment is outlasted by the rename retries; a lock that stays makes the
// commit fail and roll back.
TEST_F(PostWorkTest, BriefAndLastingLocks) {
  Reset(kOldBuild);
  platform::fault::InjectTimes("move", P("a.bin"), EACCES, 20);
  EXPECT_EQ(RunUpdate(dir), E_SUCCESS);
  EXPECT_EQ(Snapshot(dir), kNewBuild);

  Reset(kOldBuild);
  platform::fault::Inject("move", P("a.bin"), EACCES);
  Recorder reporter;
  quarn::testing::LogCapture log("ContainerlessUpdate");
  EXPECT_EQ(RunUpdate(dir, {}, &reporter), E_ROLLBACK);
  EXPECT_TRUE(log.Contains("Couldn't rename the new name into the original name"));
  EXPECT_TRUE(log.Contains("Enforced Rollback"));
  EXPECT_EQ(Snapshot(dir), kOldBuild);
  EXPECT_EQ(reporter.errors, std::vector<std::string>{"11 Failed to cleanup, rollback"});
}

// An old file in use (a running program) can be renamed but not deleted: the commit succeeds,
// the file is reported and left under its temp name, and the next process sweeps it.
TEST_F(PostWorkTest, UndeletableOldFileIsReportedAndLeft) {
  Reset(kOldBuild);
  Recorder reporter;
  quarn::testing::LogCapture log("ContainerlessUpdate");
  {
    platform::fault::HeldOpenFile running(P("a.bin"), "delete");
    ASSERT_TRUE(running.held());
    EXPECT_EQ(RunUpdate(dir, {}, &reporter), E_SUCCESS);
  }
  ASSERT_EQ(reporter.undeletable.size(), 1u);
  EXPECT_TRUE(IsOwnTempName(reporter.undeletable[0]));
  EXPECT_EQ(testing::ReadFile(reporter.undeletable[0]), "old a");
  EXPECT_TRUE(log.Contains("Cleanup: Couldn't delete the old file - " + reporter.undeletable[0]));
  Tree got = Snapshot(dir);
  got.erase(reporter.undeletable[0].substr(dir.size() + 1));
  EXPECT_EQ(got, kNewBuild);
  SweepInNextProcess();
  EXPECT_EQ(Snapshot(dir), kNewBuild);
}

// A file open without delete sharing cannot be replaced: the commit is undone.
TEST_F(PostWorkTest, LockedTargetRollsTheCommitBack) {
  Reset(kOldBuild);
  platform::fault::HeldOpenFile open(P("sub/b.bin"));
  Recorder reporter;
  EXPECT_EQ(RunUpdate(dir, {}, &reporter), E_ROLLBACK);
  EXPECT_EQ(Snapshot(dir), kOldBuild);
}

// Every undo is tried when one fails; the journal stays, and once the file is free the next
// start finishes the rollback.
TEST_F(PostWorkTest, RollbackTriesEveryStepAndTheNextStartFinishesIt) {
  Reset(kOldBuild);
  {
    PostWorkArray array(dir, dir, true, false, nullptr);
    Place(array, "a.bin", "new a");
    std::string tempN = Place(array, "x/y/n.bin", "new n");
    Place(array, "d.bin", "new d");
    platform::fault::HeldOpenFile held(tempN, "delete");
    quarn::testing::LogCapture log("ContainerlessUpdate");
    EXPECT_EQ(RunPostWork(array, false), E_FAILURE);
    EXPECT_TRUE(log.Contains("Critical error happened while reverting, need to run 'Repair'"));
    EXPECT_EQ(array.steps().size(), 3u);  // n's file and its two folders
    // The others were undone all the same.
    EXPECT_FALSE(testing::Exists(P("d.bin")));
    EXPECT_EQ(testing::ReadFile(P("a.bin")), "old a");
    EXPECT_TRUE(testing::Exists(P(kJournalName)));
    EXPECT_FALSE(testing::Exists(P(kMarkerName)));
  }
  SweepInNextProcess();
  EXPECT_EQ(Snapshot(dir), kOldBuild);
}

// The end of a run: which result it reports and which errors reach the reporter.
TEST_F(PostWorkTest, FinishRunResults) {
  // The commit fails and so does its undo: the folder needs the next start (or a repair).
  Reset(kOldBuild);
  {
    PostWorkArray array(dir, dir, true, false, nullptr);
    Place(array, "a.bin", "new a");
    std::string tempB = Place(array, "sub/b.bin", "new b");
    platform::fault::Inject("move", P("a.bin"), EACCES);
    platform::fault::HeldOpenFile held(tempB, "delete");
    Recorder reporter;
    EXPECT_EQ(FinishRun(array, E_SUCCESS, true, &reporter), E_FAILURE);
    EXPECT_EQ(reporter.errors, std::vector<std::string>{"12 Failed to cleanup, need to run 'Repair'"});
  }
  platform::fault::Clear();
  SweepInNextProcess();
  EXPECT_EQ(Snapshot(dir), kOldBuild);

  // A cancel that arrives while the commit runs changes nothing: the new build is in place
  // and the run succeeded.
  Reset(kOldBuild);
  Recorder canceller;
  canceller.stopAt = 1;  // the user cancels at the post-work's first progress call
  EXPECT_EQ(RunUpdate(dir, {}, &canceller), E_SUCCESS);
  EXPECT_EQ(Snapshot(dir), kNewBuild);

  // An installation that stopped halfway commits what it prepared only without
  // RollbackOnFailure, and reports its error either way.
  Reset(kOldBuild);
  UpdateOptions half;
  half.failBeforeFile = 3;
  half.rollbackOnFailure = false;
  EXPECT_EQ(RunUpdate(dir, half), E_NOT_AVAILABLE);
  Tree got = Snapshot(dir);
  EXPECT_EQ(got["a.bin"], kNewBuild.at("a.bin"));
  EXPECT_EQ(got["sub/b.bin"], kOldBuild.at("sub/b.bin"));
  half.rollbackOnFailure = true;
  Reset(kOldBuild);
  EXPECT_EQ(RunUpdate(dir, half), E_ROLLBACK);
  EXPECT_EQ(Snapshot(dir), kOldBuild);
}

// A commit is not begun without its marker: a crash in it could not be finished.
TEST_F(PostWorkTest, NoCommitWithoutMarker) {
  Reset(kOldBuild);
  platform::fault::Inject("open", P(kMarkerName), ENOSPC);
  quarn::testing::LogCapture log("ContainerlessUpdate");
  Recorder reporter;
  EXPECT_EQ(RunUpdate(dir, {}, &reporter), E_ROLLBACK);
  EXPECT_TRUE(log.Contains("Couldn't create the marker file - " + P(kMarkerName)));
  EXPECT_EQ(Snapshot(dir), kOldBuild);
  // A rollback goes on without it.
  Reset(kOldBuild);
  UpdateOptions failed;
  failed.installResult = E_NOT_AVAILABLE;
  EXPECT_EQ(RunUpdate(dir, failed), E_ROLLBACK);
  EXPECT_EQ(Snapshot(dir), kOldBuild);
}

// An injected failure at every rename, deletion and folder operation of a run: the run either
// succeeds (a displaced file it could not delete is reported and swept later) or leaves the
// old build; a failed undo is finished by the next start.
TEST_F(PostWorkTest, FailureAtEveryFileOperation) {
  for (bool useTempForNew : {true, false}) {
    Reset(kOldBuild);
    UpdateOptions o;
    o.useTempForNew = useTempForNew;
    platform::fault::CountOperations("move,exchange,delete,mkdir,rmdir", dir);
    ASSERT_EQ(RunUpdate(dir, o), E_SUCCESS);
    const uint64_t total = platform::fault::CountedOperations();
    ASSERT_GT(total, 10u);
    for (uint64_t k = 1; k <= total; ++k) {
      SCOPED_TRACE(::testing::Message() << "temp for new " << useTempForNew << ", failing operation " << k);
      Reset(kOldBuild);
      platform::fault::CountOperations("move,exchange,delete,mkdir,rmdir", dir);
      platform::fault::FailOperation(k, EIO);
      Recorder reporter;
      const quarn::Result r = RunUpdate(dir, o, &reporter);
      platform::fault::Clear();
      EXPECT_TRUE(r == E_SUCCESS || r == E_ROLLBACK || r == E_FAILURE) << r;
      SweepInNextProcess();
      Tree got = Snapshot(dir);
      EXPECT_EQ(got, r == E_SUCCESS ? kNewBuild : kOldBuild) << "result " << r << "\n" << testing::Describe(got);
    }
  }
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate
