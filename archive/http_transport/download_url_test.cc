// The HTTP path of the streaming transport: block alignment and part splitting, digest checks,
// reads of laid-out and whole files from nginx, every failure kind with its log line, failover
// to the next server, and the process-wide settings.
#include "archive/http_transport/download_url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/http_transport/http_test_util.h"
#include "archive/http_transport/read_ahead.h"
#include "archive/url/url_client.h"
#include "base/file/file.h"
#include "platform/process/sandbox_test_util.h"
#include "testing/archive-fixtures/stream_layout_writer.h"
#include "testing/collector/collector.h"
#include "testing/net-bench/files.h"

namespace Halvorn::Streaming::Transport {
namespace {

using archivefixtures::StoredStreamBytes;
using archivefixtures::StreamLayoutDamage;
using archivefixtures::WriteStreamParts;

TEST(TransportLayoutMath, AlignAndSplit) {
  struct Case {
    uint64_t offset, length, fileSize, b, g;
    std::vector<TransportRange> want;
  };
  const Case cases[] = {
      // Data bytes 3,990..4,020: the end of part 0 and the start of part 1.
      {3990, 31, 100000, 1000, 4000, {{"f.0", 3096, 4127, 10}, {"f.1", 0, 1031, 21}}},
      // Inside one block.
      {10, 5, 100000, 1000, 4000, {{"f.0", 0, 1031, 5}}},
      // Three parts.
      {3500, 5000, 100000, 1000, 4000, {{"f.0", 3096, 4127, 500}, {"f.1", 0, 4127, 4000}, {"f.2", 0, 1031, 500}}},
      // The last, shorter block: its length plus its digest.
      {10400, 100, 10500, 1000, 4000, {{"f.2", 2064, 2595, 100}}},
      // A whole part exactly.
      {4000, 4000, 100000, 1000, 4000, {{"f.1", 0, 4127, 4000}}},
  };
  for (const Case& c : cases) {
    uint64_t start = c.offset, end = c.offset + c.length - 1;
    const uint64_t skip = AlignToBlocks(&start, &end, c.b, c.fileSize);
    std::vector<TransportRange> got;
    SplitIntoParts("f", skip, start, end, c.g, c.b, c.length, &got);
    ASSERT_EQ(got.size(), c.want.size()) << c.offset;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].name) << c.offset << " " << i;
      EXPECT_EQ(got[i].start, c.want[i].start) << c.offset << " " << i;
      EXPECT_EQ(got[i].end, c.want[i].end) << c.offset << " " << i;
      EXPECT_EQ(got[i].copySize, c.want[i].copySize) << c.offset << " " << i;
    }
  }
  // A stored range that ends on the first byte of a part keeps that part (the end is
  // inclusive): [4,120 .. 4,128] with P = 4,128 is the last 8 bytes of part 0 and byte 0 of part 1.
  std::vector<TransportRange> got;
  SplitIntoParts("f", 0, 4120, 4128, 4000, 1000, 9, &got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].end, 4127u);
  EXPECT_EQ(got[1].name, "f.1");
  EXPECT_EQ(got[1].start, 0u);
  EXPECT_EQ(got[1].end, 0u);
}

