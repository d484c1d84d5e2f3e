// The transport's scheme dispatch and local reads: "file://" reads only inside the configured
// local source roots (links resolved), offline reads, the HTTP downloader's seam, and the
// remote source switching a failing server off.
#include "archive/transport/transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "archive/manifest/manifest_loader.h"
#include "archive/partial/storage_test_util.h"
#include "archive/transport/http_source.h"

namespace Halvorn::Streaming::Transport {
namespace {

using namespace storagetest;

// Builds a source root, cdn, with one file in it and a folder private beside it, so that the tests
// can tell a refused file from a missing one.
class TransportTest : public storagetest::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_EQ(::mkdir(P("cdn").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(P("private").c_str(), 0755), 0);
    data_ = Sample(5000, 1);
    ASSERT_TRUE(archivefixtures::WriteWholeFile(P("cdn/a.bin"), data_));
    ASSERT_TRUE(archivefixtures::WriteWholeFile(P("private/secret"), Bytes(100, 's')));
    SetLocalSourceRoots({P("cdn")});
  }
  void TearDown() override {
    // The roots, the offline flag and the downloader are globals of the process; left set, they
    // would change the outcome of later tests.
    SetLocalSourceRoots({});
    SetTransportOffline(false);
    SetHttpDownloader(nullptr);
    StorageTest::TearDown();
  }
  bool Read(const std::string& url, uint64_t offset, uint32_t length, Bytes* out) {
    TransportRequest request;
    request.url = url;
    // The buffer is made exactly as long as the request and zeroed, so data of an earlier call
    // cannot be matched by a read that writes nothing.
    out->assign(length, 0);
    return FetchByScheme(request, out->data(), 5000, offset, length);
  }
  Bytes data_;
};

TEST_F(TransportTest, LocalReadsStayInsideTheSourceRoots) {
  Bytes got;
  ASSERT_TRUE(Read("file://" + P("cdn/a.bin"), 100, 50, &got));
  EXPECT_EQ(got, Bytes(data_.begin() + 100, data_.begin() + 150));
  EXPECT_TRUE(Read("FILE://" + P("cdn/a.bin"), 0, 10, &got));
  EXPECT_FALSE(Read("file://" + P("cdn/a.bin"), 4990, 20, &got));  // past the end
  EXPECT_FALSE(Read("file://" + P("cdn/missing"), 0, 1, &got));

  // This file was created in SetUp, so the refusal has to come from the roots, as the message
  // confirms.
  EXPECT_FALSE(Read("file://" + P("private/secret"), 0, 10, &got));
  EXPECT_NE(File::GetErrorMessages()->message.find("outside the local source roots"), std::string::npos);
  // As text this path begins with the root; it is refused because realpath turns it into
  // private/secret before the check.
  EXPECT_FALSE(Read("file://" + P("cdn/../private/secret"), 0, 10, &got));
  ASSERT_EQ(::symlink(P("private/secret").c_str(), P("cdn/link").c_str()), 0);
  EXPECT_FALSE(Read("file://" + P("cdn/link"), 0, 10, &got));
  EXPECT_FALSE(Read("file:///etc/passwd", 0, 10, &got));
  // A folder whose name begins like a root's is not inside it.
  ASSERT_EQ(::mkdir(P("cdn2").c_str(), 0755), 0);
  ASSERT_TRUE(archivefixtures::WriteWholeFile(P("cdn2/x"), Bytes(10, 'x')));
  EXPECT_FALSE(Read("file://" + P("cdn2/x"), 0, 10, &got));

  SetLocalSourceRoots({});
  EXPECT_FALSE(Read("file://" + P("cdn/a.bin"), 0, 10, &got));
}

TEST_F(TransportTest, SchemesOfflineAndTheHttpSeam) {
  Bytes got;
  EXPECT_FALSE(Read("ftp://host.invalid/a.bin", 0, 10, &got));
  EXPECT_FALSE(Read("http://host.invalid/a.bin", 0, 10, &got));  // no downloader yet
  SetHttpDownloader([](const TransportRequest& r, void* buffer, uint64_t, uint64_t offset, uint32_t length) {
    std::memset(buffer, static_cast<int>(offset + r.url.size()), length);
    return true;
  });
  ASSERT_TRUE(Read("HTTP://host.invalid/a.bin", 3, 4, &got));
  EXPECT_EQ(got, Bytes(4, static_cast<uint8_t>(3 + 25)));
  ASSERT_TRUE(Read("https://host.invalid/a.bin", 3, 4, &got));
  EXPECT_EQ(got, Bytes(4, static_cast<uint8_t>(3 + 26)));
  // Both urls would succeed otherwise: a.bin lies inside the root and the downloader is still
  // installed.
  SetTransportOffline(true);
  EXPECT_FALSE(Read("file://" + P("cdn/a.bin"), 0, 10, &got));
  EXPECT_FALSE(Read("http://host.invalid/a.bin", 0, 10, &got));
}

TEST_F(TransportTest, AFailedRemoteReadSwitchesItsServerOff) {
  // HttpSource gets its manifest by the same call, so what is loaded here is what the two sources
  // below read.
  auto manifest = GetManifestInfo();
  ManifestLoadOptions options;
  options.localRoot = P("root");
  std::string error;
  // The server bad points at private, which exists but lies outside the root, so its reads fail.
  // Both servers are marked candeactivate=1, so good staying enabled shows that the failure hit
  // the right one.
  ASSERT_TRUE(LoadManifestText(*manifest,
                               "server=good\r\n\tlocation=file://" + P("cdn/") +
                                   "\r\n\tcandeactivate=1\r\n"
                                   "server=bad\r\n\tlocation=file://" +
                                   P("private/") +
                                   "\r\n\tcandeactivate=1\r\n"
                                   "file=a.bin\r\n\tremotepath=a.bin\r\n\tsize=5000\r\n\tserver=good\r\n"
                                   "file=b.bin\r\n\tremotepath=secret\r\n\tsize=100\r\n\tserver=bad\r\n",
                               options, &error))
      << error;
  const int32_t a = manifest->registry().Lookup(P("root/a.bin").c_str());
  const int32_t b = manifest->registry().Lookup(P("root/b.bin").c_str());
  Halvorn::Storage::HttpSource good(a, 5000), bad(b, 100);
  Bytes got(20);
  ASSERT_TRUE(good.Read(got.data(), 10, 20));
  EXPECT_EQ(got, Bytes(data_.begin() + 10, data_.begin() + 30));
  EXPECT_FALSE(bad.Read(got.data(), 0, 20));
  EXPECT_EQ(manifest->FindServer("bad")->enabled.load(), 0);
  EXPECT_EQ(manifest->FindServer("good")->enabled.load(), 1);
  EXPECT_EQ(manifest->GetUrl(b), "secret");  // no server left for it: no scheme, no read
  EXPECT_FALSE(bad.Read(got.data(), 0, 20));
  DropManifestInfo();
}

}  // namespace
}  // namespace Halvorn::Streaming::Transport
