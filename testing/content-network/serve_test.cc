// A built tree served by nginx: objects fetched with tzl-fetch and curl check against their keys
// (configurations whole, an encoded object's header, an archive index's tail, a member's range),
// and the patch service's tables come from the same server.
#include <gtest/gtest.h>

#include <memory>

#include "content/formats/product_tables.h"
#include "testing/content-network/round_trip_test_util.h"
#include "testing/net-bench/nginx.h"

namespace contentnetwork::test {
namespace {

FileSpec File(const std::string& path, Bytes bytes, const std::string& frame, bool loose = false) {
  FileSpec f;
  f.path = path;
  f.bytes = std::move(bytes);
  f.frame = frame;
  f.loose = loose;
  return f;
}

// The header size an encoded object declares (0: none, the object is one block).
uint64_t DeclaredHeaderSize(const Bytes& object) {
  return uint64_t{object[4]} << 24 | uint64_t{object[5]} << 16 | uint64_t{object[6]} << 8 | object[7];
}

class ServedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    MakeDirs(dir_ / "tree");
    // nginx first: its port goes into the "cdns" table.
    nginx_ = std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = dir_ / "tree"});
    BuildOptions o;
    o.out = dir_ / "tree";
    o.servers = {nginx_->BaseUrl()};
    o.files = {File("Agent.exe", fixtures::PseudoRandomBytes(3, 150000), "Z:16K"),
               File("Data/a.txt", Sample(40000, 4), "flat:Z"),
               File("Data/b.txt", Sample(20000, 5), "N:100,4:4K", true)};
    build_ = BuildTree(o);
  }

  // The MD5 tzl-fetch prints: "URL: FETCH_OK, offset 0, size N, total N, received N, md5 HEX".
  std::string FetchMd5(const std::string& path, const std::string& options = "") {
    const Outcome o = Execute("tzl-fetch", nginx_->BaseUrl() + path + " " + options, false);
    EXPECT_EQ(o.status, 0) << path << ": " << o.out;
    const size_t md5 = o.out.find(": FETCH_OK,") == std::string::npos ? std::string::npos : o.out.find("md5 ");
    return md5 == std::string::npos ? "" : o.out.substr(md5 + 4, 32);
  }
  static std::string Range(uint64_t first, uint64_t size) {
    return "--range " + std::to_string(first) + "-" + std::to_string(first + size - 1);
  }

  netbench::TempDir dir_;
  std::unique_ptr<netbench::Nginx> nginx_;
  Build build_;
};

TEST_F(ServedTree, ObjectsFetchedFromNginxMatchTheirKeys) {
  const Build& b = build_;
  EXPECT_EQ(FetchMd5(b.ObjectUrlPath("config", b.buildConfig)), Hex(b.buildConfig));
  EXPECT_EQ(FetchMd5(b.ObjectUrlPath("config", b.cdnConfig)), Hex(b.cdnConfig));
  // An encoded object with a block table is named by its header's MD5.
  const uint64_t header = DeclaredHeaderSize(Stored(b, "data", b.encodingEKey));
  ASSERT_GT(header, 0u);
  EXPECT_EQ(FetchMd5(b.ObjectUrlPath("data", b.encodingEKey), Range(0, header)), Hex(b.encodingEKey));
  // An archive is named by the MD5 of its index's last 28 bytes; so is the group index.
  for (const ArchiveInfo& a : b.archives) {
    EXPECT_EQ(FetchMd5(b.ObjectUrlPath("data", a.key, ".index"), Range(a.indexSize - 28, 28)), Hex(a.key));
  }
  EXPECT_EQ(FetchMd5(b.ObjectUrlPath("data", b.archiveGroup, ".index"), Range(b.archiveGroupIndexSize - 28, 28)),
            Hex(b.archiveGroup));
  for (const BuiltFile& f : b.files) {
    SCOPED_TRACE(f.path);
    const bool flat = f.espec.rfind("b:", 0) != 0;
    const std::string out = dir_ / "object";
    if (f.archive.empty()) {
      const std::string md5 = FetchMd5(b.ObjectUrlPath("data", f.ekey), "-o " + out);
      EXPECT_EQ(md5, Hex(fixtures::Md5(ReadWholeFile(out))));
      EXPECT_EQ(FetchMd5(b.ObjectUrlPath("data", f.ekey), Range(0, f.headerSize)), Hex(f.ekey));
    } else {
      // A member's range, fetched to a file (a flat frame is named by all its bytes).
      const std::string md5 = FetchMd5(b.ObjectUrlPath("data", f.archive), Range(f.offset, f.esize) + " -o " + out);
      if (flat) {
        EXPECT_EQ(md5, Hex(f.ekey));
      }
    }
    const Decoded d = DecodeFrame(ReadWholeFile(out), nullptr, &f.ekey, f.csize);
    EXPECT_EQ(d.result, quarn::E_SUCCESS);
    EXPECT_EQ(fixtures::Md5(d.bytes), f.ckey);
  }
}

TEST_F(ServedTree, RangesAndTablesComeFromTheSameServer) {
  const Build& b = build_;
  const BuiltFile& f = *b.FindFile("Agent.exe");
  // nginx answers a range with 206 and the archive's total.
  const Outcome curl =
      Shell("curl -s -o /dev/null -w '%{http_code} %header{content-range}' -r " + std::to_string(f.offset) + "-" +
            std::to_string(f.offset + f.esize - 1) + " " + nginx_->BaseUrl() + b.ObjectUrlPath("data", f.archive));
  ASSERT_EQ(curl.status, 0);
  EXPECT_EQ(curl.out, "206 bytes " + std::to_string(f.offset) + "-" + std::to_string(f.offset + f.esize - 1) + "/" +
                          std::to_string(b.archives[0].dataSize));

  const std::string versionsFile = dir_ / "versions";
  FetchMd5("/agent/versions", "-o " + versionsFile);
  quarn::VersionInfo versions;
  ASSERT_TRUE(versions.ReadAll(S(ReadWholeFile(versionsFile))));
  EXPECT_EQ(versions.entries().front().BuildConfig, K(b.buildConfig));
  const std::string cdnsFile = dir_ / "cdns";
  FetchMd5("/agent/cdns", "-o " + cdnsFile);
  quarn::CDNInfo cdns;
  ASSERT_TRUE(cdns.ReadAll(S(ReadWholeFile(cdnsFile))));
  ASSERT_NE(cdns.FindByName("us"), nullptr);
  EXPECT_EQ(cdns.FindByName("us")->GetServerUrls(), (std::vector<std::string>{nginx_->BaseUrl()}));
  EXPECT_EQ(cdns.FindByName("us")->Path, b.cdnPath);
}

}  // namespace
}  // namespace contentnetwork::test
