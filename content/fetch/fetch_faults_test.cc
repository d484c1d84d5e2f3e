// Faults of the network content fetcher: a server killed mid-object, large objects decoded as
// they download and corrupt on one server, encrypted blocks with and without their key,
// replies without a size or with a huge one, decoded output beyond its buffer, a reporter that
// stops the run, a shutdown mid-fetch, the Pangolin key, and the patch manifest of a build
// pair.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "content/core/test_log_capture.h"
#include "content/fetch/network_content_fetcher.h"
#include "content/fetch/network_fetch_test_util.h"
#include "content/io/file_buffer_handler.h"
#include "content/keys/key_ring.h"
#include "content/keys/pangolin_coder.h"
#include "content/keys/pangolin_key.h"
#include "testing/collector/collector.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"

namespace quarn_ContainerlessUpdate::testing {
namespace {

using namespace std::chrono_literals;
using quarn::E_CANCEL;
using quarn::E_DATA_ERROR;
using quarn::E_MISSING_CRYPTKEY;
using quarn::E_NOT_AVAILABLE;
using quarn::E_SUCCESS;

// Runs a real fetcher against local servers and checks three things: the result code, what is left
// in the install folder and, where retries matter, how many requests reached the server. Build
// makes the content tree that nginx serves, Config ties a fetcher to that tree and to the
// fixture's reporter and cancel flag, and FetchLoose takes one file object through download,
// decoding and verification. Tests that interrupt a transfer run the fetch on a second thread and
// wait for the reporter's first content before they act. Reporter and flag are shared by the
// fetchers of a test, so a hook or a cancellation stays in force for later fetches.
class FetchFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip in SetUp keeps the test bodies from running at all, including the one that talks
    // only to the collector.
    if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    tree = dir / "tree";
    std::filesystem::create_directories(dir / "install");
  }
  // BuildCdn empties the input folder before it fills it, so a build that a later one refers to as
  // its previous needs an input name of its own. The output goes to the same tree for each build
  // of a test.
  BuiltTree Build(const std::map<std::string, std::string>& files, const std::string& options,
                  const std::string& input = "input") {
    Tree t;
    for (const auto& [path, bytes] : files) t[path] = "f:" + bytes;
    return BuildCdn(dir / input, t, tree, options);
  }
  // The configuration holds bare pointers to the reporter, the flag and the key service, so these
  // must outlive the fetcher. Without keys the decoder gets a null key service.
  ContentFetcherConfig Config(std::vector<std::string> servers, const BuiltTree& b,
                              quarn::IKeyService* keys = nullptr) {
    ContentFetcherConfig c;
    c.serverUrls = std::move(servers);
    c.cdnPath = b.Value("cdn-path");
    c.reporter = &reporter;
    c.cancelRequested = &cancel;
    c.keyService = keys;
    return c;
  }
  // The encoded key names the object to download, the content key is what the decoded bytes must
  // hash to. With a file target, decoding on and no range, the fetcher writes the raw bytes to the
  // target, decodes them into a temporary file beside it and swaps the two names once everything
  // is verified.
  static quarn::Result FetchLoose(ContentFetcher& f, const BuiltFile& file, const std::string& target) {
    tzl::RefPtr<quarn::FileBufferHandler> handler(new quarn::FileBufferHandler(target, false, false));
    // Run refuses a null size, so one is passed although its start value plays no part: with a
    // decoded file target it only receives the decoded size.
    uint64_t size = 0;
    return f.FetchFromCdn(HexKey(file.ekey), HexKey(file.ckey), handler.get(), nullptr, &size, kKindData, true,
                          PROGRESS_FILE_DATA, nullptr, nullptr);
  }
  // Raises started at the first content of a download.
  void SignalFirstContent(Signal* started) {
    // The reporter calls its hook after releasing its own lock. The hook keeps a bare pointer and
    // runs on whichever thread reports progress, so no download may report once the Signal is
    // gone; the tests join the fetch thread first.
    reporter.SetHook([started](const RecordingReporter::Call& c) {
      if (c.a > 0) started->Raise();
      return true;
    });
  }