TEST(TransportLayoutMath, VerifyAndStrip) {
  std::string data(2500, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  uint64_t n = 0;
  std::string text = StoredStreamBytes(data, 1000);
  ASSERT_EQ(text.size(), 2500u + 3 * 32);
  ASSERT_TRUE(VerifyAndStrip(&text, 1000, &n));
  EXPECT_EQ(n, 2500u);
  EXPECT_EQ(text.substr(0, n), data);
  // Digests in lower case read as well.
  text = StoredStreamBytes(data, 1000);
  for (size_t i = 1000; i < 1032; ++i) text[i] = static_cast<char>(std::tolower(text[i]));
  EXPECT_TRUE(VerifyAndStrip(&text, 1000, &n));

  const StreamLayoutDamage damages[] = {{.dataByte = 0}, {.dataByte = 2499}, {.digestOf = 1}, {.digestOf = 2}};
  for (const StreamLayoutDamage& d : damages) {
    text = StoredStreamBytes(data, 1000, d);
    EXPECT_FALSE(VerifyAndStrip(&text, 1000, &n)) << d.dataByte << " " << d.digestOf;
  }
  text = StoredStreamBytes(data, 1000);
  text.resize(2000 + 64 + 20);  // the last unit is shorter than a digest
  EXPECT_FALSE(VerifyAndStrip(&text, 1000, &n));
  text.clear();
  EXPECT_FALSE(VerifyAndStrip(&text, 1000, &n));
}

// nginx serves data/laid (a file in the layout B 1,000, G 4,000) and data/whole (stored whole).
class DownloadUrlTest : public platform::testing_util::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    httptest::CLogFolder();
    data_ = netbench::ReadFile([&] {
      netbench::WriteRandomFile(dir_ + "/source", 10500, 3);
      return dir_ + "/source";
    }());
    WriteStreamParts(dir_ + "/www/data/laid", data_, 1000, 4000);
    netbench::WriteFile(dir_ + "/www/data/whole", data_);
    nginx_ = std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = dir_ + "/www"});
    list_.Assign(new Halvorn::URL::ServerList());
    list_->AddServer(nginx_->BaseUrl() + "/");
    layout_.blockSize = 1000;
    layout_.partSize = 4000;
    ResetTransportStatistics();
  }
  void TearDown() override {
    StopTransportReadAhead();
    SetTransportReadAhead(kDefaultReadAheadDepth);
    SetTransportCookie("", "");
    SetFetchOverride(nullptr);
    nginx_.reset();
    SandboxTest::TearDown();
  }
  TransportRequest Request(const std::string& path, bool laidOut, int32_t maxRetry = 3) {
    TransportRequest r;
    r.layout = laidOut ? &layout_ : nullptr;
    r.remotePath = path;
    r.url = nginx_->BaseUrl() + "/" + path;
    r.maxRetry = maxRetry;
    r.serverList = list_;
    return r;
  }
  bool Read(const TransportRequest& r, uint64_t offset, uint32_t length, std::string* out) {
    out->assign(length, '\0');
    return DownloadURL(r, out->data(), data_.size(), offset, length);
  }

  std::string data_;
  std::unique_ptr<netbench::Nginx> nginx_;
  Halvorn::Lock::RefCountedPtr<Halvorn::URL::ServerList> list_;
  Manifests::TransportLayout layout_{"layout"};
};

TEST_F(DownloadUrlTest, RangesOfLaidOutAndWholeFiles) {
  const std::pair<uint64_t, uint32_t> reads[] = {{3990, 31}, {0, 10500},   {10499, 1},   {10400, 100}, {0, 1},
                                                 {999, 2},   {4000, 4000}, {3500, 5000}, {8191, 2309}};
  for (bool laidOut : {true, false}) {
    const TransportRequest r = Request(laidOut ? "data/laid" : "data/whole", laidOut);
    for (auto [offset, length] : reads) {
      std::string got;
      ASSERT_TRUE(Read(r, offset, length, &got)) << laidOut << " " << offset << " " << length;
      EXPECT_EQ(got, data_.substr(offset, length)) << laidOut << " " << offset << " " << length;
    }
  }
  // Without a server list the range names are made absolute from the request's url.
  TransportRequest direct = Request("data/laid", true);
  direct.serverList.Release();
  std::string got;
  ASSERT_TRUE(Read(direct, 3990, 31, &got));
  EXPECT_EQ(got, data_.substr(3990, 31));
  const TransportStatistics stats = GetTransportStatistics();
  EXPECT_EQ(stats.rateCount, 2 * 9 + 1);
  EXPECT_GT(stats.meanRate, 0);
  EXPECT_GE(stats.totalBytes, 2u * 10500);
}

