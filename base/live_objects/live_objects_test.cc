/*
 * Checks the growth of the pointer set and the exact text of a leak report. The report test routes
 * lines into g_lines through Capture, so it clears that string first and puts the default writer
 * back at the end.
 */
#include "base/live_objects/live_objects.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Halvorn::LiveObjects {
namespace {

std::string g_lines;
void Capture(const char* text) { g_lines += text; }

TEST(LiveObjects, HashSetGrowsAtLoadFactorOne) {
  PointerHashSet set;
  // The elements only lend distinct addresses; the vector is never resized, so these stay valid
  // throughout.
  std::vector<int> objects(100);
  EXPECT_EQ(set.BucketCount(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(set.Add(&objects[i]));
  EXPECT_EQ(set.BucketCount(), 8u);
  EXPECT_TRUE(set.Add(&objects[8]));
  EXPECT_EQ(set.BucketCount(), 16u);
  EXPECT_FALSE(set.Add(&objects[8]));  // not twice
  // The 17th, 33rd and 65th pointers double the buckets to 32, 64 and 128, and 100 pointers then
  // fit.
  for (int i = 9; i < 100; ++i) set.Add(&objects[i]);
  EXPECT_EQ(set.Size(), 100u);
  EXPECT_EQ(set.BucketCount(), 128u);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(set.Contains(&objects[i]));
  for (int i = 0; i < 100; i += 2) EXPECT_TRUE(set.Remove(&objects[i]));
  EXPECT_FALSE(set.Remove(&objects[0]));
  EXPECT_EQ(set.Size(), 50u);
}

TEST(LiveObjects, ReportNamesEachSurvivorOnce) {
  SetLeakWriter(&Capture);
  g_lines.clear();
  PointerHashSet set;
  // The set is empty, so the details function is not called and the result is true.
  EXPECT_TRUE(ReportLeaked(set, "struct Halvorn::File::StreamRecord", [](const void*, char*, size_t) {}));
  EXPECT_EQ(g_lines, "");  // a clean exit reports nothing

  struct Stream {
    const char* path;
  } stream{"/tmp/left/open.txt"};
  set.Add(&stream);
  EXPECT_FALSE(ReportLeaked(set, "struct Halvorn::File::StreamRecord", [](const void* p, char* out, size_t size) {
    std::snprintf(out, size, "\"%s\"", static_cast<const Stream*>(p)->path);
  }));
  char expected[128];
  std::snprintf(expected, sizeof(expected),
                "Leaked struct Halvorn::File::StreamRecord %016llX {\"/tmp/left/open.txt\"}\n",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&stream)));
  EXPECT_EQ(g_lines, expected);
  // Capture would otherwise stay installed for any test that runs later in this process.
  SetLeakWriter(nullptr);
}

}  // namespace
}  // namespace Halvorn::LiveObjects