  netbench::TempDir dir;
  std::string tree;
  RecordingReporter reporter;
  // Not only an input: the fetcher sets it too when the reporter answers false, and every later
  // fetch with this flag then ends as canceled.
  std::atomic<bool> cancel{false};
};

TEST_F(FetchFaultTest, AServerKilledMidObject) {
  const std::string big = Random(7, 3 << 20);
  const BuiltTree net = Build({{"big.bin", big}}, "--loose '*' --frame flat:N");
  const BuiltFile* f = net.File("big.bin");
  ASSERT_TRUE(f);
  const std::string target = dir / "install/big.bin";
  // At 256 KiB a second the 3 MiB object needs about 12 seconds, so a server stopped at the first
  // content is stopped well inside the transfer.
  const netbench::NginxOptions slowly{.root = tree, .server_config = "limit_rate 256k;"};

  // Alone: the fetch fails once its server is gone, and leaves nothing.
  {
    netbench::Nginx slow(slowly);
    auto fetcher = MakeFetcher(Config({slow.BaseUrl()}, net));
    Signal started;
    SignalFirstContent(&started);
    // Starts as the opposite of the expected result, so the check cannot pass unless the thread
    // has stored the fetch's own answer.
    quarn::Result r = E_SUCCESS;
    std::thread fetch([&] { r = FetchLoose(*fetcher, *f, target); });
    ASSERT_TRUE(started.Wait());
    slow.Stop();
    fetch.join();
    EXPECT_EQ(r, E_NOT_AVAILABLE);
    // Covers both files of a fetch, the raw target and the decoded temporary copy.
    EXPECT_TRUE(FolderNames(dir / "install").empty());
  }
  // With a second server the object comes from it.
  {
    netbench::Nginx slow(slowly);
    netbench::Nginx fast({.root = tree});
    auto fetcher = MakeFetcher(Config({slow.BaseUrl(), fast.BaseUrl()}, net));
    Signal started;
    SignalFirstContent(&started);
    quarn::Result r = E_NOT_AVAILABLE;
    std::thread fetch([&] { r = FetchLoose(*fetcher, *f, target); });
    ASSERT_TRUE(started.Wait());
    slow.Stop();
    fetch.join();
    EXPECT_EQ(r, E_SUCCESS);
    EXPECT_TRUE(netbench::ReadFile(target) == big);
    // The target alone: the temporary name used for decoding must be gone after the swap.
    EXPECT_EQ(FolderNames(dir / "install"), std::vector<std::string>{"big.bin"});
  }
}

// Large file objects are decoded while they download, their decoded bytes written on a thread
// of their own. A bad block ends the attempt early (its download is cancelled), a bad digest
// at its end; either is retried, nothing of it stays, and the good copy of a second server wins.
TEST_F(FetchFaultTest, ALargeObjectDecodedWhileItDownloadsIsCheckedWhole) {
  // Random bytes do not compress, so both objects stay near 9 MiB encoded. That is above the 4 MiB
  // from which the decoded output gets its own thread, and spans several 1 MiB decoding pieces.
  const std::string blocks = Random(21, 9 << 20);
  const std::string flat = Random(22, 9 << 20);
  const BuiltTree net = Build({{"blocks.bin", blocks}, {"flat.bin", flat}},
                              "--loose '*' --frame-for 'blocks.bin=Z:1M' --frame-for 'flat.bin=flat:N'");
  const std::string bad = dir / "bad";
  // Copied before anything is corrupted, so the original tree stays intact for the good server.
  std::filesystem::copy(tree, bad, std::filesystem::copy_options::recursive);
  struct Row {
    const char* path;
    const std::string& content;
    double corruptAt;  // of the encoded size
  };
  for (const Row& row : {Row{"blocks.bin", blocks, 0.4}, Row{"flat.bin", flat, 0.9}}) {
    SCOPED_TRACE(row.path);
    const BuiltFile* f = net.File(row.path);
    ASSERT_TRUE(f);
    // For 9 MiB the damage lies roughly 3.6 MiB into blocks.bin and 8.1 MiB into flat.bin.
    Corrupt(ObjectFile(bad, net, kKindData, f->ekey), static_cast<uint64_t>(f->esize * row.corruptAt));
    const std::string target = dir / ("install/" + std::string(row.path));
    {
      netbench::Nginx broken({.root = bad});
      auto fetcher = MakeFetcher(Config({broken.BaseUrl()}, net));
      // MakeCdnUrl returns the path without a leading slash, while the requests are counted by the
      // path as the server sees it.
      const std::string urlPath = "/" + fetcher->MakeCdnUrl(kKindData, HexKey(f->ekey), nullptr);
      // A data error from one attempt stays the result even if a later attempt fails to download,
      // so this does not depend on how the last attempt ends.
      EXPECT_EQ(FetchLoose(*fetcher, *f, target), E_DATA_ERROR);
      EXPECT_TRUE(FolderNames(dir / "install").empty());
      // Retried, and never more than the attempts (the downloader may refuse to ask a host
      // again for data it has served whole).
      ASSERT_TRUE(broken.WaitForAccessLog(2, 10s));
      EXPECT_GE(Gets(broken, urlPath), 2u);
      EXPECT_LE(Gets(broken, urlPath), 6u);
    }
    netbench::Nginx broken({.root = bad});
    netbench::Nginx good({.root = tree});
    // A new fetcher has a new downloader, which knows nothing of the failures above. Success may
    // take more than two attempts, since the broken host can be asked again before the good one.
    auto fetcher = MakeFetcher(Config({broken.BaseUrl(), good.BaseUrl()}, net));
    ASSERT_EQ(FetchLoose(*fetcher, *f, target), E_SUCCESS);
    EXPECT_TRUE(netbench::ReadFile(target) == row.content);
    EXPECT_EQ(FolderNames(dir / "install"), std::vector<std::string>{row.path});
    // The next row expects an empty install folder after its failed fetch.
    std::filesystem::remove(target);
  }
}

TEST_F(FetchFaultTest, EncryptedBlocksNeedTheirKeyAndAMissingKeyIsNotRetried) {
  const std::string secret = Lines(20000, 9);
  const BuiltTree net = Build({{"secret.bin", secret}, {"plain.txt", "plain"}},
                              "--loose 'secret.bin' --frame-for 'secret.bin=EZ' --crypt-key "
                              "0123456789abcdef=00112233445566778899aabbccddeeff");
  quarn::KeyRing ring;
  ASSERT_TRUE(ring.AddKey(HexKey(net.Word("crypt-key", 0)), HexKey(net.Word("crypt-key", 1))));
  netbench::Nginx nginx({.root = tree});
  const BuiltFile* f = net.File("secret.bin");
  ASSERT_TRUE(f);
  {
    auto fetcher = MakeFetcher(Config({nginx.BaseUrl()}, net, &ring));
    ASSERT_EQ(FetchLoose(*fetcher, *f, dir / "install/secret.bin"), E_SUCCESS);
    EXPECT_TRUE(netbench::ReadFile(dir / "install/secret.bin") == secret);
  }
  // Removed so that the empty folder at the end speaks for the fetch without the key.
  std::filesystem::remove(dir / "install/secret.bin");
  quarn::KeyRing empty;
  auto fetcher = MakeFetcher(Config({nginx.BaseUrl()}, net, &empty));
  const std::string path = "/" + fetcher->MakeCdnUrl(kKindData, HexKey(f->ekey), nullptr);
  ASSERT_TRUE(nginx.WaitForAccessLog(1, 10s));
  // The baseline is the successful fetch's request, which must be in the log before it is counted.
  // From 1 the count may only rise to 2: Run returns at once on a missing key instead of starting
  // another attempt.
  const size_t before = Gets(nginx, path);
  EXPECT_EQ(FetchLoose(*fetcher, *f, dir / "install/secret.bin"), E_MISSING_CRYPTKEY);
  ASSERT_TRUE(nginx.WaitForAccessLog(before + 1, 10s));
  EXPECT_EQ(Gets(nginx, path), before + 1);
  EXPECT_TRUE(FolderNames(dir / "install").empty());
}

