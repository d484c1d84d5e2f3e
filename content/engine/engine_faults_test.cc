// The update engine's faults on the live road: each row updates an installed build to the next
// one with one fault injected and checks what the reporter was told, how the run ended, and
// that the install folder is whole: the next build after a success, exactly the old one after
// a failure (the setup core's parameters: rollback on failure).
#include <errno.h>
#include <gtest/gtest.h>

#include "content/core/test_log_capture.h"
#include "content/engine/engine_test_util.h"
#include "content/io/private_mount_test_util.h"
#include "platform/fault/fault_injection.h"

namespace quarn_ContainerlessUpdate::testing {
namespace {

class EngineFaults : public EngineTest {
 public:
  // The table's rows set faults up through these.
  using EngineTest::info;
  using EngineTest::setupFetcher;
  using UpdateFolderTest::P;

  // The next build over the installed one in the install folder.
  BuiltTree Prepare(const std::string& options = "") {
    Reset(kInstalled);
    return BuildCdn(base + "/in", kNext, cdn, options);
  }
  std::string ObjectPath(const std::string& kind, const std::string& hex, const std::string& suffix = "") const {
    return "/tpr/corvale/" + kind + "/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex + suffix;
  }
  // The outcome of one update run: whether the engine was made and the run succeeded.
  struct Outcome {
    bool created = false;
    bool succeeded = false;
  };
  // The engine stays until the next update (its fetcher keeps the request log).
  Outcome Update(const quarn::ContainerlessUpdateParams& p, int servers = 1) {
    Outcome o;
    engine.reset();
    engine = MakeEngine(p, servers);
    o.created = engine != nullptr;
    if (engine) o.succeeded = Run(*engine);
    return o;
  }
  Outcome Update(int servers = 1) { return Update(Params(), servers); }
  void TearDown() override {
    engine.reset();
    EngineTest::TearDown();
  }
  void ExpectNextBuild() { ExpectFolder(kNext); }
  void ExpectInstalled() { ExpectFolder(kInstalled); }

