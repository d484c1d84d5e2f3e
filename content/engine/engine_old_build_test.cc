// The update from an installed build to the next one given the installed build's
// configuration, over builder-made build pairs: changed files rebuilt from patches (ranges of
// patch archives or loose patches), files the new build dropped removed at the commit,
// volatile files as patch bases, the fallback to whole files within the cap on bytes beyond
// the plan, old-build inputs that cannot be had, the early cleanup's mixed build, and a crash
// at every file operation on this road with either file strategy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "content/core/test_log_capture.h"
#include "content/engine/engine_test_util.h"

namespace quarn_ContainerlessUpdate::testing {
namespace {

// A copy with bytes changed here and there and a run inserted: what a patch makes small.
std::string Edited(std::string s, uint32_t seed) {
  uint32_t x = seed;
  for (int i = 0; i < 20; ++i) {
    x = x * 1103515245u + 12345u;
    s[(x >> 8) % s.size()] ^= 0x5a;
  }
  s.insert(s.size() / 3, "a run of bytes the second build inserted");
  return s;
}

const std::string kBig = Random(1, 300000);
const std::string kMid = Random(2, 60000);

// big.bin and sub/mid.bin change, gone.txt goes, new.txt comes, same.txt stays.
const Tree kOne = {
    {"big.bin", "f:" + kBig},
    {"gone.txt", "f:only in the first build"},
    {"same.txt", "f:the same in both builds"},
    {"sub", "d"},
    {"sub/mid.bin", "f:" + kMid},
};
const Tree kTwo = {
    {"big.bin", "f:" + Edited(kBig, 3)},       {"new.txt", "f:new in the second build"},
    {"same.txt", "f:the same in both builds"}, {"sub", "d"},
    {"sub/mid.bin", "f:" + Edited(kMid, 4)},
};

Tree With(Tree t, const std::string& path, const std::string& what) {
  t[path] = what;
  return t;
}

class OldBuild : public EngineTest {
 protected:
  // Build 1 and build 2 (with its patches from build 1) in the same content tree; the
  // installation row points at build 2.
  void MakePair(const Tree& one, const Tree& two, const std::string& options = "",
                const std::string& tags = "Windows") {
    b1 = BuildCdn(base + "/in1", one, cdn, options);
    b2 = BuildCdn(base + "/in2", two, cdn, options + " --previous '" + base + "/in1'");
    PointAt(b2, tags);
  }
  // A run to its end on a new engine, which is kept (with its fetcher's request log) until the
  // next; whether it succeeded.
  bool Go(const quarn::ContainerlessUpdateParams& p) {
    engine = MakeEngine(p);
    reporter.Clear();
    return engine && Run(*engine);
  }
  quarn::ContainerlessUpdateParams OldParams() {
    auto p = Params();
    p.oldBuildConfigKey = b1.buildConfig;
    return p;
  }
  // The bytes downloaded as the run's last per-file progress reports them.
  uint64_t Downloaded() const {
    uint64_t d = 0;
    for (const auto& c : reporter.Calls()) {
      if (c.code == PROGRESS_FILES && c.hasName && !c.name.empty()) d = c.c;
    }
    return d;
  }
  // The plan's progress call: bytes to fetch.
  uint64_t PlannedFetch() const {
    for (const auto& c : reporter.Calls()) {
      if (c.code == PROGRESS_FILES && !c.hasName) return c.c;
    }
    return 0;
  }
  std::vector<std::string> FileNames() const {
    std::vector<std::string> names;
    for (const auto& c : reporter.Calls()) {
      if (c.code == PROGRESS_FILES && c.hasName && !c.name.empty()) names.push_back(c.name);
    }
    return names;
  }
  uint64_t PatchSize(const std::string& path) const {
    const BuiltPatch* p = b2.Patch(path);
    EXPECT_TRUE(p) << path;
    return p ? p->size : 0;
  }
  uint64_t ESize(const std::string& path) const {
    const BuiltFile* f = b2.File(path);
    EXPECT_TRUE(f) << path;
    return f ? f->esize : 0;
  }
  static quarn::Key K(const std::string& hex) {
    quarn::Key k;
    k.FromHex(hex);
    return k;
  }
  // Whether the run fetched the file of build 2 whole (its range of its data archive, or its
  // loose object).
  bool FetchedWhole(const std::string& path) const {
    const BuiltFile* f = b2.File(path);
    const std::string object =
        f->archive == "-" ? fetcher->UrlPath(kKindData, K(f->ekey)) : fetcher->UrlPath(kKindData, K(f->archive));
    for (const auto& r : fetcher->Requests()) {
      if (r.path == object && (f->archive == "-" || r.offset == f->offset)) return true;
    }
    return false;
  }
  // The URL path of the object that holds the file's patch.
  std::string PatchObject(const std::string& path) const {
    const BuiltPatch* p = b2.Patch(path);
    return p->archive == "-" ? fetcher->UrlPath(kKindPatch, K(p->patchKey))
                             : fetcher->UrlPath(kKindPatch, K(p->archive));
  }

