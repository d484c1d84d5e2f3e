// The network content fetcher against nginx serving trees made by the content-network
// program: every object of a build fetched, verified and parsed; ranges; corrupt and missing
// objects; two servers of which one has bad copies.
#include "content/fetch/network_content_fetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>

#include "content/core/test_log_capture.h"
#include "content/fetch/network_fetch_test_util.h"
#include "content/io/file_buffer_handler.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"

namespace quarn_ContainerlessUpdate::testing {
namespace {

using namespace std::chrono_literals;
using quarn::E_DATA_ERROR;
using quarn::E_NOT_AVAILABLE;
using quarn::E_SUCCESS;

// Copies by length, so zero bytes inside an object survive and the comparison covers everything
// the holder has.
std::string Text(const MemoryObject& m) { return std::string(reinterpret_cast<const char*>(m.data()), m.size()); }

// Shared ground of the network tests: Build() turns the in-memory files into a content tree on
// disk, a test serves that tree with its own nginx, and Fetcher() makes a fetcher pointed at it.
// The expected keys, sizes and offsets come from the builder's summary, so the fetcher is checked
// against another program's results and not its own. Tests damage the served objects by editing
// the tree directly.
class NetworkFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns from here and keeps the test body from running, so no test sees the
    // empty files and tree.
    if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    files = {{"Corvale-Setup.exe", Random(1, 40000)},
             {"Data/enUS/strings.txt", Lines(6000, 2)},
             {"Data/deDE/strings.txt", Lines(6000, 3)},
             {"big.pak", Lines(300000, 4)}};
    tree = dir / "tree";
  }

  BuiltTree Build() {
    Tree input;
    // The prefix goes only into the builder's input; files keeps the bare bytes, which the tests
    // compare with what was fetched.
    for (const auto& [path, bytes] : files) input[path] = "f:" + bytes;
    return BuildCdn(dir / "input", input, tree,
                    "--loose '*.exe' --frame-for '*.pak=Z:64K' --tags 'Data/enUS/*=enUS' --tags 'Data/deDE/*=deDE'");
  }
  // The configuration takes reporter and cancel by address. They are members of the fixture and
  // the fetcher is a local of the test body, so they outlive it.
  std::unique_ptr<NetworkContentFetcher> Fetcher(std::vector<std::string> servers, const BuiltTree& b) {
    ContentFetcherConfig c;
    c.serverUrls = std::move(servers);
    c.cdnPath = b.Value("cdn-path");
    c.reporter = &reporter;
    c.cancelRequested = &cancel;
    return MakeFetcher(c);
  }
  // Fetches a file object (loose, or a range of its archive) decoded into target.
  static quarn::Result FetchFile(ContentFetcher& f, const BuiltFile& file, const std::string& target) {
    tzl::RefPtr<quarn::FileBufferHandler> handler(new quarn::FileBufferHandler(target, false, false));
    uint64_t size = 0;
    const ObjectRange range{file.offset, file.esize};
    // The builder's summary has "-" as the archive of a loose object. Such a file is asked for
    // whole under its own encoded key; any other is asked for under its archive's key, with the
    // range that cuts out its encoded bytes.
    const bool loose = file.archive == "-";
    // The verification key is the content key in both cases, because the check is on the decoded
    // bytes. A range of an archive could not be checked against the archive's own key.
    return f.FetchFromCdn(HexKey(loose ? file.ekey : file.archive), HexKey(file.ckey), handler.get(), nullptr, &size,
                          kKindData, true, PROGRESS_FILE_DATA, nullptr, loose ? nullptr : &range);
  }

  netbench::TempDir dir;
  std::string tree;
  std::map<std::string, std::string> files;
  RecordingReporter reporter;
  std::atomic<bool> cancel{false};
};

