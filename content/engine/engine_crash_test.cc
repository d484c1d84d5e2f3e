// An update killed at every file operation in the install folder: a child process runs the
// engine and ends with _exit at its k-th operation, for every k. The next start (its sweep, or
// the next engine's run) must find the installed build or the next one, each whole, and the
// next run reaches the next build.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "content/engine/engine_test_util.h"
#include "platform/fault/fault_injection.h"

namespace quarn_ContainerlessUpdate::testing {
namespace {

constexpr int kCrashed = 99;

class EngineCrash : public EngineTest {
 protected:
  // One update run to its end; whether it succeeded.
  bool Update() {
    auto engine = MakeEngine();
    return engine && Run(*engine);
  }
  // The run in a child that ends at its k-th file operation in the install folder.
  int UpdateInChild(uint64_t k) {
    const pid_t child = fork();
    if (child == 0) {
      InitTempExtension();
      platform::fault::CountOperations("*", dir);
      platform::fault::ExitAtOperation(k, kCrashed);
      _exit(Update() ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status);
  }
};

TEST_F(EngineCrash, KilledAtEveryFileOperation) {
  const BuiltTree b = BuildCdn(base + "/in", kNext, cdn);
  PointAt(b);
  Reset(kInstalled);
  platform::fault::CountOperations("*", dir);
  ASSERT_TRUE(Update());
  const uint64_t total = platform::fault::CountedOperations();
  platform::fault::Clear();
  ASSERT_GT(total, 20u);
  int undone = 0, finished = 0;
  for (uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE(::testing::Message() << "killed at operation " << k << " of " << total);
    Reset(kInstalled);
    const int code = UpdateInChild(k);
    ASSERT_TRUE(code == kCrashed || code == 0) << code;
    if (k % 3 != 0) {
      // The next start's sweep settles the interrupted run: one build or the other, whole.
      SweepLeftovers(dir, false);
      const Tree got = Snapshot(dir);
      EXPECT_TRUE(got == kInstalled || got == kNext) << Describe(got);
      (got == kInstalled ? undone : finished)++;
    }
    // The next run (which settles the interrupted one first when nothing swept) reaches the
    // next build.
    EXPECT_TRUE(Update());
    ExpectFolder(kNext);
  }
  EXPECT_GT(undone, 0);
  EXPECT_GT(finished, 0);
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate::testing
