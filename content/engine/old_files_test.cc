// The pass over the old build: obsolete files found by name over work lists of any length (the
// name sort keeps no 16-bit positions), recorded for removal and removed only at the commit;
// names compare as the install folder's file system compares them.
#include "content/engine/old_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "content/engine/containerless_work.h"
#include "content/formats/install_manifest.h"
#include "content/update/post_work_array.h"
#include "content/update/update_test_util.h"
#include "testing/content-fixtures/fixtures.h"

namespace quarn_ContainerlessUpdate::testing {
namespace {

// A manifest of these names, each tagged Windows, each file's content its name.
std::unique_ptr<quarn::InstallManifest> Manifest(const std::vector<std::string>& names) {
  fixtures::InstallManifestFile m;
  m.tags = {{"Windows", 1, {}}};
  for (uint32_t i = 0; i < names.size(); ++i) {
    const fixtures::Bytes content(names[i].begin(), names[i].end());
    m.files.push_back({names[i], fixtures::Md5(content), static_cast<uint32_t>(content.size())});
    m.tags[0].entries.push_back(i);
  }
  const fixtures::Bytes bytes = m.Serialize();
  auto manifest = std::make_unique<quarn::InstallManifest>();
  EXPECT_GT(manifest->ParseBinary(bytes.data(), bytes.size()), 0u);
  return manifest;
}

class OldFiles : public UpdateFolderTest {
 protected:
  // The new build's work list over the folder (no local checks), and the pass over the old one.
  quarn::Result Prepare(PostWorkArray& postWork, quarn::ContainerlessWork& work, const quarn::InstallManifest& next,
                        const quarn::InstallManifest& old, bool caseSensitive) {
    EXPECT_TRUE(work.Plan(dir, next, "Windows", false));
    OldFilesContext c;
    c.sourceDirectory = dir;
    c.tagQuery = "Windows";
    c.caseSensitive = caseSensitive;
    c.postWork = &postWork;
    return PrepareOldFiles(work, old, c);
  }
};

TEST_F(OldFiles, FortyThousandEntriesTheObsoleteOnesGoAtTheCommit) {
  constexpr int kCount = 40000;
  char name[32];
  std::vector<std::string> oldNames, nextNames;
  // The old build lists its files in reverse name order; the next one drops every 40th (many
  // of them past position 32,768 either way) and adds 500.
  for (int i = kCount - 1; i >= 0; --i) {
    std::snprintf(name, sizeof name, "d%03d/f%05d.txt", i / 400, i);
    oldNames.push_back(name);
    if (i % 40 != 7) nextNames.push_back(name);
  }
  for (int i = 0; i < 500; ++i) {
    std::snprintf(name, sizeof name, "new/n%03d.txt", i);
    nextNames.push_back(name);
  }
  for (int i = 0; i < kCount / 400; ++i) {
    std::snprintf(name, sizeof name, "d%03d", i);
    ASSERT_EQ(mkdir(P(name).c_str(), 0777), 0);
  }
  for (const std::string& n : oldNames) WriteFile(P(n), n);
  const auto old = Manifest(oldNames);
  const auto next = Manifest(nextNames);

  PostWorkArray postWork(dir, dir, true, false, nullptr);
  quarn::ContainerlessWork work(false, false, false, false);
  ASSERT_EQ(Prepare(postWork, work, *next, *old, true), quarn::E_SUCCESS);
  // The work list keeps the manifest's order; the removals are recorded, not made.
  ASSERT_EQ(work.entries().size(), nextNames.size());
  for (size_t i = 0; i < nextNames.size(); ++i) ASSERT_EQ(work.entries()[i]->Install, nextNames[i]) << i;
  EXPECT_EQ(work.totals().bytesFreed, 1000u * std::string("d000/f00000.txt").size());
  EXPECT_TRUE(Exists(P("d099/f39607.txt")));

  ASSERT_EQ(RunPostWork(postWork, true), quarn::E_SUCCESS);
  for (int i = 0; i < kCount; ++i) {
    std::snprintf(name, sizeof name, "d%03d/f%05d.txt", i / 400, i);
    ASSERT_EQ(Exists(P(name)), i % 40 != 7) << name;
  }
}

// A name the next build writes in other letters is the same file where the file system
// ignores case, and obsolete where it does not; names listed twice count once.
TEST_F(OldFiles, NamesCompareAsTheFileSystemDoes) {
  for (const bool caseSensitive : {true, false}) {
    SCOPED_TRACE(caseSensitive ? "case-sensitive" : "case-insensitive");
    Reset({{"Readme.txt", "f:Readme.txt"}, {"a.bin", "f:a.bin"}});
    const auto old = Manifest({"a.bin", "Readme.txt", "a.bin"});
    const auto next = Manifest({"README.txt", "a.bin"});
    PostWorkArray postWork(dir, dir, true, false, nullptr);
    quarn::ContainerlessWork work(false, false, false, false);
    ASSERT_EQ(Prepare(postWork, work, *next, *old, caseSensitive), quarn::E_SUCCESS);
    EXPECT_EQ(work.totals().bytesFreed, caseSensitive ? 10u : 0u);
    ASSERT_EQ(RunPostWork(postWork, true), quarn::E_SUCCESS);
    EXPECT_EQ(Exists(P("Readme.txt")), !caseSensitive);
    EXPECT_TRUE(Exists(P("a.bin")));
  }
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate::testing