// Follows the order a real update needs: the build configuration names the encoding table, and the
// install manifest needs both. A failure early in the chain therefore stops the test with ASSERT.
TEST_F(NetworkFetchTest, EveryObjectOfABuildIsFetchedVerifiedAndParsed) {
  const BuiltTree net = Build();
  netbench::Nginx nginx({.root = tree});
  auto fetcher = Fetcher({nginx.BaseUrl()}, net);
  ASSERT_TRUE(fetcher->GetDownloader());

  quarn::BuildConfig build;
  ASSERT_EQ(fetcher->FetchBuildConfig(&build, net.buildConfig), E_SUCCESS);
  EXPECT_EQ(build.encodingKeys[0], HexKey(net.Word("encoding", 0)));
  // The second key is the one the table is stored under on the server; the missing-object test
  // deletes the table's file by it.
  EXPECT_EQ(build.encodingKeys[1], HexKey(net.Word("encoding", 1)));
  quarn::CdnConfig cdn;
  ASSERT_EQ(fetcher->FetchCdnConfig(&cdn, net.cdnConfig), E_SUCCESS);
  EXPECT_EQ(cdn.ownKey, net.cdnConfig);
  EXPECT_EQ(cdn.archiveCount(), net.archives);

  EncodingTableHolder table;
  ASSERT_EQ(fetcher->FetchEncodingTable(&table, build), E_SUCCESS);
  ASSERT_TRUE(table.get());
  EXPECT_GE(table.get()->cPageCount(), 1u);
  InstallManifestHolder manifest;
  ASSERT_EQ(fetcher->FetchInstallManifest(&manifest, table, build), E_SUCCESS);
  ASSERT_TRUE(manifest.manifest);
  ASSERT_EQ(manifest.manifest->entries().size(), files.size());
  for (const quarn::InstallEntry& e : manifest.manifest->entries()) {
    const BuiltFile* f = net.File(e.Install);
    ASSERT_TRUE(f) << e.Install;
    EXPECT_EQ(e.CKey, HexKey(f->ckey)) << e.Install;
    // The encoded key and size are filled in from the encoding table. An entry the table did not
    // know would keep zero values and fail here.
    EXPECT_EQ(e.EKey, HexKey(f->ekey)) << e.Install;
    EXPECT_EQ(e.ESize, f->esize) << e.Install;
  }

  // File objects, loose and in an archive, decoded into their files; nothing else is left.
  std::filesystem::create_directories(dir / "install");
  for (const char* path : {"Corvale-Setup.exe", "big.pak", "Data/enUS/strings.txt"}) {
    const BuiltFile* f = net.File(path);
    ASSERT_TRUE(f) << path;
    // Makes sure the loop really covers both branches of FetchFile: the .exe is loose, the other
    // two lie in archives.
    EXPECT_EQ(f->archive == "-", std::string(path) == "Corvale-Setup.exe") << path;
    // All three files go to the same path, so the 6000 lines of the last one replace the 300000 of
    // big.pak; a leftover tail would break the comparison.
    const std::string target = dir / "install/object";
    ASSERT_EQ(FetchFile(*fetcher, *f, target), E_SUCCESS) << path;
    EXPECT_TRUE(netbench::ReadFile(target) == files[path]) << path;
    EXPECT_EQ(FolderNames(dir / "install"), std::vector<std::string>{"object"}) << path;
  }

  // Progress: each fetch says its size first, then counts up to it, under its URL path.
  const auto calls = reporter.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, PROGRESS_BUILD_CONFIG);
  EXPECT_EQ(calls[0].name, "/" + fetcher->MakeCdnUrl(kKindConfig, net.buildConfig, nullptr));
  EXPECT_EQ(calls[0].a, 0u);
  EXPECT_GT(calls[0].b, 0u);
  // The second call already reports the full size, as the configuration arrives in one piece.
  EXPECT_EQ(calls[1].a, calls[0].b);
  std::set<int> codes;
  for (const auto& c : calls) codes.insert(c.code);
  // Compares whole sets, so a missing code and an unexpected one both fail; repeats of a code do
  // not matter.
  EXPECT_EQ(codes, (std::set<int>{PROGRESS_BUILD_CONFIG, PROGRESS_CDN_CONFIG, PROGRESS_ENCODING_TABLE,
                                  PROGRESS_INSTALL_MANIFEST, PROGRESS_FILE_DATA}));
}

