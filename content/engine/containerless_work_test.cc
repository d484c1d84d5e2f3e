#include "content/engine/containerless_work.h"

#include <gtest/gtest.h>

#include "content/formats/install_manifest.h"
#include "content/repair/file_hash.h"
#include "content/update/update_test_util.h"
#include "testing/content-fixtures/fixtures.h"

namespace quarn {
namespace {

using quarn_ContainerlessUpdate::testing::UpdateFolderTest;

struct File {
  std::string path;
  std::string content;
  uint64_t esize;
  bool windows = true;
};

class WorkPlan : public UpdateFolderTest {
 protected:
  void SetUp() override {
    UpdateFolderTest::SetUp();
    quarn_ContainerlessUpdate::ClearFileHashCache();
  }
  // A manifest of the files (tag Windows on those that have it, OSX on the others), with the
  // encoded sizes set as the update engine sets them.
  void MakeManifest(const std::vector<File>& files) {
    fixtures::InstallManifestFile m;
    m.tags = {{"OSX", 1, {}}, {"Windows", 1, {}}};
    for (uint32_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      m.files.push_back({f.path, fixtures::Md5(fixtures::Bytes(f.content.begin(), f.content.end())),
                         static_cast<uint32_t>(f.content.size())});
      m.tags[f.windows ? 1 : 0].entries.push_back(i);
    }
    const fixtures::Bytes bytes = m.Serialize();
    ASSERT_GT(manifest.ParseBinary(bytes.data(), bytes.size()), 0u);
    for (uint32_t i = 0; i < files.size(); ++i) manifest.entries()[i].ESize = files[i].esize;
  }

  InstallManifest manifest;
};

struct PlanCase {
  const char* name;
  quarn_ContainerlessUpdate::testing::Tree installed;
  bool earlyCleanup = false;
  bool trustUnchanged = false;
  // Expected totals: present, total, to fetch, to write (or extra space).
  uint64_t present, total, toFetch, toWrite;
};

TEST_F(WorkPlan, TotalsAndDiskModel) {
  const std::vector<File> files = {
      {"a.bin", "0123456789", 100},  // 10 bytes
      {"b.bin", "abcdef", 60},       // 6 bytes
      {"mac.bin", "osx only", 80, false},
  };
  const PlanCase cases[] = {
      {"all current", {{"a.bin", "f:0123456789"}, {"b.bin", "f:abcdef"}}, false, false, 160, 160, 0, 0},
      {"one missing", {{"b.bin", "f:abcdef"}}, false, false, 60, 160, 100, 10},
      {"one stale of the same size", {{"a.bin", "f:0123456789"}, {"b.bin", "f:ABCDEF"}}, false, false, 100, 160, 60, 6},
      {"none there", {}, false, false, 0, 160, 160, 16},
      // Early cleanup: a.bin comes in (10 needed), b.bin replaces 6 bytes with 6 (6 more
      // needed first, given back after); the floor of 1 MiB of free running space.
      {"early cleanup", {{"b.bin", "f:ABCDEF"}}, true, false, 0, 160, 160, 16 + 1048576 - 6},
      // Unchanged since the old build and of the right size: present without hashing; no
      // fetch bytes are estimated.
      {"trust unchanged", {{"a.bin", "f:XXXXXXXXXX"}}, false, true, 100, 160, 0, 6},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(c.installed);
    quarn_ContainerlessUpdate::ClearFileHashCache();
    MakeManifest(files);
    ContainerlessWork work(c.earlyCleanup, true, false, c.trustUnchanged);
    if (c.trustUnchanged) work.LoadOldEntries(manifest);
    ASSERT_TRUE(work.Plan(dir, manifest, "Windows", false));
    work.FinishPlan();
    ASSERT_EQ(work.entries().size(), 2u);
    EXPECT_EQ(work.entries()[0]->Install, "a.bin");
    EXPECT_EQ(work.totals().bytesPresent, c.present);
    EXPECT_EQ(work.totals().bytesTotal, c.total);
    EXPECT_EQ(work.totals().bytesToFetch, c.toFetch);
    EXPECT_EQ(work.totals().bytesToWrite, c.toWrite);
  }
}

// Without local checks (the verification's plan) every selected entry is listed and nothing
// is looked at; the word "Volatile" can be taken out of the query.
TEST_F(WorkPlan, SelectionWithoutLocalChecks) {
  MakeManifest({{"a.bin", "a", 1}, {"mac.bin", "m", 2, false}});
  ContainerlessWork work(false, false, false, false);
  ASSERT_TRUE(work.Plan(dir, manifest, "OSX", false));
  ASSERT_EQ(work.entries().size(), 1u);
  EXPECT_EQ(work.entries()[0]->Install, "mac.bin");
  EXPECT_EQ(work.totals().bytesTotal, 2u);
  EXPECT_EQ(work.totals().bytesPresent, 0u);

  ContainerlessWork stripped(false, false, false, false);
  ASSERT_TRUE(stripped.Plan(dir, manifest, "Windows Volatile", true));
  EXPECT_EQ(stripped.entries().size(), 1u);

  // A query that does not parse selects nothing.
  ContainerlessWork none(false, true, false, false);
  EXPECT_TRUE(none.Plan(dir, manifest, "Linux", false));
  EXPECT_TRUE(none.entries().empty());
}

TEST_F(WorkPlan, AnEntryWhosePathCannotBeMadeFailsThePlan) {
  MakeManifest({{"a.bin", "a", 1}, {std::string(300, 'x'), "long", 2}});
  ContainerlessWork work(false, true, false, false);
  EXPECT_FALSE(work.Plan(dir, manifest, "Windows", false));
  EXPECT_EQ(work.entries().size(), 1u);
}

}  // namespace
}  // namespace quarn