  std::unique_ptr<quarn::IContainerLessClientUpdate> engine;
};

// Faults that end the run (or the creation) with an error, and the folder as it was.
struct FailureRow {
  const char* name;
  const char* buildOptions;
  // Injects the fault; returns the expected error's text after its code.
  std::function<std::string(EngineFaults&, const BuiltTree&, quarn::ContainerlessUpdateParams&)> inject;
  bool created;  // whether Create succeeds
  int code;      // the OnError code
};

void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

class EngineFailure : public EngineFaults, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(EngineFailure, IsReportedAndLeavesTheInstalledBuild) {
  const FailureRow& row = GetParam();
  const BuiltTree b = Prepare(row.buildOptions);
  PointAt(b);
  auto p = Params();
  const std::string text = row.inject(*this, b, p);
  quarn::testing::LogCapture log("ContainerlessUpdate");
  const Outcome o = Update(p);
  EXPECT_EQ(o.created, row.created);
  EXPECT_FALSE(o.succeeded);
  EXPECT_EQ(reporter.Errors(), std::vector<std::string>{std::to_string(row.code) + " " + text});
  if (row.created) {
    EXPECT_TRUE(log.Contains("Update failed. - ")) << "no failure logged";
  }
  platform::fault::Clear();
  ExpectInstalled();
}

using Params = quarn::ContainerlessUpdateParams;

const FailureRow kFailureRows[] = {
    {"BuildConfigMissing", "",
     [](EngineFaults& t, const BuiltTree& b, Params&) {
       t.setupFetcher = [&t, b](TreeContentFetcher& f) {
         f.AddFault(t.ObjectPath("config", b.buildConfig.ToHex()), {});
       };
       return "Failed to fetch Build config - " + b.buildConfig.ToHex();
     },
     false, quarn::clupdater::BuildConfigError},
    {"BuildConfigCorrupt", "",
     [](EngineFaults& t, const BuiltTree& b, Params&) {
       t.setupFetcher = [&t, b](TreeContentFetcher& f) {
         f.AddFault(t.ObjectPath("config", b.buildConfig.ToHex()), {TreeContentFetcher::FaultKind::kCorrupt});
       };
       return "Failed to fetch Build config - " + b.buildConfig.ToHex();
     },
     false, quarn::clupdater::KeyError},
    {"NoBuildConfigKey", "",
     [](EngineFaults& t, const BuiltTree&, Params&) {
       t.info.entries().front().BuildKey = quarn::Key();
       return std::string("no build configuration key specified");
     },
     false, quarn::clupdater::BuildConfigError},
    {"KeyringTextBroken", "",
     [](EngineFaults&, const BuiltTree&, Params& p) {
       p.keyringText = "key-0011 = not hex at all";
       return std::string("Failed to initialize with the keyring buffer");
     },
     false, quarn::clupdater::KeyringError},
    {"PangolinKeyFileMissing", "",
     [](EngineFaults& t, const BuiltTree&, Params&) {
       t.info.entries().front().Pangolin = "nokey";
       return std::string("Failed to initialize with the pangolin key - nokey");
     },
     false, quarn::clupdater::KeyError},
    {"NoCdnConfigKey", "",
     [](EngineFaults& t, const BuiltTree&, Params&) {
       t.info.entries().front().CDNKey = quarn::Key();
       return std::string("no CDN configuration key specified");
     },
     true, quarn::clupdater::CdnConfigError},
    {"CdnConfigMissing", "",
     [](EngineFaults& t, const BuiltTree& b, Params&) {
       t.setupFetcher = [&t, b](TreeContentFetcher& f) { f.AddFault(t.ObjectPath("config", b.cdnConfig.ToHex()), {}); };
       return "Failed to fetch CDN config - " + b.cdnConfig.ToHex();
     },
     true, quarn::clupdater::CdnConfigError},
    {"ArchiveIndexCorrupt", "",
     [](EngineFaults& t, const BuiltTree& b, Params&) {
       t.setupFetcher = [&t, b](TreeContentFetcher& f) {
         f.AddFault(t.ObjectPath("data", b.files[0].archive, ".index"), {TreeContentFetcher::FaultKind::kCorrupt});
       };
       return std::string("Failed to make the CDN Archives group - E_DATA_ERROR");
     },
     true, quarn::clupdater::ArchiveGroupError},
    {"EncodingTableMissing", "",
     [](EngineFaults& t, const BuiltTree& b, Params&) {
       const std::string ekey = b.Word("encoding", 1);
       t.setupFetcher = [&t, ekey](TreeContentFetcher& f) { f.AddFault(t.ObjectPath("data", ekey), {}); };
       return "Failed to fetch Encoding table - " + ekey;
     },
     true, quarn::clupdater::EncodingTableError},
    {"InstallManifestCorrupt", "",
     [](EngineFaults& t, const BuiltTree& b, Params&) {
       const std::string ekey = b.Word("install", 1);
       t.setupFetcher = [&t, ekey](TreeContentFetcher& f) {
         f.AddFault(t.ObjectPath("data", ekey), {TreeContentFetcher::FaultKind::kCorrupt});
       };
       return "Failed to fetch Install manifest - " + b.Word("install", 0);
     },
     true, quarn::clupdater::InstallManifestError},
    {"FileDataMissing", "",
     [](EngineFaults& t, const BuiltTree& b, Params&) {
       const std::string archive = b.File("sub/new/d.txt")->archive;
       t.setupFetcher = [&t, archive](TreeContentFetcher& f) { f.AddFault(t.ObjectPath("data", archive), {}); };
       return std::string("Failed to install - error: E_NOT_AVAILABLE");
     },
     true, quarn::clupdater::InstallNotAvailable},
    {"FileDataAlwaysCorrupt", "",
     [](EngineFaults& t, const BuiltTree& b, Params&) {
       const std::string archive = b.File("sub/new/d.txt")->archive;
       t.setupFetcher = [&t, archive](TreeContentFetcher& f) {
         f.AddFault(t.ObjectPath("data", archive), {TreeContentFetcher::FaultKind::kCorrupt});
       };
       return std::string("Failed to install - error: E_DATA_ERROR");
     },
     true, quarn::clupdater::InstallFailed},
    {"LooseFileMissing", "--loose 'sub/new/*'",
     [](EngineFaults& t, const BuiltTree& b, Params&) {
       const std::string ekey = b.File("sub/new/d.txt")->ekey;
       t.setupFetcher = [&t, ekey](TreeContentFetcher& f) { f.AddFault(t.ObjectPath("data", ekey), {}); };
       return std::string("Failed to install - error: E_NOT_AVAILABLE");
     },
     true, quarn::clupdater::InstallNotAvailable},
    // A manifest without the platform's tag would install nothing and succeed.
    {"NoFileHasTheTags", "",
     [](EngineFaults& t, const BuiltTree&, Params&) {
       t.info.entries().front().Tags = "Linux";
       return std::string("Failed to install - error: E_NOT_FOUND");
     },
     true, quarn::clupdater::InstallFailed},
    {"EncryptedBlockWithoutItsKey",
     "--frame-for 'sub/new/*=EZ' --crypt-key 0123456789abcdef=00112233445566778899aabbccddeeff",
     [](EngineFaults&, const BuiltTree&, Params&) {
       return std::string("Failed to install - error: E_MISSING_CRYPTKEY");
     },
     true, quarn::clupdater::InstallMissingCryptKey},
    // The commit cannot replace a.txt: everything is undone.
    {"CommitFails", "",
     [](EngineFaults& t, const BuiltTree&, Params&) {
       t.setupFetcher = [&t](TreeContentFetcher&) {
         platform::fault::Inject("exchange", t.P("a.txt"), EACCES);
         platform::fault::Inject("move", t.P("a.txt"), EACCES);
       };
       return std::string("Failed to cleanup, rollback");
     },
     true, quarn::clupdater::CleanupRolledBack},
};

INSTANTIATE_TEST_SUITE_P(Rows, EngineFailure, ::testing::ValuesIn(kFailureRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineFaults, MissingCryptKeyIsNotRetried) {
  const BuiltTree b =
      Prepare("--frame-for 'sub/new/*=EZ' --crypt-key 0123456789abcdef=00112233445566778899aabbccddeeff");
  PointAt(b);
  EXPECT_FALSE(Update().succeeded);
  const BuiltFile* d = b.File("sub/new/d.txt");
  size_t requests = 0;
  for (const auto& r : fetcher->Requests())
    requests += r.path == ObjectPath("data", d->archive) && r.offset == d->offset;
  EXPECT_EQ(requests, 1u);

  // With the keyring the same build installs.
  Reset(kInstalled);
  auto p = Params();
  p.keyringText = "key-0123456789abcdef = 00112233445566778899aabbccddeeff";
  EXPECT_TRUE(Update(p).succeeded);
  ExpectNextBuild();
}

// The network is encrypted with a Pangolin key; the engine loads the key file and decodes.
TEST_F(EngineFaults, PangolinEncryptedNetwork) {
  const BuiltTree b = Prepare("--pangolin-key 000102030405060708090a0b0c0d0e0f");
  pangolinName = "corvale";
  PointAt(b);
  EXPECT_TRUE(Update().succeeded);
  EXPECT_TRUE(reporter.Errors().empty());
  ExpectNextBuild();
}

// A bad copy on one server, a download cut short: the next attempt (the other server) serves.
TEST_F(EngineFaults, FailoverAfterCorruptOrCutDownloads) {
  const BuiltTree b = Prepare();
  PointAt(b);
  const std::string archive = ObjectPath("data", b.File("sub/new/d.txt")->archive);
  const std::string index = ObjectPath("data", b.files[0].archive, ".index");
  setupFetcher = [&](TreeContentFetcher& f) {
    f.AddFault(archive, {TreeContentFetcher::FaultKind::kCorrupt, 0, -1});
    f.AddFault(index, {TreeContentFetcher::FaultKind::kCut, -1, 1});
  };
  EXPECT_TRUE(Update(2).succeeded);
  EXPECT_TRUE(reporter.Errors().empty()) << ::testing::PrintToString(reporter.Errors());

  ExpectNextBuild();
  size_t bad = 0, good = 0;
  for (const auto& r : fetcher->Requests()) {
    if (r.path != archive) continue;
    (r.server == 0 ? bad : good) += 1;
    EXPECT_EQ(r.result, r.server == 0 ? quarn::E_DATA_ERROR : quarn::E_SUCCESS);
  }
  EXPECT_GE(bad, 1u);
  EXPECT_GE(good, 1u);
  EXPECT_EQ(fetcher->RequestsFor(index), 2u);
}

// A file whose path in the install folder passes 259 characters cannot be installed: the
// run fails instead of leaving it out.
TEST_F(EngineFaults, PathTooLongFailsTheRun) {
  Tree next = kNext;
  std::string deep;
  while (dir.size() + 1 + deep.size() < 250) deep += "deep-folder/";
  next[deep.substr(0, deep.size() - 1)] = "d";
  for (size_t at = 0; (at = deep.find('/', at + 1)) != std::string::npos;) next[deep.substr(0, at)] = "d";
  next[deep + "file-name.txt"] = "f:far down";
  Reset(kInstalled);
  const BuiltTree b = BuildCdn(base + "/in", next, cdn);
  PointAt(b);
  EXPECT_FALSE(Update().succeeded);
  EXPECT_EQ(reporter.Errors(), std::vector<std::string>{"10 Failed to install - error: E_INVALID_PATH"});
  ExpectInstalled();
}

// Without the rollback (the parameter's default) a failed installation commits what it had
// prepared, and the run still counts as failed.
TEST_F(EngineFaults, WithoutRollbackAFailedRunCommitsButFails) {
  const BuiltTree b = Prepare();
  PointAt(b);
  const std::string archive = ObjectPath("data", b.File("sub/new/d.txt")->archive);
  setupFetcher = [&](TreeContentFetcher& f) { f.AddFault(archive, {}); };
  auto p = Params();
  p.RollbackOnFailure = 0;
  EXPECT_FALSE(Update(p).succeeded);
  EXPECT_EQ(reporter.Errors(), std::vector<std::string>{"9 Failed to install - error: E_NOT_AVAILABLE"});
  // Every target is whole: the old or the new content, nothing half-written, no temp files.
  const Tree now = Snapshot(dir);
  for (const auto& [rel, what] : now) {
    const bool old = kInstalled.count(rel) && kInstalled.at(rel) == what;
    const bool next = kNext.count(rel) && kNext.at(rel) == what;
    EXPECT_TRUE(old || next) << rel << " = " << what;
  }
}

// The install folder's volume fills up while a file is written: the run reports the full disk
// at once (one request for the file, not six), and the rollback gives the folder back.
TEST_F(EngineFaults, InsideDiskFullIsReportedAtOnce) {
  if (!quarn::testing::InsidePrivateMounts()) GTEST_SKIP() << "run by EngineFaultsRunner.DiskFull";
  ASSERT_EQ(quarn::testing::MountSmallVolume(dir, "512k"), "");
  MakeTree(dir, kInstalled);
  Tree next = kNext;
  std::string big(2 << 20, '\0');
  uint32_t x = 7;
  for (auto& ch : big) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  next["sub/big.bin"] = "f:" + big;
  const BuiltTree b = BuildCdn(base + "/in", next, cdn);
  PointAt(b);
  EXPECT_FALSE(Update().succeeded);
  EXPECT_EQ(reporter.Errors(), std::vector<std::string>{"16 Failed to install - error: E_DISK_FULL"});
  const BuiltFile* f = b.File("sub/big.bin");
  ASSERT_TRUE(f);
  size_t requests = 0;
  for (const auto& r : fetcher->Requests())
    requests += r.path.find(f->archive) != std::string::npos && r.offset == f->offset;
  EXPECT_EQ(requests, 1u);
  ExpectInstalled();
  engine.reset();
  umount2(dir.c_str(), MNT_DETACH);
}

TEST(EngineFaultsRunner, DiskFull) { quarn::testing::RunInsidePrivateMounts("EngineFaults.Inside*", 1); }

}  // namespace
}  // namespace quarn_ContainerlessUpdate::testing
