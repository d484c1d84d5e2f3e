// The fetcher against nginx serving real files: whole files, ranges and HEAD checked by MD5
// and by what nginx logged; a pipelined set of small files; redirects to another name.
#include <gtest/gtest.h>

#include <set>

#include "net/fetcher/http_fetcher_test_util.h"
#include "testing/net-bench/nginx.h"

namespace tzl::testing {
namespace {

// Each test writes files under a temporary www folder, serves them with a real nginx and fetches
// them through a fetcher. It then checks the result from both ends: the sink's bytes against the
// file, and nginx's access log against the requests expected on the wire. StartNginx must come
// before Url, which dereferences nginx, and the log is read only after WaitForAccessLog has seen
// enough entries.
class NginxFetchTest : public FetcherTest {
 protected:
  void SetUp() override {
    if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    FetcherTest::SetUp();
  }
  void StartNginx(const std::string& serverConfig = "") {
    nginx =
        std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = dir / "www", .server_config = serverConfig});
  }
  std::string Url(const std::string& path) { return nginx->BaseUrl() + path; }

  netbench::TempDir dir;
  // Declared after dir so that it is destroyed first: nginx goes before the folder it serves.
  std::unique_ptr<netbench::Nginx> nginx;
};

TEST_F(NginxFetchTest, WholeFilesRangesAndHead) {
  const uint64_t size = 3 * 1024 * 1024 + 17;
  const std::string digest = netbench::WriteRandomFile(dir / "www/big.bin", size, 3);
  const std::string bytes = netbench::ReadFile(dir / "www/big.bin");
  StartNginx();
  MakeFetcher();

  auto whole = Run(Get(Url("/big.bin")));
  EXPECT_EQ(whole->result, FETCH_OK);
  EXPECT_EQ(whole->md5(), digest);
  EXPECT_TRUE(whole->sink->contiguous);
  EXPECT_EQ(whole->sink->begun.offset, 0u);
  EXPECT_EQ(whole->sink->begun.size, size);
  EXPECT_EQ(whole->sink->begun.totalSize, size);

  const struct {
    uint64_t offset, size;
    const char* range;
  } kRanges[] = {
      {100, kFetchSizeUnknown, "bytes=100-"},
      {100, 50, "bytes=100-149"},
      {size - 1, 1, nullptr},
      {1000000, 2000000, "bytes=1000000-2999999"},
  };
  for (const auto& r : kRanges) {
    SCOPED_TRACE(r.offset);
    auto s = Run(Get(Url("/big.bin"), r.offset, r.size));
    // An open-ended request must announce what is left of the file: from offset 100 that is
    // 3145745 - 100 = 3145645 bytes. totalSize stays the whole file's size in every case.
    const uint64_t expected = r.size == kFetchSizeUnknown ? size - r.offset : r.size;
    EXPECT_EQ(s->result, FETCH_OK);
    EXPECT_EQ(s->sink->begun.offset, r.offset);
    EXPECT_EQ(s->sink->begun.size, expected);
    EXPECT_EQ(s->sink->begun.totalSize, size);
    EXPECT_EQ(s->md5(), netbench::Md5Hex(std::string_view(bytes).substr(r.offset, expected)));
  }

  // A size request goes out as HEAD, so the sink learns the size from Begin and gets no content.
  FetchRequest head = Get(Url("/big.bin"));
  head.type = FETCH_REQ_SIZE;
  auto h = Run(head);
  EXPECT_EQ(h->result, FETCH_OK);
  EXPECT_EQ(h->sink->begun.size, size);
  EXPECT_EQ(h->sink->data, "");

  EXPECT_EQ(Run(Get(Url("/missing.bin")))->result, FETCH_ERR_NOT_FOUND);
  // Both this and the missing file end as FETCH_ERR_NOT_FOUND; only the logged status tells them
  // apart.
  EXPECT_EQ(Run(Get(Url("/big.bin"), size + 10, 5))->result, FETCH_ERR_NOT_FOUND);  // 416

  // Eight entries: the whole file, four ranges, the HEAD and two failures. Run waits for each
  // fetch to end, so the log indices follow the order above. nginx may log a request after the
  // client has its answer, hence the wait.
  ASSERT_TRUE(nginx->WaitForAccessLog(8, 10s));
  auto log = nginx->AccessLog();
  EXPECT_EQ(log[0].range, "-");
  EXPECT_EQ(log[1].range, "bytes=100-");
  EXPECT_EQ(log[2].range, "bytes=100-149");
  // The last byte is inclusive: 1000000 + 2000000 - 1 = 2999999.
  EXPECT_EQ(log[4].range, "bytes=1000000-2999999");
  EXPECT_EQ(log[5].request, "HEAD /big.bin HTTP/1.1");
  EXPECT_EQ(log[6].status, 404);
  EXPECT_EQ(log[7].status, 416);
  // All of it on one kept-alive connection.
  for (auto& e : log) {
    EXPECT_EQ(e.connection, log[0].connection);
    EXPECT_EQ(e.connection_header, "keep-alive");
  }
}

