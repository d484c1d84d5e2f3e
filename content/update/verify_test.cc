/*
 * Runs VerifyInstalledFiles on a small folder and compares the files left, the progress lines and
 * the log with the expected ones. SetUp plans three entries and writes a tree in which one
 * matches, one differs and one is absent. Both tests start from that state and differ in whether
 * the reporter lets the pass finish.
 */
#include "content/update/verify.h"

#include <gtest/gtest.h>

#include "content/core/test_log_capture.h"
#include "content/formats/install_manifest.h"
#include "content/repair/repair_test_util.h"
#include "content/update/update_test_util.h"

namespace quarn_ContainerlessUpdate {
namespace {

using testing::Snapshot;
using testing::Tree;

using testing::Entry;

class VerifyTest : public testing::UpdateFolderTest {
 protected:
  void SetUp() override {
    UpdateFolderTest::SetUp();
    entries = {Entry("good.bin", "good", 10), Entry("sub/bad.bin", "right", 20), Entry("missing.bin", "gone", 30)};
    // These pointers lead into entries, which must not grow or be reassigned after this loop.
    for (const auto& e : entries) pointers.push_back(&e);
    // The texts right and wrong are both five bytes long, so only the content gives sub/bad.bin
    // away.
    testing::MakeTree(dir, {{"good.bin", "f:good"},
                            {"sub/bad.bin", "f:wrong"},
                            {"other.bin", "f:not planned"},
                            {".a.bin.7.999.temp", "f:leftover"}});
  }
  std::vector<quarn::InstallEntry> entries;
  std::vector<const quarn::InstallEntry*> pointers;
};

// Only files whose content differs are deleted; a missing file is only reported; progress
// counts the encoded bytes examined.
TEST_F(VerifyTest, DeletesFilesThatFailAndReportsProgress) {
  testing::Recorder reporter;
  quarn::testing::LogCapture log("repair");
  EXPECT_EQ(VerifyInstalledFiles(dir, pointers, &reporter), quarn::E_FAILURE);
  EXPECT_EQ(Snapshot(dir), (Tree{{"good.bin", "f:good"}, {"sub", "d"}, {"other.bin", "f:not planned"}}));
  // The opening call names no file; then the sizes add up to 10, 10 + 20 = 30 and 30 + 30 = 60,
  // failed and missing entries included.
  EXPECT_EQ(reporter.progress, (std::vector<std::string>{"10 - 0 60 0", "10 good.bin 10 60 1", "10 sub/bad.bin 30 60 2",
                                                         "10 missing.bin 60 60 3"}));
  EXPECT_TRUE(log.Contains("Verification failed for: " + P("sub/bad.bin") + " - ckey: " + entries[1].CKey.ToHex() +
                           " - size: 5"));
  EXPECT_TRUE(log.Contains("File is missing: " + P("missing.bin")));
  // Everything in place: success.
  pointers.pop_back();
  pointers.pop_back();
  EXPECT_EQ(VerifyInstalledFiles(dir, pointers, nullptr), quarn::E_SUCCESS);
}

TEST_F(VerifyTest, ReporterStops) {
  // A stop at call 1 comes before any entry, a stop at call 2 right after good.bin.
  for (int stop : {1, 2}) {
    testing::Recorder reporter;
    reporter.stopAt = stop;
    EXPECT_EQ(VerifyInstalledFiles(dir, pointers, &reporter), quarn::E_CANCEL);
    EXPECT_EQ(reporter.progress.size(), static_cast<size_t>(stop));
  }
  EXPECT_TRUE(testing::Exists(P("sub/bad.bin")));  // stopped before it was examined
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate
