// content-fetch reads back from nginx what the builder made: the configurations' values, the
// encoding table's pages, the entries the tags select; a missing build and bad usage fail.
#include <gtest/gtest.h>

#include <string>

#include "testing/content-network/content_network.h"
#include "testing/content-network/round_trip_test_util.h"
#include "testing/net-bench/nginx.h"

namespace contentnetwork::test {
namespace {

// The tool writes its failure messages to standard error, so a test that looks for one in the
// outcome needs withErrors.
Outcome Fetch(const std::string& args, bool withErrors = true) { return Execute("content-fetch", args, withErrors); }

TEST(ContentFetchTool, ReadsBackWhatTheBuilderMade) {
  if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  Input in;
  BuildOptions o;
  o.out = in.dir / "tree";
  // Small pages, so that 60 files are enough to fill more than one.
  o.pageKiB = 1;
  for (int i = 0; i < 60; ++i) {
    FileSpec f;
    // Twenty files of each kind: file0 goes to Data/enUS/, file1 to Data/deDE/, and file2 to the
    // top folder without a tag.
    f.path = (i % 3 == 0 ? "Data/enUS/" : i % 3 == 1 ? "Data/deDE/" : "") + std::string("file") + std::to_string(i);
    f.bytes = Sample(500 + i, static_cast<uint32_t>(i));
    if (i % 3 == 0) f.tags = {"enUS"};
    if (i % 3 == 1) f.tags = {"deDE"};
    o.files.push_back(f);
  }
  const Build b = BuildTree(o);
  netbench::Nginx nginx({.root = o.out});
  // The inner quotes keep both tags one argument.
  const Outcome out = Fetch("--server " + nginx.BaseUrl() + " --cdn-path " + b.cdnPath + " --build-config " +
                                Hex(b.buildConfig) + " --cdn-config " + Hex(b.cdnConfig) + " --tags 'Windows enUS'",
                            false);
  ASSERT_EQ(out.status, 0) << out.out;
  const std::string& t = out.out;
  // The line end is part of the search, so "archives = 1" is not found in "archives = 12".
  auto has = [&t](const std::string& line) { return t.find(line + "\n") != std::string::npos; };
  EXPECT_TRUE(has("install = " + Hex(b.installCKey) + " " + Hex(b.installEKey))) << t;
  EXPECT_TRUE(has("encoding = " + Hex(b.encodingCKey) + " " + Hex(b.encodingEKey))) << t;
  EXPECT_TRUE(has("encoding-size = " + std::to_string(b.encodingCSize) + " " + std::to_string(b.encodingESize))) << t;
  EXPECT_TRUE(has("archives = " + std::to_string(b.archives.size()))) << t;
  EXPECT_TRUE(has("archive-group = " + Hex(b.archiveGroup))) << t;
  // 61 keys of 16 bytes and their pages of 1 KiB: several pages.
  const size_t pages = t.find("encoding-pages = ");
  ASSERT_NE(pages, std::string::npos) << t;
  // 17 is the length of "encoding-pages = ". stoul stops at the space after the first number, so
  // this checks the C pages only.
  EXPECT_GT(std::stoul(t.substr(pages + 17)), 1u) << t;
  // The 20 enUS files and the 20 without a tag, which any choice of language keeps.
  EXPECT_TRUE(has("selected = 40 of 60 for 'Windows enUS'")) << t;
  for (const BuiltFile& f : b.files) {
    const bool selected = f.path.rfind("Data/deDE/", 0) != 0;
    // Checked both ways: a deDE file must not be listed, and each other one must be, with its
    // exact keys and sizes.
    EXPECT_EQ(has("file = " + Hex(f.ckey) + " " + Hex(f.ekey) + " " + std::to_string(f.csize) + " " +
                  std::to_string(f.esize) + " " + f.path),
              selected)
        << f.path;
  }
}

TEST(ContentFetchTool, AMissingBuildAndBadUsageFail) {
  if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  Input in;
  netbench::Nginx nginx({.root = in.dir.path()});
  // A well-formed key passes the argument checks, so the first run fails in the fetch, with status
  // 1 and not 2.
  const std::string key = "00112233445566778899aabbccddeeff";
  const Outcome missing =
      Fetch("--server " + nginx.BaseUrl() + " --cdn-path p --build-config " + key + " --cdn-config " + key);
  EXPECT_EQ(missing.status, 1);
  // The build configuration is fetched first, so the run ends before it asks for the CDN
  // configuration.
  EXPECT_NE(missing.out.find("cannot fetch the build configuration: E_NOT_AVAILABLE"), std::string::npos)
      << missing.out;
  EXPECT_EQ(Fetch("--cdn-path p --build-config " + key + " --cdn-config " + key).status, 2);
  // The server is given here, so the check that fails is the one for the key: "xyz" is not hex.
  EXPECT_EQ(Fetch("--server " + nginx.BaseUrl() + " --build-config xyz --cdn-config " + key).status, 2);
  // An unknown argument is refused while the arguments are read, before the required ones are
  // looked for.
  EXPECT_EQ(Fetch("--bogus").status, 2);
}

}  // namespace
}  // namespace contentnetwork::test