TEST_F(NetworkFetchTest, ARangeAsksForItsBytesAndIsDecodedFromItsStart) {
  const BuiltTree net = Build();
  netbench::Nginx nginx({.root = tree});
  auto fetcher = Fetcher({nginx.BaseUrl()}, net);
  // The archive's last member: a range that starts inside the archive.
  const BuiltFile* f = net.File("big.pak");
  ASSERT_TRUE(f);
  ASSERT_NE(f->archive, "-");
  ASSERT_GT(f->offset, 0u);
  const ObjectRange range{f->offset, f->esize};
  MemoryObject raw;
  uint64_t size = 0;
  // With an empty verification key and no decoding, the raw bytes come back as stored, so the test
  // compares them with the same slice of the archive on disk.
  ASSERT_EQ(fetcher->FetchFromCdn(HexKey(f->archive), quarn::KeyRef(), nullptr, &raw, &size, kKindData, false,
                                  PROGRESS_FILE_DATA, nullptr, &range),
            E_SUCCESS);
  EXPECT_EQ(size, f->esize);
  const std::string archive = netbench::ReadFile(ObjectFile(tree, net, kKindData, f->archive));
  EXPECT_TRUE(Text(raw) == archive.substr(f->offset, f->esize));
  MemoryObject decoded;
  // States the decoded size up front, which bounds the memory object; the range bounds only the
  // encoded bytes.
  size = f->csize;
  ASSERT_EQ(fetcher->FetchFromCdn(HexKey(f->archive), HexKey(f->ckey), nullptr, &decoded, &size, kKindData, true,
                                  PROGRESS_FILE_DATA, nullptr, &range),
            E_SUCCESS);
  EXPECT_EQ(size, f->csize);
  EXPECT_TRUE(Text(decoded) == files["big.pak"]);
  // The server may write its log line after the client has the whole reply, so wait for both
  // requests before reading the log.
  ASSERT_TRUE(nginx.WaitForAccessLog(2, 10s));
  const auto log = nginx.AccessLog();
  EXPECT_EQ(log.back().status, 206);
  // The end of an HTTP byte range is inclusive: offset 1000 with 500 encoded bytes asks for
  // bytes=1000-1499. Status 206 shows that the server sent just that part and not the whole
  // archive.
  EXPECT_EQ(log.back().range, "bytes=" + std::to_string(f->offset) + "-" + std::to_string(f->offset + f->esize - 1));
}

TEST_F(NetworkFetchTest, ACorruptObjectIsRetriedAndNeverKept) {
  const BuiltTree net = Build();
  const BuiltFile* exe = net.File("Corvale-Setup.exe");
  ASSERT_TRUE(exe);
  Corrupt(ObjectFile(tree, net, kKindConfig, net.buildConfig.ToHex()), 10);
  Corrupt(ObjectFile(tree, net, kKindData, exe->ekey), exe->esize / 2);
  netbench::Nginx nginx({.root = tree});
  auto fetcher = Fetcher({nginx.BaseUrl()}, net);
  quarn::testing::LogCapture log("ContainerlessUpdate");

  quarn::BuildConfig build;
  EXPECT_EQ(fetcher->FetchBuildConfig(&build, net.buildConfig), E_DATA_ERROR);
  const std::string configPath = "/" + fetcher->MakeCdnUrl(kKindConfig, net.buildConfig, nullptr);
  EXPECT_GE(Gets(nginx, configPath), 1u);
  // Six is kAttempts, the most downloads one fetch may start.
  EXPECT_LE(Gets(nginx, configPath), 6u);
  EXPECT_TRUE(log.Contains("does not match its key"));
  EXPECT_TRUE(log.Contains("Retry request: '" + configPath + "'"));

  std::filesystem::create_directories(dir / "install");
  // The decoding or verification error has to survive all retries as the result, not turn into a
  // network error.
  EXPECT_EQ(FetchFile(*fetcher, *exe, dir / "install/Corvale-Setup.exe"), E_DATA_ERROR);
  EXPECT_TRUE(FolderNames(dir / "install").empty()) << "neither the raw nor the decoded copy stays";
}