TEST_F(DownloadUrlTest, EveryFailureKindIsLogged) {
  httptest::LogLines log(kStreamingLogFile);
  collector::Collector odd;
  odd.SetReply("/ignores.0", collector::Reply(200, {}, std::string(4128, 'i')));
  // A file shorter than the request thinks: a right answer of fewer bytes.
  odd.SetReply("/short", collector::Reply(206, {{"Content-Range", "bytes 0-99/100"}}, std::string(100, 's')));
  StreamLayoutDamage damage;
  damage.digestOf = 5;
  WriteStreamParts(dir_ + "/www/data/damaged", data_, 1000, 4000, damage);

  struct Case {
    const char* name;
    TransportRequest request;
    uint64_t offset;
    uint32_t length;
    std::string line;
    int code;
  };
  auto oddRequest = [&](const std::string& path, bool laidOut) {
    TransportRequest r = Request(path, laidOut, 2);
    r.url = odd.BaseUrl() + "/" + path;
    r.serverList.Release();
    return r;
  };
  const Case cases[] = {
      {"digest", Request("data/damaged", true, 3), 5000, 100, "    ERROR: 0 (206) - MD5 check failed - ", 1},
      {"missing", Request("data/nothing", false, 2), 0, 10,
       "    ERROR: 3 (404) - DownloadURL failed - File not found - ", 3},
      {"no-retries", Request("data/laid", true, 0), 0, 10, "    ERROR: 0 (0) - Unknown error - ", 1},
      {"range-ignored", oddRequest("ignores", true), 0, 10, "    ERROR: 1 (200) - DownloadURL failed - ", 1},
      {"short", oddRequest("short", false), 0, 200, "    ERROR: 0 (206) - Downloaded smaller than expected - ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Mark();
    // Every attempt is one request, to nginx or to the odd server (nginx logs a request once it
    // has answered it, so its count is waited for).
    const bool toOdd = c.request.url.compare(0, odd.BaseUrl().size(), odd.BaseUrl()) == 0;
    const size_t nginxBefore = nginx_->AccessLog().size();
    const size_t oddBefore = odd.RequestCount();
    std::string got;
    Halvorn::File::ClearErrors();
    EXPECT_FALSE(Read(c.request, c.offset, c.length, &got));
    EXPECT_EQ(log.Count(c.line + c.request.url + "\n"), 1u) << log.New();
    const Halvorn::File::ErrorRecord* e = Halvorn::File::GetErrorMessages();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->extra, kTransportErrorSource);
    EXPECT_NE(e->message.find(c.request.url), std::string::npos);
    const size_t attempts = static_cast<size_t>(c.request.maxRetry);
    if (!toOdd && attempts > 0) {
      EXPECT_TRUE(nginx_->WaitForAccessLog(nginxBefore + attempts, std::chrono::seconds(10)));
    }
    EXPECT_EQ(nginx_->AccessLog().size() - nginxBefore, toOdd ? 0 : attempts);
    EXPECT_EQ(odd.RequestCount() - oddBefore, toOdd ? attempts : 0);
  }
}

// The first attempt goes to a server that fails; the retry starts on the server not used yet.
TEST_F(DownloadUrlTest, ARetryMovesToTheNextServer) {
  collector::Collector failing;
  failing.SetDefaultReply(collector::Reply(500));
  // Find a seed whose first rank puts the failing server first.
  const std::string bad = failing.BaseUrl() + "/";
  const std::string good = nginx_->BaseUrl() + "/";
  uint64_t seed = 0;
  for (; seed < 1000; ++seed) {
    Halvorn::Lock::RefCountedPtr<Halvorn::URL::ServerList> twin(new Halvorn::URL::ServerList());
    twin->AddServer(good);
    twin->AddServer(bad);
    twin->SeedRandom(seed);
    twin->Rescore();
    if (twin->Servers()[0].url == bad) break;
  }
  ASSERT_LT(seed, 1000u);
  list_->AddServer(bad);
  list_->SeedRandom(seed);
  std::string got;
  ASSERT_TRUE(Read(Request("data/laid", true, 2), 3990, 31, &got));
  EXPECT_EQ(got, data_.substr(3990, 31));
  Halvorn::URL::ServerEntry entry;
  ASSERT_TRUE(list_->FindServer(bad, &entry));
  EXPECT_EQ(entry.requests, 1);
  EXPECT_EQ(entry.errors, 1);
  EXPECT_EQ(failing.Requests()[0].path, "/data/laid.0");
}

// Sequential reads (each where the last one ended) have the ranges after them fetched ahead: the
// reads come back whole and checked while one of the two servers fails every request (each
// fetch moves on to the server it has not tried, and every failure counts against the failing
// one); a range whose stored digest is wrong fails its read exactly as it does without
// read-ahead (one log line per read), and the reads after it go on.
TEST_F(DownloadUrlTest, SequentialReadsAreFetchedAheadAndCheckedAsOnDemand) {
  collector::Collector failing;
  failing.SetDefaultReply(collector::Reply(503));
  list_->AddServer(failing.BaseUrl() + "/");
  StreamLayoutDamage damage;
  damage.digestOf = 5;
  WriteStreamParts(dir_ + "/www/data/damaged", data_, 1000, 4000, damage);
  Halvorn::Lock::RefCountedPtr<Halvorn::URL::ServerList> healthy(new Halvorn::URL::ServerList());
  healthy->AddServer(nginx_->BaseUrl() + "/");
  httptest::LogLines log(kStreamingLogFile);
  SetTransportReadAhead(3);
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "with a failing server");
    TransportRequest r = Request(damaged ? "data/damaged" : "data/laid", true, 3);
    if (damaged) r.serverList = healthy;
    log.Mark();
    int failed = 0;
    for (uint64_t at = 0; at < data_.size(); at += 700) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(700, data_.size() - at));
      std::string got;
      const bool inDamagedBlock = damaged && at < 6000 && at + n > 5000;
      ASSERT_EQ(Read(r, at, n, &got), !inDamagedBlock) << at;
      if (inDamagedBlock) {
        ++failed;
      } else {
        EXPECT_EQ(got, data_.substr(at, n)) << at;
      }
    }
    EXPECT_GT(TransportReadAheadWorkers(), 0u);
    StopTransportReadAhead();
    EXPECT_EQ(failed, damaged ? 2 : 0);
    EXPECT_EQ(log.Count("ERROR"), static_cast<size_t>(failed)) << log.New();
    EXPECT_EQ(log.Count("    ERROR: 0 (206) - MD5 check failed - " + r.url + "\n"), static_cast<size_t>(failed));
  }
  Halvorn::URL::ServerEntry bad;
  ASSERT_TRUE(list_->FindServer(failing.BaseUrl() + "/", &bad));
  EXPECT_EQ(bad.errors, static_cast<double>(failing.RequestCount()));
}

TEST_F(DownloadUrlTest, CookieAndFetchOverride) {
  collector::Collector server;
  server.SetDefaultReply(collector::Reply(206, {{"Content-Range", "bytes 0-9/10"}}, "0123456789"));
  TransportRequest r = Request("c", false);
  r.url = server.BaseUrl() + "/c";
  r.serverList.Release();
  SetTransportCookie("token", "t0k3n");
  std::string got;
  ASSERT_TRUE(Read(r, 0, 10, &got));
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(server.Requests()[0].HeaderValue("Cookie"), "token=t0k3n");
  SetTransportCookie("", "");
  ASSERT_TRUE(Read(r, 0, 10, &got));
  EXPECT_EQ(server.Requests()[1].HeaderCount("Cookie"), 0u);

  std::vector<std::string> names;
  SetFetchOverride([&](const std::string& name, Halvorn::URL::ServerList*, Halvorn::URL::HttpCallback* request) {
    names.push_back(name);
    const std::string stored = StoredStreamBytes(data_, 1000).substr(3096, 1032);
    request->OnData(stored.data(), stored.size());
    request->OnComplete(Halvorn::URL::URL_SUCCESS);
    return true;
  });
  ASSERT_TRUE(Read(Request("data/laid", true), 3990, 10, &got));
  EXPECT_EQ(got, data_.substr(3990, 10));
  EXPECT_EQ(names, std::vector<std::string>{"data/laid.0"});
}

}  // namespace
}  // namespace Halvorn::Streaming::Transport
