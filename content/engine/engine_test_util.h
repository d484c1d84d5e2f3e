// Test helpers of the update engine: content-network trees made by the builder program of
// testing/content-network from a folder given as a tree, the installation info that points at
// them, a recording reporter, and an engine over the tree fetcher.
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

// One file line of the builder's summary.
struct BuiltFile {
  std::string ckey, ekey;
  uint64_t csize = 0, esize = 0;
  std::string archive;  // "-" for a loose object
  uint64_t offset = 0;
  std::string path;
};

struct BuiltTree {
  std::string summary;
  quarn::Key buildConfig, cdnConfig;
  std::vector<BuiltFile> files;
  size_t archives = 0;  // listed in the CDN configuration

  const BuiltFile* File(const std::string& path) const {
    for (const auto& f : files) {
      if (f.path == path) return &f;
    }
    return nullptr;
  }
  std::string Value(const char* name) const {
    const char* value = nullptr;
    size_t length = 0;
    if (quarn::Config::FindValue(summary.data(), summary.size(), name, &value, &length) != 1) return std::string();
    return std::string(value, length);
  }
  std::string Word(const char* name, size_t index) const {
    std::istringstream in(Value(name));
    std::string w;
    for (size_t i = 0; i <= index && in >> w;) {
      if (i++ == index) return w;
    }
    return std::string();
  }
};

// Runs the builder over the folder tree (written to input first) into cdn; extra options are
// passed as they are. Fails the test when the builder fails.
inline BuiltTree BuildCdn(const std::string& input, const Tree& files, const std::string& cdn,
                          const std::string& options = "") {
  BuiltTree b;
  EXPECT_EQ(std::system(("rm -rf '" + input + "' && mkdir -p '" + input + "'").c_str()), 0);
  MakeTree(input, files);
  const char* bin = std::getenv("CORVALE_BINARY_DIR");
  const std::string program = std::string(bin ? bin : ".") + "/testing/content-network/content-network";
  const std::string out = cdn + ".summary";
  const std::string cmd = "'" + program + "' --out '" + cdn + "' --input '" + input + "' --server http://127.0.0.1:1 " +
                          options + " >'" + out + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  b.summary = ReadFile(out);
  EXPECT_EQ(rc, 0) << b.summary;
  b.buildConfig.FromHex(b.Value("build-config"));
  b.cdnConfig.FromHex(b.Value("cdn-config"));
  std::istringstream lines(b.summary);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("archive = ", 0) == 0) ++b.archives;
    if (line.rfind("file = ", 0) != 0) continue;
    std::istringstream w(line.substr(7));
    BuiltFile f;
    uint64_t header = 0;
    std::string espec, tags;
    w >> f.ckey >> f.ekey >> f.csize >> f.esize >> header >> f.archive >> f.offset >> espec >> tags;
    std::getline(w >> std::ws, f.path);
    b.files.push_back(f);
  }
  return b;
}

// Every progress and error call, in order, from any thread.
class RecordingReporter : public quarn::ContainerlessReporter {
 public:
  struct Call {
    int code = 0;
    bool hasName = false;
    std::string name;
    uint64_t a = 0, b = 0, c = 0, d = 0;
    int count = 0;
    // A download's progress: its name is a URL path.
    bool IsDownload() const { return hasName && !name.empty() && name[0] == '/'; }
    std::string Text() const {
      return "(" + std::to_string(code) + "," + (hasName ? "\"" + name + "\"" : "-") + "," + std::to_string(a) + "," +
             std::to_string(b) + "," + std::to_string(c) + "," + std::to_string(d) + "," + std::to_string(count) + ")";
    }
  };

  void OnError(quarn::clupdater::ErrorCode code, const char* text) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errors.push_back(std::to_string(code) + " " + text);
  }
  bool OnProgress(int code, const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d, int count) override {
    Call call{code, name != nullptr, name ? name : "", a, b, c, d, count};
    std::function<bool(const Call&)> hook;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back(call);
      hook = m_hook;
    }
    return hook ? hook(call) : true;
  }
  void OnUndeletableFile(const char* path) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_undeletable.push_back(path);
  }

  // Answers progress calls from now on (true: go on).
  void SetHook(std::function<bool(const Call&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  // The calls that are not download progress, as text.
  std::vector<std::string> Steps() const {
    std::vector<std::string> out;
    for (const Call& c : Calls()) {
      if (!c.IsDownload()) out.push_back(c.Text());
    }
    return out;
  }
  std::vector<std::string> Errors() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    m_errors.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
  std::vector<std::string> m_errors;
  std::vector<std::string> m_undeletable;
  std::function<bool(const Call&)> m_hook;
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
