// Test helpers of the update engine: the installation info that points at a builder-made
// tree (content/fetch/fetch_test_util.h makes them), and an engine over the tree fetcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "content/engine/containerless_update.h"
#include "content/fetch/fetch_test_util.h"
#include "content/fetch/tree_content_fetcher_test_util.h"
#include "content/formats/config.h"
#include "content/formats/product_tables.h"
#include "content/update/update_test_util.h"
#include "platform/fault/fault_injection.h"

namespace quarn_ContainerlessUpdate::testing {

// An installed build and the next one: a.txt and sub/b.bin change, keep.txt stays, a file in
// new folders comes.
inline const Tree kInstalled = {
    {"a.txt", "f:the installed a"},
    {"keep.txt", "f:the same in both builds"},
    {"sub", "d"},
    {"sub/b.bin", "f:the installed b"},
};
inline const Tree kNext = {
    {"a.txt", "f:the next a"},
    {"keep.txt", "f:the same in both builds"},
    {"sub", "d"},
    {"sub/b.bin", "f:the next b, which is longer"},
    {"sub/new", "d"},
    {"sub/new/d.txt", "f:a new file in a new folder"},
};

// Bytes that do not compress, the same for the same seed.
inline std::string Random(uint32_t seed, size_t n) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& ch : s) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

// An install folder and a content tree per test; engines over the tree fetcher.
class EngineTest : public UpdateFolderTest {
 protected:
  void SetUp() override {
    UpdateFolderTest::SetUp();
    cdn = base + "/cdn";
  }

  // The installation info of one active row for the built tree.
  void PointAt(const BuiltTree& b, const std::string& tags = "Windows") {
    info.entries().clear();
    quarn::InstallInfoEntry row;
    row.Active = true;
    row.BuildKey = b.buildConfig;
    row.CDNKey = b.cdnConfig;
    row.CDNPath = "tpr/corvale";
    row.CDNServers = {"http://127.0.0.1:1"};
    row.Tags = tags;
    row.Pangolin = pangolinName;
    info.AddOrReplace(row);
  }

  quarn::ContainerlessUpdateParams Params() {
    quarn::ContainerlessUpdateParams p;
    p.sourceDirectory = dir;
    p.installDirectory = dir;
    p.installationInfo = &info;
    p.keyDirectory = cdn + "/keys";
    p.keyringText = keyring;
    p.RollbackOnFailure = 1;
    p.reporter = &reporter;
    return p;
  }

  // An engine whose fetcher serves the tree (from servers copies of it: server 0, 1, ...).
  std::unique_ptr<quarn::IContainerLessClientUpdate> MakeEngine(const quarn::ContainerlessUpdateParams& p,
                                                                int servers = 1) {
    fetcher = nullptr;
    return quarn::IContainerLessClientUpdate::Create(p, [this, servers](const ContentFetcherConfig& config) {
      auto f = std::make_unique<TreeContentFetcher>(config, std::vector<std::string>(servers, cdn));
      fetcher = f.get();
      if (setupFetcher) setupFetcher(*f);
      return f;
    });
  }
  std::unique_ptr<quarn::IContainerLessClientUpdate> MakeEngine() { return MakeEngine(Params()); }

  // Starts the run and waits for its end; whether it succeeded.
  static bool Run(quarn::IContainerLessClientUpdate& engine) {
    EXPECT_TRUE(engine.Start());
    bool succeeded = false;
    // The run is short; IsRunning is polled as the setup core polls it.
    while (engine.IsRunning(&succeeded)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return succeeded;
  }

  // One update run to its end with these parameters; whether it succeeded.
  bool Update(const quarn::ContainerlessUpdateParams& p) {
    auto engine = MakeEngine(p);
    return engine && Run(*engine);
  }
  // The same run in a child process that ends with _exit(kCrashed) at its k-th file operation
  // in the install folder; the child's exit status (0 when the run succeeded first).
  static constexpr int kCrashed = 99;
  int UpdateInChild(const quarn::ContainerlessUpdateParams& p, uint64_t k) {
    const pid_t child = fork();
    if (child == 0) {
      InitTempExtension();
      platform::fault::CountOperations("*", dir);
      platform::fault::ExitAtOperation(k, kCrashed);
      _exit(Update(p) ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status);
  }
  // An update from the installed tree to the next one, killed at every file operation it
  // makes in the install folder in turn. After each kill the next start (its sweep, on two
  // kills of three) finds one build or the other, whole, and the next run reaches the next
  // build. Both outcomes must occur.
  void KillAtEveryOperation(const quarn::ContainerlessUpdateParams& p, const Tree& installed, const Tree& next) {
    Reset(installed);
    platform::fault::CountOperations("*", dir);
    ASSERT_TRUE(Update(p));
    const uint64_t total = platform::fault::CountedOperations();
    platform::fault::Clear();
    ExpectFolder(next);
    ASSERT_GT(total, 20u);
    int undone = 0, finished = 0;
    for (uint64_t k = 1; k <= total; ++k) {
      SCOPED_TRACE(::testing::Message() << "killed at operation " << k << " of " << total);
      Reset(installed);
      const int code = UpdateInChild(p, k);
      ASSERT_TRUE(code == kCrashed || code == 0) << code;
      if (k % 3 != 0) {
        SweepLeftovers(dir, false);
        const Tree got = Snapshot(dir);
        EXPECT_TRUE(got == installed || got == next) << Describe(got);
        (got == installed ? undone : finished)++;
      }
      // The next run settles the interrupted one first when nothing swept.
      EXPECT_TRUE(Update(p));
      ExpectFolder(next);
    }
    EXPECT_GT(undone, 0);
    EXPECT_GT(finished, 0);
  }

  // The folder holds exactly the tree (no temp files, marker or journal left).
  void ExpectFolder(const Tree& expected) {
    const Tree now = Snapshot(dir);
    // Compared whole, shown by name and size (contents may be binary).
    EXPECT_TRUE(now == expected) << "now:\n" << Describe(now) << "expected:\n" << Describe(expected);
  }

  std::string cdn;
  quarn::InstallationInfo info;
  std::string keyring;
  std::string pangolinName;
  RecordingReporter reporter;
  TreeContentFetcher* fetcher = nullptr;
  std::function<void(TreeContentFetcher&)> setupFetcher;
};

}  // namespace quarn_ContainerlessUpdate::testing