  BuiltTree b1, b2;
  std::unique_ptr<quarn::IContainerLessClientUpdate> engine;
};

TEST_F(OldBuild, ChangedFilesArePatchedAndDroppedFilesRemovedAtTheCommit) {
  MakePair(kOne, kTwo);
  ASSERT_EQ(b2.patches.size(), 2u);
  Reset(kOne);
  quarn::testing::LogCapture log("ContainerlessUpdate");
  EXPECT_TRUE(Go(OldParams()));
  EXPECT_TRUE(reporter.Errors().empty());
  ExpectFolder(kTwo);

  // Only the patches and the new file are fetched, as planned.
  const uint64_t patches = PatchSize("big.bin") + PatchSize("sub/mid.bin");
  EXPECT_LT(patches * 20, ESize("big.bin") + ESize("sub/mid.bin"));
  EXPECT_EQ(PlannedFetch(), patches + ESize("new.txt"));
  EXPECT_EQ(Downloaded(), patches + ESize("new.txt"));
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"big.bin *", "new.txt", "sub/mid.bin *"}));
  EXPECT_FALSE(FetchedWhole("big.bin"));
  EXPECT_FALSE(FetchedWhole("sub/mid.bin"));
  EXPECT_TRUE(FetchedWhole("new.txt"));

  // The old build's inputs come between the CDN's and the new build's: patch archives, the old
  // encoding table and install manifest; the patch manifest after the new build's.
  std::vector<int> announced;
  for (const auto& c : reporter.Calls()) {
    if (!c.hasName && c.code != PROGRESS_FILES) announced.push_back(c.code);
  }
  EXPECT_EQ(announced, (std::vector<int>{1, 1, 2, 7, 8, 4, 5, 4, 5, 6, 9, 12, 12}));
  EXPECT_TRUE(log.Contains("old-build " + b1.buildConfig.ToHex()));
  EXPECT_TRUE(log.Contains("Update Start: old build config(" + b1.buildConfig.ToHex() + "), old IM(loaded)"));
}