TEST_F(FetchFaultTest, RepliesWithoutASizeOrWithAHugeOneAreRefused) {
  collector::Collector server;
  // Any key will do, because both replies are refused before their content could be compared with
  // it.
  const quarn::Key key = HexKey("0123456789abcdef0123456789abcdef");
  ContentFetcherConfig c;
  c.serverUrls = {server.BaseUrl()};
  c.cdnPath = "cdn";
  auto fetcher = MakeFetcher(c);
  const std::string path = "/" + fetcher->MakeCdnUrl(kKindConfig, key, nullptr);
  quarn::testing::LogCapture log("ContainerlessUpdate");
  // The body is complete and well formed, one chunk of 5 bytes and the end mark; only the missing
  // length makes it unacceptable.
  server.SetReply(path, collector::Reply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                              "5\r\nbuild\r\n0\r\n\r\n"));
  quarn::BuildConfig build;
  EXPECT_EQ(fetcher->FetchBuildConfig(&build, key), E_NOT_AVAILABLE);
  EXPECT_TRUE(log.Contains("gives no size"));

  // The header announces 2^40 bytes, 1 TiB, but only ten follow before the connection closes. The
  // log check below tells a refusal by the announced size from a mere short download, which gives
  // the same result code.
  server.SetReply(path, collector::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\nbuild = 1\n",
                                              collector::Reply::Then::kClose));
  EXPECT_EQ(fetcher->FetchBuildConfig(&build, key), E_NOT_AVAILABLE);
  EXPECT_TRUE(log.Contains("exceed the object's bound"));
}

TEST_F(FetchFaultTest, DecodedOutputNeverPassesItsBuffer) {
  // Many files with similar paths: an install manifest that compresses better than 2:1.
  std::map<std::string, std::string> many;
  for (int i = 0; i < 300; ++i) many["Data/enUS/Interface/AddOns/strings_" + std::to_string(i) + ".txt"] = "x";
  const BuiltTree net = Build(many, "--manifest-frame Z");
  netbench::Nginx nginx({.root = tree});
  auto fetcher = MakeFetcher(Config({nginx.BaseUrl()}, net));
  quarn::BuildConfig build;
  ASSERT_EQ(fetcher->FetchBuildConfig(&build, net.buildConfig), E_SUCCESS);
  ASSERT_GT(build.encodingSizes[0], 100u);
  // The encoding table into a buffer smaller than it: a data error, nothing kept.
  MemoryObject bytes;
  // A size other than zero is the capacity of the output buffer, here one byte short of the table.
  // No verification key is passed, so the data error cannot come from a digest mismatch.
  uint64_t size = build.encodingSizes[0] - 1;
  EXPECT_EQ(fetcher->FetchFromCdn(build.encodingKeys[1], quarn::KeyRef(), nullptr, &bytes, &size, kKindData, true,
                                  PROGRESS_ENCODING_TABLE, nullptr, nullptr),
            E_DATA_ERROR);
  EXPECT_EQ(bytes.data(), nullptr);
  // The install manifest decodes to more than twice its encoded size: its buffer grows to the
  // size the build configuration gives it.
  EncodingTableHolder table;
  ASSERT_EQ(fetcher->FetchEncodingTable(&table, build), E_SUCCESS);
  quarn::Key eKey;
  uint64_t eSize = 0;
  ASSERT_EQ(table.get()->GetEKey(build.installKeys[0], &eKey), E_SUCCESS);
  ASSERT_EQ(table.table->GetESize(eKey, &eSize), E_SUCCESS);
  // A manifest below this ratio might fit even without its size, and the last step would then
  // prove nothing.
  ASSERT_GT(build.installSizes[0], 2 * eSize);
  InstallManifestHolder manifest;
  ASSERT_EQ(fetcher->FetchInstallManifest(&manifest, table, build), E_SUCCESS);
  ASSERT_TRUE(manifest.manifest);
  EXPECT_EQ(manifest.manifest->entries().size(), 300u);
  // Without that size it is a data error, not an overflow.
  quarn::BuildConfig unsized = build;
  unsized.installSizes[0] = 0;
  InstallManifestHolder none;
  EXPECT_EQ(fetcher->FetchInstallManifest(&none, table, unsized), E_DATA_ERROR);
  EXPECT_FALSE(none.manifest);
}