TEST_F(NginxFetchTest, APipelinedSetOfSmallFiles) {
  std::vector<std::string> digests;
  for (int i = 0; i < 100; ++i) {
    // Sizes run from 500 to 599, so no two files are alike and an answer handed to the wrong
    // request fails its digest.
    digests.push_back(netbench::WriteRandomFile(dir / ("www/s/" + std::to_string(i)), 500 + i, 100 + i));
  }
  StartNginx();
  MakeFetcher();
  std::vector<std::shared_ptr<FetchState>> fetches;
  // The exact size is given because a request of unknown size blocks pipelining. All are started
  // before the first wait, so they can queue up together.
  for (int i = 0; i < 100; ++i) fetches.push_back(Start(Get(Url("/s/" + std::to_string(i)), 0, 500 + i)));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(fetches[i]->Wait());
    EXPECT_EQ(fetches[i]->result, FETCH_OK) << i;
    EXPECT_EQ(fetches[i]->md5(), digests[i]) << i;
  }
  ASSERT_TRUE(nginx->WaitForAccessLog(100, 10s));
  std::set<uint64_t> connections;
  uint64_t most = 0;
  for (auto& e : nginx->AccessLog()) {
    connections.insert(e.connection);
    most = std::max(most, e.connection_requests);
    // A known size is sent as a range even when it covers the whole file, so nginx answers 206 and
    // not 200.
    EXPECT_EQ(e.status, 206);
  }
  EXPECT_LE(connections.size(), 2u);
  // connection_requests counts the requests on a connection so far, so its maximum is the busiest
  // connection's total. With 100 requests on at most two connections, one must have carried at
  // least 50.
  EXPECT_GE(most, 50u);
}

TEST_F(NginxFetchTest, RedirectToAnotherNameKeepsTheRange) {
  netbench::WriteRandomFile(dir / "www/target.bin", 4096, 9);
  const std::string bytes = netbench::ReadFile(dir / "www/target.bin");
  // Port 0 makes the fixture's resolver use the port from the redirect URL, which nginx fills in
  // from $server_port.
  AddName("mirror.test", NetworkAddress::Loopback4(0));
  StartNginx("location = /moved { return 302 http://mirror.test:$server_port/target.bin; }");
  MakeFetcher();
  auto s = Run(Get(Url("/moved"), 1000, 24));
  EXPECT_EQ(s->result, FETCH_OK);
  EXPECT_EQ(s->sink->data, bytes.substr(1000, 24));
  // The sink is told of each request sent: the original and the redirected one.
  EXPECT_EQ(s->sink->issues, 2);
  ASSERT_TRUE(nginx->WaitForAccessLog(2, 10s));
  auto log = nginx->AccessLog();
  EXPECT_EQ(log[0].status, 302);
  EXPECT_EQ(log[1].range, "bytes=1000-1023");
  EXPECT_NE(log[0].connection, log[1].connection);  // another name: another connection
}

}  // namespace
}  // namespace tzl::testing
