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

  // The folder holds exactly the tree (no temp files, marker or journal left).
  void ExpectFolder(const Tree& expected) {
    const Tree now = Snapshot(dir);
    EXPECT_EQ(now, expected) << "now:\n" << Describe(now) << "expected:\n" << Describe(expected);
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
