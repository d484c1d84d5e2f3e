// An update killed at every file operation in the install folder: a child process runs the
// engine and ends with _exit at its k-th operation, for every k. The next start (its sweep, or
// the next engine's run) must find the installed build or the next one, each whole, and the
// next run reaches the next build.
#include <gtest/gtest.h>

#include "content/engine/engine_test_util.h"

namespace quarn_ContainerlessUpdate::testing {
namespace {

class EngineCrash : public EngineTest {};

TEST_F(EngineCrash, KilledAtEveryFileOperation) {
  const BuiltTree b = BuildCdn(base + "/in", kNext, cdn);
  PointAt(b);
  KillAtEveryOperation(Params(), kInstalled, kNext);
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate::testing