TEST_F(FetchFaultTest, AReporterThatAnswersFalseStopsTheRun) {
  const BuiltTree net = Build({{"a.bin", Random(3, 200000)}}, "--loose '*'");
  netbench::Nginx nginx({.root = tree});
  auto fetcher = MakeFetcher(Config({nginx.BaseUrl()}, net));
  // Lets the calls before any content pass and refuses the first one after, so the stop comes from
  // a download already under way.
  reporter.SetHook([](const RecordingReporter::Call& c) { return c.a == 0; });
  const BuiltFile* f = net.File("a.bin");
  ASSERT_TRUE(f);
  EXPECT_EQ(FetchLoose(*fetcher, *f, dir / "install/a.bin"), E_CANCEL);
  // The test never sets the flag; Run does so when it sees that the reporter stopped the sink.
  EXPECT_TRUE(cancel.load());
  ASSERT_TRUE(nginx.WaitForAccessLog(1, 10s));
  EXPECT_EQ(Gets(nginx, "/" + fetcher->MakeCdnUrl(kKindData, HexKey(f->ekey), nullptr)), 1u);
  EXPECT_TRUE(FolderNames(dir / "install").empty());
  // Once the run is cancelled no request goes out.
  reporter.SetHook(nullptr);
  quarn::BuildConfig build;
  EXPECT_EQ(fetcher->FetchBuildConfig(&build, net.buildConfig), E_CANCEL);
  EXPECT_EQ(Gets(nginx, "/" + fetcher->MakeCdnUrl(kKindConfig, net.buildConfig, nullptr)), 0u);
}

TEST_F(FetchFaultTest, ShutdownEndsAFetchInFlight) {
  const BuiltTree net = Build({{"a.bin", Random(4, 2 << 20)}}, "--loose '*'");
  // 2 MiB at 128 KiB a second take about 16 seconds, which leaves the shutdown ample time to hit a
  // running transfer.
  netbench::Nginx nginx({.root = tree, .server_config = "limit_rate 128k;"});
  auto fetcher = MakeFetcher(Config({nginx.BaseUrl()}, net));
  Signal started;
  SignalFirstContent(&started);
  const BuiltFile* f = net.File("a.bin");
  ASSERT_TRUE(f);
  quarn::Result r = E_SUCCESS;
  std::thread fetch([&] { r = FetchLoose(*fetcher, *f, dir / "install/a.bin"); });
  ASSERT_TRUE(started.Wait());
  // The shutdown mark is set under the lock that also guards the start of a download, before the
  // downloader is stopped. No attempt can slip in between, and the interrupted fetch meets the
  // mark at its next cancel check.
  EXPECT_TRUE(fetcher->ShutdownDownloader());
  fetch.join();
  EXPECT_EQ(r, E_CANCEL);
  EXPECT_TRUE(FolderNames(dir / "install").empty());
  quarn::BuildConfig build;
  // The mark stays set, so the fetcher is of no further use, although the shared cancel flag was
  // not touched.
  EXPECT_EQ(fetcher->FetchBuildConfig(&build, net.buildConfig), E_CANCEL);
}

TEST_F(FetchFaultTest, ObjectsUnderAPangolinKeyNeedItsCoder) {
  const std::string content = Lines(30000, 5);
  const BuiltTree net =
      Build({{"a.txt", content}, {"b.txt", "bee"}},
            "--loose 'a.txt' --pangolin-key 000102030405060708090a0b0c0d0e0f --pangolin-name corvale");
  netbench::Nginx nginx({.root = tree});
  quarn::PangolinKey key;
  ASSERT_EQ(quarn::PangolinKey::Load("corvale", tree + "/keys", &key), E_SUCCESS);
  // Each sink keeps a bare pointer to the coder, so it is declared before the fetcher and outlives
  // it.
  const quarn::PangolinCoder coder(key.data(), key.size());
  auto fetcher = MakeFetcher(Config({nginx.BaseUrl()}, net));
  quarn::BuildConfig build;
  // Without the coder the bytes do not hash to their key.
  EXPECT_EQ(fetcher->FetchBuildConfig(&build, net.buildConfig), E_DATA_ERROR);
  // Every attempt hands the current coder to a new sink, so the same fetcher can go on after the
  // failure above.
  fetcher->SetContentCoder(&coder);
  ASSERT_EQ(fetcher->FetchBuildConfig(&build, net.buildConfig), E_SUCCESS);
  EncodingTableHolder table;
  ASSERT_EQ(fetcher->FetchEncodingTable(&table, build), E_SUCCESS);
  InstallManifestHolder manifest;
  ASSERT_EQ(fetcher->FetchInstallManifest(&manifest, table, build), E_SUCCESS);
  const BuiltFile* f = net.File("a.txt");
  ASSERT_TRUE(f);
  // The memory objects above went through the coder into a buffer; this one is written to a file
  // block by block and decoded while it downloads.
  ASSERT_EQ(FetchLoose(*fetcher, *f, dir / "install/a.txt"), E_SUCCESS);
  EXPECT_TRUE(netbench::ReadFile(dir / "install/a.txt") == content);
}

TEST_F(FetchFaultTest, ThePatchManifestOfABuildPair) {
  const std::string base = Lines(80000, 11);
  std::string edited = base;
  // The new text has 21 characters for the 20 it replaces, so the content after it moves by one
  // byte.
  edited.replace(1000, 20, "an edit in the file..");
  // The summary is not needed: the second build finds this one through its input folder, named in
  // the --previous option.
  Build({{"a.txt", base}, {"b.txt", "unchanged"}}, "", "one");
  const BuiltTree two = Build({{"a.txt", edited}, {"b.txt", "unchanged"}}, "--previous '" + (dir / "one") + "'", "two");
  netbench::Nginx nginx({.root = tree});
  auto fetcher = MakeFetcher(Config({nginx.BaseUrl()}, two));
  quarn::BuildConfig build;
  ASSERT_EQ(fetcher->FetchBuildConfig(&build, two.buildConfig), E_SUCCESS);
  EXPECT_EQ(build.patchKeys[0], HexKey(two.Word("patch-manifest", 0)));
  PatchManifestHolder patches;
  ASSERT_EQ(fetcher->FetchPatchManifest(&patches, build.patchKeys[0]), E_SUCCESS);
  ASSERT_TRUE(patches.manifest);
  EXPECT_FALSE(patches.manifest->Begin() == patches.manifest->End());
  // A manifest that does not parse: the fetch succeeds, the holder has none.
  WriteFile(ObjectFile(tree, two, kKindPatch, build.patchKeys[0].ToHex()), "not a manifest");
  ASSERT_EQ(fetcher->FetchPatchManifest(&patches, build.patchKeys[0]), E_SUCCESS);
  EXPECT_FALSE(patches.manifest);
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate::testing
