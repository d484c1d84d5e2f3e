// The update engine end to end over builder-made content trees: the reporter's sequence of a
// fresh install and of an update, what a second run fetches, the check, and the lifecycle.
#include <gtest/gtest.h>

#include <atomic>

#include "content/core/test_log_capture.h"
#include "content/engine/engine_test_util.h"

namespace quarn_ContainerlessUpdate::testing {
namespace {

using quarn::IContainerLessClientUpdate;

// An entry's value starts with "f:" for a file, the rest being its content, or is "d" for a
// directory. sub/b.bin uses the same seed and length in both trees, so its content is identical in
// both builds.
const Tree kBuild1 = {
    {"a.txt", "f:the first file"},
    {"c.txt", "f:a loose object"},
    {"sub", "d"},
    {"sub/b.bin", "f:" + Random(1, 100000)},
};
// a.txt changes, c.txt goes, d.txt comes, sub/b.bin stays.
const Tree kBuild2 = {
    {"a.txt", "f:the first file, second edition"},
    {"d.txt", "f:new in the second build"},
    {"sub", "d"},
    {"sub/b.bin", "f:" + Random(1, 100000)},
};

class Engine : public EngineTest {
 protected:
  // Successive builds go into the same content tree, each from its own input directory. The
  // default option makes c.txt a loose object; a build without c.txt passes an empty string
  // instead.
  BuiltTree Build(const Tree& files, const std::string& input, const std::string& options = "--loose c.txt") {
    return BuildCdn(base + "/" + input, files, cdn, options);
  }
  // The steps of a whole run after creation (downloads left out).
  static std::vector<std::string> RunSteps(const BuiltTree& b, uint64_t present,
                                           const std::vector<std::string>& fetched) {
    // The total covers every file of the build, while the fetch and write sums cover only the
    // files named in fetched: encoded sizes for what is downloaded, content sizes for what is
    // written.
    uint64_t total = 0, toFetch = 0, toWrite = 0;
    for (const auto& f : b.files) {
      total += f.esize;
      if (std::find(fetched.begin(), fetched.end(), f.path) != fetched.end()) {
        toFetch += f.esize;
        toWrite += f.csize;
      }
    }
    std::vector<std::string> s = {"(1,-,0,0,0,0,0)", "(1,-,0,0,0,0,0)", "(2,-,0,0,0,0,0)", "(7,-,0,0,0,0,0)"};
    // One call per archive with an empty name, counting from 1 up to the number of archives.
    for (size_t i = 1; i <= b.archives; ++i) {
      s.push_back("(7,\"\"," + std::to_string(i) + "," + std::to_string(b.archives) + ",0,0,0)");
    }
    s.insert(s.end(), {"(4,-,0,0,0,0,0)", "(5,-,0,0,0,0,0)", "(9,-,0,0,0,0,0)"});
    s.push_back("(10,-," + std::to_string(present) + "," + std::to_string(total) + "," + std::to_string(toFetch) + "," +
                std::to_string(toWrite) + "," + std::to_string(b.files.size()) + ")");
    // Progress starts at the bytes already present, so it reaches the total after the last fetched
    // file, while the downloaded bytes start at zero. With 100 bytes present and files of 10 and
    // 20 to fetch, the pairs are 110 and 10, then 130 and 30.
    uint64_t done = present, downloaded = 0;
    int count = 0;
    for (const auto& f : b.files) {
      // The order follows the build's file list, not the order of names in fetched; skipped files
      // do not advance the count.
      if (std::find(fetched.begin(), fetched.end(), f.path) == fetched.end()) continue;
      done += f.esize;
      downloaded += f.esize;
      s.push_back("(10,\"" + f.path + "\"," + std::to_string(done) + "," + std::to_string(total) + "," +
                  std::to_string(downloaded) + ",0," + std::to_string(++count) + ")");
    }
    s.push_back("(12,-,0,0,0,0,0)");
    s.push_back("(12,-,1,0,0,0,0)");
    return s;
  }
};

TEST_F(Engine, FreshInstallReportsEveryStepAndInstallsTheBuild) {
  const BuiltTree b = Build(kBuild1, "in1");
  ASSERT_EQ(b.files.size(), 3u);
  PointAt(b);
  quarn::testing::LogCapture log("ContainerlessUpdate");
  auto engine = MakeEngine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(reporter.Steps(), std::vector<std::string>{"(1,-,0,0,0,0,0)"});
  // RunSteps leaves out the announcement made at creation, so it is checked and cleared before the
  // run.
  reporter.Clear();
  EXPECT_TRUE(Run(*engine));
  EXPECT_EQ(reporter.Steps(), RunSteps(b, 0, {"a.txt", "c.txt", "sub/b.bin"}));
  EXPECT_TRUE(reporter.Errors().empty());
  ExpectFolder(kBuild1);

  // Download progress: named by the URL path, a first call with a = 0, count 1, the last one
  // with everything received.
  std::map<std::string, std::vector<RecordingReporter::Call>> downloads;
  // Both ranges of the archive are requested under one URL path, so their calls gather under a
  // single name here.
  for (const auto& c : reporter.Calls()) {
    if (c.IsDownload()) downloads[c.name].push_back(c);
  }
  // Objects lie under two directory levels taken from the key's first four digits: a key starting
  // abcd is found at ab/cd/ followed by the whole key.
  const std::string archive = "/tpr/corvale/data/" + b.files[0].archive.substr(0, 2) + "/" +
                              b.files[0].archive.substr(2, 2) + "/" + b.files[0].archive;
  EXPECT_EQ(downloads.count(archive + ".index"), 1u);
  EXPECT_EQ(downloads.count(archive), 1u);  // the two archived files' ranges
  for (const auto& [name, calls] : downloads) {
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().a, 0u) << name;
    EXPECT_EQ(calls.back().a, calls.back().b) << name;
    for (const auto& c : calls) EXPECT_EQ(c.count, 1) << name;
  }
  EXPECT_TRUE(log.Contains("build " + b.buildConfig.ToHex() + ", cdn " + b.cdnConfig.ToHex()));
  EXPECT_TRUE(log.Contains("path " + dir));
  EXPECT_TRUE(log.Contains("Update Start: old build config(None), old IM(None)"));
}

// The next build over an installed one: unchanged files are not fetched and keep their
// files; a file the new build dropped stays (there is no old build to compare with).
TEST_F(Engine, UpdateFetchesOnlyWhatChanged) {
  const BuiltTree b1 = Build(kBuild1, "in1");
  PointAt(b1);
  {
    // The scope destroys the first engine before the second one is made over the same folder.
    auto engine = MakeEngine();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(Run(*engine));
  }
  struct stat before;
  ASSERT_EQ(stat(P("sub/b.bin").c_str(), &before), 0);
  const BuiltTree b2 = Build(kBuild2, "in2", "");
  PointAt(b2);
  reporter.Clear();
  auto engine = MakeEngine();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(Run(*engine));
  const BuiltFile* same = b2.File("sub/b.bin");
  ASSERT_TRUE(same);
  auto steps = reporter.Steps();
  // The reporter was cleared before this engine was made, so its first step comes from the
  // creation and not from the run.
  steps.erase(steps.begin());  // the creation's announcement
  EXPECT_EQ(steps, RunSteps(b2, same->esize, {"a.txt", "d.txt"}));
  Tree expected = kBuild2;
  expected["c.txt"] = kBuild1.at("c.txt");
  ExpectFolder(expected);
  for (const auto& r : fetcher->Requests()) {
    // A request counts as fetching the file only if both archive and offset match. The index is
    // excluded because its path contains the archive's key too.
    EXPECT_FALSE(r.offset == same->offset && r.path.find(same->archive) != std::string::npos &&
                 r.path.find(".index") == std::string::npos)
        << "unchanged file fetched: " << r.path;
  }
  struct stat after;
  ASSERT_EQ(stat(P("sub/b.bin").c_str(), &after), 0);
  // An equal inode shows the file was not replaced by a new one; an equal modification time, that
  // it was not rewritten in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(Engine, CheckDeletesCorruptFilesAndReportsMissingOnes) {
  const BuiltTree b = Build(kBuild1, "in1");
  PointAt(b);
  auto engine = MakeEngine();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(Run(*engine));
  reporter.Clear();
  EXPECT_TRUE(engine->Check());
  ExpectFolder(kBuild1);

  std::string corrupt = ReadFile(P("a.txt"));
  // Flipping one bit keeps the length, so only a look at the content can find the damage.
  corrupt[0] ^= 1;
  WriteFile(P("a.txt"), corrupt);
  ASSERT_EQ(unlink(P("c.txt").c_str()), 0);
  reporter.Clear();
  quarn::testing::LogCapture log("repair");
  EXPECT_FALSE(engine->Check());
  EXPECT_FALSE(Exists(P("a.txt")));
  // The first two characters of a tree entry are its "f:" prefix, not content.
  EXPECT_TRUE(ReadFile(P("sub/b.bin")) == kBuild1.at("sub/b.bin").substr(2));
  EXPECT_TRUE(log.Contains("Verification failed for: " + P("a.txt")));
  EXPECT_TRUE(log.Contains("File is missing: " + P("c.txt")));
  uint64_t total = 0;
  for (const auto& f : b.files) total += f.esize;
  const auto steps = reporter.Steps();
  // Guards the index 6 below, where the plan's call is expected.
  ASSERT_GE(steps.size(), 7u);
  EXPECT_EQ(steps[6], "(10,-,0," + std::to_string(total) + ",0,0,0)");
  // The corrupt and the missing file count towards progress as well: the last call reaches the
  // full total and a count of 3, with nothing downloaded.
  EXPECT_EQ(steps.back(), "(10,\"sub/b.bin\"," + std::to_string(total) + "," + std::to_string(total) + ",0,0,3)");

  // The next update puts both back.
  EXPECT_TRUE(Run(*engine));
  ExpectFolder(kBuild1);
}

TEST_F(Engine, LifecycleStartTwiceCancelTwiceNoReporter) {
  const BuiltTree b = Build(kBuild1, "in1");
  PointAt(b);
  auto p = Params();
  p.reporter = nullptr;
  {
    auto engine = MakeEngine(p);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(Run(*engine));
    ExpectFolder(kBuild1);
    bool succeeded = false;
    EXPECT_FALSE(engine->IsRunning(&succeeded));
    EXPECT_TRUE(succeeded);
  }
  // Start during a run starts nothing more; a second Cancel does nothing.
  Reset({});
  auto engine = MakeEngine();
  ASSERT_TRUE(engine);
  std::atomic<int> starts{0};
  // The hook calls Start from within the run. Start still returns true, and a count of one shows
  // that the install step was not announced again.
  reporter.SetHook([&](const RecordingReporter::Call& c) {
    if (c.code == PROGRESS_INSTALL) {
      ++starts;
      EXPECT_TRUE(engine->Start());
    }
    return true;
  });
  EXPECT_TRUE(Run(*engine));
  EXPECT_EQ(starts.load(), 1);
  quarn::testing::LogCapture log("ContainerlessUpdate");
  engine->Cancel();
  engine->Stop();
  size_t cancels = 0;
  // Each matching line adds one, so Cancel followed by Stop must leave exactly one cancel message
  // in the log.
  for (const auto& l : log.Lines()) cancels += l.find("Cancel updating...") != std::string::npos;
  EXPECT_EQ(cancels, 1u);
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate::testing