TEST_F(NetworkFetchTest, OfTwoServersTheOneWithTheGoodCopyIsUsed) {
  const BuiltTree net = Build();
  const std::string bad = dir / "bad";
  // The copy is taken before anything is damaged, so the good server's tree stays intact.
  std::filesystem::copy(tree, bad, std::filesystem::copy_options::recursive);
  // Every file object and the build configuration are corrupt on the bad server.
  for (const BuiltFile& f : net.files) {
    if (f.archive == "-") {
      Corrupt(ObjectFile(bad, net, kKindData, f.ekey), f.esize - 1);
    } else {
      // Damages each member inside its own range: at offset 1000 with 500 encoded bytes, position
      // 1250. One damaged spot per archive would leave its other members good on the bad server.
      Corrupt(ObjectFile(bad, net, kKindData, f.archive), f.offset + f.esize / 2);
    }
  }
  Corrupt(ObjectFile(bad, net, kKindConfig, net.buildConfig.ToHex()), 3);
  netbench::Nginx good({.root = tree});
  netbench::Nginx broken({.root = bad});
  auto fetcher = Fetcher({broken.BaseUrl(), good.BaseUrl()}, net);
  std::filesystem::create_directories(dir / "install");
  // Whichever server an object's first attempt goes to, the good copy wins.
  quarn::BuildConfig build;
  ASSERT_EQ(fetcher->FetchBuildConfig(&build, net.buildConfig), E_SUCCESS);
  for (const BuiltFile& f : net.files) {
    const std::string target = dir / "install/object";
    ASSERT_EQ(FetchFile(*fetcher, f, target), E_SUCCESS) << f.path;
    EXPECT_TRUE(netbench::ReadFile(target) == files[f.path]) << f.path;
  }
  // Every object came from the good server in the end (downloads may race both servers).
  EXPECT_TRUE(good.WaitForAccessLog(net.files.size() + 1, 10s));
}

TEST_F(NetworkFetchTest, MissingObjectsAreNotAvailable) {
  const BuiltTree net = Build();
  netbench::Nginx nginx({.root = tree});
  auto fetcher = Fetcher({nginx.BaseUrl()}, net);
  // Well-formed, but no object in the tree has this key, so the failure comes from the server's
  // answer and not from a bad key.
  const quarn::Key unknown = HexKey("00112233445566778899aabbccddeeff");
  quarn::BuildConfig build;
  EXPECT_EQ(fetcher->FetchBuildConfig(&build, unknown), E_NOT_AVAILABLE);
  quarn::CdnConfig cdn;
  EXPECT_EQ(fetcher->FetchCdnConfig(&cdn, unknown), E_NOT_AVAILABLE);
  PatchManifestHolder patches;
  EXPECT_EQ(fetcher->FetchPatchManifest(&patches, unknown), E_NOT_AVAILABLE);
  EXPECT_FALSE(patches.manifest);
  std::filesystem::create_directories(dir / "install");
  BuiltFile missing;
  missing.ekey = missing.ckey = unknown.ToHex();
  // Marks the made-up file as loose, so FetchFile asks for a whole object and its unset offset and
  // size play no part.
  missing.archive = "-";
  EXPECT_EQ(FetchFile(*fetcher, missing, dir / "install/object"), E_NOT_AVAILABLE);
  EXPECT_TRUE(FolderNames(dir / "install").empty());
  // A build whose encoding table is gone.
  ASSERT_EQ(fetcher->FetchBuildConfig(&build, net.buildConfig), E_SUCCESS);
  // Removed while nginx is running; it looks the file up on each request, so the next fetch finds
  // it gone.
  std::filesystem::remove(ObjectFile(tree, net, kKindData, build.encodingKeys[1].ToHex()));
  EncodingTableHolder table;
  EXPECT_EQ(fetcher->FetchEncodingTable(&table, build), E_NOT_AVAILABLE);
  EXPECT_FALSE(table.get());
}

// Needs no nginx: nothing is fetched, so the address only has to be well-formed. The shutdown must
// succeed with no download in flight.
TEST(DefaultContentFetcherFactory, MakesTheFetcherOverTheDownloader) {
  ContentFetcherConfig c;
  c.serverUrls = {"http://127.0.0.1:1"};
  c.cdnPath = "tpr/corvale";
  std::unique_ptr<ContentFetcher> f = DefaultContentFetcherFactory()(c);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->GetDownloader());
  EXPECT_TRUE(dynamic_cast<NetworkContentFetcher*>(f.get()));
  EXPECT_TRUE(f->ShutdownDownloader());
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate::testing