// Each optional input of the old-build road that cannot be fetched removes only its own
// shortcut: the run succeeds, fetching whole what it cannot patch and leaving what it cannot
// tell is obsolete.
TEST_F(OldBuild, MissingOldBuildInputsOnlyRemoveTheirShortcut) {
  MakePair(kOne, kTwo);
  struct Case {
    const char* name;
    std::string object;
    bool patched, removed;
  };
  const Case cases[] = {
      {"old build configuration", "config:" + b1.buildConfig.ToHex(), false, false},
      {"old encoding table", "data:" + b1.Word("encoding", 1), false, false},
      {"old install manifest", "data:" + b1.Word("install", 1), true, false},
      {"patch manifest", "patch:" + b2.Word("patch-manifest", 0), false, true},
      {"patch archive index", "patch:" + b2.Word("patch-archive", 0) + ".index", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(kOne);
    reporter.Clear();
    setupFetcher = [&](TreeContentFetcher& f) {
      // "kind:key" and the suffix after the key's 32 digits.
      const size_t colon = c.object.find(':');
      const std::string kind = c.object.substr(0, colon);
      const std::string path =
          f.UrlPath(kind.c_str(), K(c.object.substr(colon + 1, 32)), c.object.substr(colon + 33).c_str());
      f.AddFault(path, {TreeContentFetcher::FaultKind::kMissing, -1, -1});
    };
    EXPECT_TRUE(Go(OldParams()));
    EXPECT_TRUE(reporter.Errors().empty());
    ExpectFolder(c.removed ? kTwo : With(kTwo, "gone.txt", kOne.at("gone.txt")));
    const uint64_t changed =
        c.patched ? PatchSize("big.bin") + PatchSize("sub/mid.bin") : ESize("big.bin") + ESize("sub/mid.bin");
    EXPECT_EQ(Downloaded(), changed + ESize("new.txt"));
  }
}

// A patch that cannot be had or does not make the file's content falls back to the whole
// file; the bytes beyond the plan count against the cap, which is never passed: a fallback
// that would pass it is not fetched at all.
TEST_F(OldBuild, FailedPatchFallsBackToTheWholeFileWithinTheCap) {
  // big.bin's patch is a loose object, sub/mid.bin's lies in the patch archive.
  MakePair(kOne, kTwo, "--loose-patch big.bin");
  ASSERT_EQ(b2.Patch("big.bin")->archive, "-");
  ASSERT_NE(b2.Patch("sub/mid.bin")->archive, "-");
  enum How { kPatchMissing, kPatchCorrupt, kBaseChanged };
  const uint64_t big = ESize("big.bin"), bigPatch = PatchSize("big.bin");
  std::string changedBase = kBig;
  changedBase[1000] ^= 1;
  struct Case {
    const char* name;
    How how;
    int64_t capOverUnplanned;  // the cap less the bytes the fallback adds; none for INT64_MAX
    bool succeeds;
  };
  const Case cases[] = {
      {"patch missing", kPatchMissing, INT64_MAX, true},
      {"patch corrupt on every server", kPatchCorrupt, INT64_MAX, true},
      {"base changed since it was hashed", kBaseChanged, INT64_MAX, true},
      {"base changed, cap just enough", kBaseChanged, 0, true},
      {"base changed, cap one byte short", kBaseChanged, -1, false},
      {"patch missing, cap one byte short", kPatchMissing, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(kOne);
    reporter.Clear();
    // A fallback after a patch that was fetched costs the whole file more than planned; one
    // after a patch that could not be fetched costs the difference.
    const uint64_t unplanned = c.how == kBaseChanged ? big : big - bigPatch;
    auto p = OldParams();
    if (c.capOverUnplanned != INT64_MAX) p.MaxExtraDownloadBytes = unplanned + c.capOverUnplanned;
    setupFetcher = [&](TreeContentFetcher& f) {
      if (c.how == kPatchMissing) f.AddFault(PatchObject("big.bin"), {TreeContentFetcher::FaultKind::kMissing, -1, -1});
      if (c.how == kPatchCorrupt) f.AddFault(PatchObject("big.bin"), {TreeContentFetcher::FaultKind::kCorrupt, -1, -1});
    };
    if (c.how == kBaseChanged) {
      // Once planned (the base's hash is cached), big.bin is changed in place, keeping its
      // size and time: the patch then makes something else than the new content.
      reporter.SetHook([&](const RecordingReporter::Call& call) {
        if (call.code == PROGRESS_FILES && !call.hasName) {
          struct stat st;
          EXPECT_EQ(stat(P("big.bin").c_str(), &st), 0);
          WriteFile(P("big.bin"), changedBase);
          const struct timespec times[2] = {st.st_atim, st.st_mtim};
          EXPECT_EQ(utimensat(AT_FDCWD, P("big.bin").c_str(), times, 0), 0);
        }
        return true;
      });
    }
    quarn::testing::LogCapture log;
    const bool ok = Go(p);
    reporter.SetHook(nullptr);
    EXPECT_EQ(ok, c.succeeds);
    const uint64_t rest = PatchSize("sub/mid.bin") + ESize("new.txt");
    if (c.succeeds) {
      ExpectFolder(kTwo);
      EXPECT_TRUE(reporter.Errors().empty());
      EXPECT_TRUE(FetchedWhole("big.bin"));
      const uint64_t bigBytes = c.how == kBaseChanged ? bigPatch + big : big;
      EXPECT_EQ(Downloaded(), bigBytes + rest);
      const auto names = FileNames();
      ASSERT_FALSE(names.empty());
      EXPECT_EQ(names[0], c.how == kBaseChanged ? "big.bin *" : "big.bin");
    } else {
      // Rolled back: the old build as it was (with the base as the test changed it).
      ExpectFolder(c.how == kBaseChanged ? With(kOne, "big.bin", "f:" + changedBase) : kOne);
      EXPECT_EQ(reporter.Errors(), std::vector<std::string>{"15 Failed to install - error: E_INSUFFICIENT_CAPACITY"});
      EXPECT_FALSE(FetchedWhole("big.bin"));
      EXPECT_TRUE(log.Contains("Too much bytes is downloaded against the expected bytes: " + std::to_string(unplanned) +
                               " > " + std::to_string(unplanned - 1)));
    }
    if (c.how == kBaseChanged) {
      EXPECT_TRUE(log.Contains("does not match its content key"));
    }
    if (c.how != kBaseChanged || c.succeeds) {
      EXPECT_TRUE(log.Contains("Failed to patch file - big.bin"));
    }
  }
}

// A file the old build tagged "Volatile" is never removed although the new build does not list
// it; with "Volatile" in the tags it serves as the base of a patch whose source is its content.
TEST_F(OldBuild, VolatileFileIsKeptAndServesAsPatchBase) {
  const std::string groups =
      "--tag-group Platform:1=Windows,OSX --tag-group Option:0x4001=Volatile --tags 'cache/*=Volatile'";
  const Tree one = {{"data.bin", "f:" + kBig}, {"cache", "d"}, {"cache/v.dat", "f:" + kBig}};
  const Tree two = {{"data.bin", "f:" + Edited(kBig, 7)}};
  MakePair(one, two, groups, "Windows Volatile");
  ASSERT_EQ(b2.patches.size(), 1u);
  // data.bin itself is gone: only the volatile file can be the patch's base.
  Reset({{"cache", "d"}, {"cache/v.dat", "f:" + kBig}});
  EXPECT_TRUE(Go(OldParams()));
  EXPECT_TRUE(reporter.Errors().empty());
  ExpectFolder({{"data.bin", two.at("data.bin")}, {"cache", "d"}, {"cache/v.dat", "f:" + kBig}});
  EXPECT_EQ(Downloaded(), PatchSize("data.bin"));
  EXPECT_FALSE(FetchedWhole("data.bin"));

  // Without "Volatile" in the tags the run does not see the file at all: it stays, and is no
  // base either.
  Reset({{"cache", "d"}, {"cache/v.dat", "f:" + kBig}});
  PointAt(b2, "Windows");
  EXPECT_TRUE(Go(OldParams()));
  ExpectFolder({{"data.bin", two.at("data.bin")}, {"cache", "d"}, {"cache/v.dat", "f:" + kBig}});
  EXPECT_TRUE(FetchedWhole("data.bin"));
}

// With the early cleanup every file is final once placed; a run that fails after some were
// placed leaves a mixed build and says so: a failure, each finished file named.
TEST_F(OldBuild, EarlyCleanupFailureNamesTheFilesAlreadyReplaced) {
  MakePair(kOne, kTwo);
  Reset(kOne);
  auto p = OldParams();
  p.EarlyCleanup = 1;
  setupFetcher = [&](TreeContentFetcher& f) {
    f.AddFault(f.UrlPath(kKindData, K(b2.File("new.txt")->archive)), {TreeContentFetcher::FaultKind::kMissing, -1, -1});
  };
  quarn::testing::LogCapture log("ContainerlessUpdate");
  EXPECT_FALSE(Go(p));
  EXPECT_EQ(reporter.Errors(), std::vector<std::string>{"9 Failed to install - error: E_NOT_AVAILABLE"});
  // big.bin came first and is final; the rest is the old build.
  ExpectFolder(With(kOne, "big.bin", kTwo.at("big.bin")));
  EXPECT_TRUE(log.Contains("holds a mixed build"));
  EXPECT_TRUE(log.Contains("Already finished - " + P("big.bin")));
  EXPECT_FALSE(log.Contains("Already finished - " + P("sub/mid.bin")));
  EXPECT_TRUE(log.Contains("Update failed. - E_FAILURE"));

  // Once the file is there again the next run completes the update.
  setupFetcher = nullptr;
  reporter.Clear();
  EXPECT_TRUE(Go(p));
  ExpectFolder(kTwo);
}

// Killed at every file operation of an update by patches, with either file strategy: after the
// next start's sweep the folder holds one build or the other, whole (with the old files moved
// aside at once, each stays recoverable until the commit: the journal names it), and the next
// run reaches build 2.
TEST_F(OldBuild, KilledAtEveryFileOperationOnThePatchRoad) {
  MakePair(kOne, kTwo);
  for (const uint8_t useTempForNew : {1, 0}) {
    SCOPED_TRACE(useTempForNew ? "temp for new" : "temp for old");
    auto p = OldParams();
    p.UseTempForNew = useTempForNew;
    KillAtEveryOperation(p, kOne, kTwo);
  }
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate::testing
