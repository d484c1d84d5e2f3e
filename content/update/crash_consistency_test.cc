// A run killed at every file operation: a child process runs an update and ends with _exit at
// its k-th operation, for every k. Afterwards the next start (its sweep of the install folder)
// must leave the old build or the new one, each whole, never a mixture; an undone run must
// leave the folder exactly as it was; and an update run then reaches the new build.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "content/update/journal.h"
#include "content/update/update_test_util.h"

namespace quarn_ContainerlessUpdate {
namespace {

using testing::kNewBuild;
using testing::kOldBuild;
using testing::RunUpdate;
using testing::Snapshot;
using testing::Tree;
using testing::UpdateOptions;

constexpr int kCrashed = 99;

struct Road {
  const char* name;
  UpdateOptions options;
  bool noExchange = false;  // the file system cannot exchange names
  // What a completed run leaves: the new build, or the old one after its rollback.
  bool commits = true;
};

class CrashConsistencyTest : public testing::UpdateFolderTest {
 protected:
  // Runs fn in a child that stands for the program: it ends at its k-th file operation in the
  // install folder (0: never). Returns the child's exit code.
  template <class F>
  int RunInChild(uint64_t k, F&& fn) {
    pid_t child = fork();
    if (child == 0) {
      InitTempExtension();
      platform::fault::CountOperations("*", dir);
      if (k) platform::fault::ExitAtOperation(k, kCrashed);
      fn();
      _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status);
  }

  uint64_t CountOperations(const Road& road) {
    Reset(kOldBuild);
    platform::fault::CountOperations("*", dir);
    if (road.noExchange) platform::fault::Inject("exchange", dir, EINVAL);
    RunUpdate(dir, road.options);
    uint64_t n = platform::fault::CountedOperations();
    platform::fault::Clear();
    return n;
  }

  void RunRoad(const Road& road) {
    const uint64_t total = CountOperations(road);
    ASSERT_GT(total, 20u);
    int undone = 0, finished = 0;
    for (uint64_t k = 1; k <= total + 1; ++k) {
      SCOPED_TRACE(::testing::Message() << road.name << ": killed at operation " << k << " of " << total);
      Reset(kOldBuild);
      const int code = RunInChild(k, [&] {
        if (road.noExchange) platform::fault::Inject("exchange", dir, EINVAL);
        RunUpdate(dir, road.options);
      });
      ASSERT_TRUE(code == kCrashed || code == 0) << code;
      // What the marker says while the run was in its post-work.
      if (auto marker = ReadWholeFile(P(kMarkerName))) {
        EXPECT_TRUE(*marker == "Cleanup" || *marker == "Rollback") << *marker;
        if (!road.commits) {
          EXPECT_EQ(*marker, "Rollback");
        }
      }
      if (k % 5 == 0) {
        // Now and then the next run comes without a sweep first: it settles the interrupted
        // run before it looks at the files.
        EXPECT_EQ(RunUpdate(dir), quarn::E_SUCCESS);
        EXPECT_EQ(Snapshot(dir), kNewBuild);
        continue;
      }
      SweepLeftovers(dir, false);
      Tree got = Snapshot(dir);
      if (code == 0) {
        EXPECT_EQ(got, road.commits ? kNewBuild : kOldBuild) << testing::Describe(got);
      } else if (road.options.earlyCleanup) {
        // Each file is final once placed: every target whole, old or new, nothing else left.
        for (const auto& [rel, what] : got) {
          auto o = kOldBuild.find(rel), n = kNewBuild.find(rel);
          EXPECT_TRUE((o != kOldBuild.end() && o->second == what) || (n != kNewBuild.end() && n->second == what))
              << rel << " = " << what;
        }
      } else {
        EXPECT_TRUE(got == kOldBuild || (road.commits && got == kNewBuild)) << testing::Describe(got);
        (got == kOldBuild ? undone : finished)++;
      }
      // The next run reaches the new build.
      EXPECT_EQ(RunUpdate(dir), quarn::E_SUCCESS);
      EXPECT_EQ(Snapshot(dir), kNewBuild);
    }
    if (road.commits && !road.options.earlyCleanup) {
      // Runs killed before their commit are undone; runs killed in it are finished.
      EXPECT_GT(undone, 0);
      EXPECT_GT(finished, 0);
    }
  }
};

TEST_F(CrashConsistencyTest, TempForNewCommit) { RunRoad({"temp for new, commit", {}}); }

TEST_F(CrashConsistencyTest, TempForNewCommitWithoutExchange) { RunRoad({"temp for new without exchange", {}, true}); }

TEST_F(CrashConsistencyTest, TempForNewRollback) {
  UpdateOptions o;
  o.installResult = quarn::E_NOT_AVAILABLE;
  RunRoad({"temp for new, rollback", o, false, false});
}

TEST_F(CrashConsistencyTest, TempForOldCommit) {
  UpdateOptions o;
  o.useTempForNew = false;
  RunRoad({"temp for old, commit", o});
}

TEST_F(CrashConsistencyTest, TempForOldRollback) {
  UpdateOptions o;
  o.useTempForNew = false;
  o.installResult = quarn::E_CANCEL;
  RunRoad({"temp for old, rollback", o, false, false});
}

TEST_F(CrashConsistencyTest, EarlyCleanup) {
  UpdateOptions o;
  o.earlyCleanup = true;
  RunRoad({"early cleanup", o});
}

// The recovery itself killed at every operation: whatever it had done, the next start
// finishes it.
TEST_F(CrashConsistencyTest, RecoveryKilledAtEveryOperation) {
  const uint64_t total = CountOperations({"temp for new", {}});
  const std::string saved = base + "/saved";
  int tried = 0;
  for (uint64_t k = 1; k <= total; ++k) {
    Reset(kOldBuild);
    RunInChild(k, [&] { RunUpdate(dir); });
    // Only runs killed inside their commit: the recovery has to finish them.
    if (ReadWholeFile(P(kMarkerName)).value_or("") != "Cleanup" || !testing::Exists(P(kJournalName))) continue;
    ++tried;
    ASSERT_EQ(system(("rm -rf '" + saved + "' && cp -al '" + dir + "' '" + saved + "'").c_str()), 0);
    platform::fault::CountOperations("*", dir);
    SweepLeftovers(dir, false);
    const uint64_t steps = platform::fault::CountedOperations();
    platform::fault::Clear();
    EXPECT_EQ(Snapshot(dir), kNewBuild);
    for (uint64_t j = 1; j <= steps; ++j) {
      SCOPED_TRACE(::testing::Message() << "update killed at " << k << ", recovery killed at " << j);
      ASSERT_EQ(system(("rm -rf '" + dir + "' && cp -al '" + saved + "' '" + dir + "'").c_str()), 0);
      RunInChild(j, [&] { SweepLeftovers(dir, false); });
      SweepLeftovers(dir, false);
      EXPECT_EQ(Snapshot(dir), kNewBuild) << testing::Describe(Snapshot(dir));
    }
  }
  EXPECT_GT(tried, 0);
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate
