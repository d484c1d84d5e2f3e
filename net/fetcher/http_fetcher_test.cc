// The fetcher's engine against the scripted collector and the black hole: connection reuse and
// limits, pipelining, idle drops, time-outs, cancel, shutdown, name resolution, hosts keyed by
// name, the stat file and the per-host performance record.
#include <gtest/gtest.h>

#include <set>

#include "net/base/diag_capture.h"
#include "net/fetcher/http_fetcher_test_util.h"
#include "testing/collector/collector.h"
#include "testing/net-bench/black_hole.h"

namespace tzl::testing {
namespace {

using collector::Reply;
using Then = collector::Reply::Then;

class HTTPFetcherTest : public FetcherTest {
 protected:
  std::string Url(const std::string& path) { return server.BaseUrl() + path; }
  // Waits without pumping: the network runs on its own thread.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  collector::Collector server;
};

TEST(FetchResultTest, Names) {
  EXPECT_STREQ(FetchResultName(FETCH_OK), "FETCH_OK");
  EXPECT_STREQ(FetchResultName(FETCH_ERR_FAILURE), "FETCH_ERR_FAILURE");
  EXPECT_STREQ(FetchResultName(FETCH_ERR_TIMED_OUT), "FETCH_ERR_TIMED_OUT");
  EXPECT_STREQ(FetchResultName(15), "FETCH_ERR_<unknown>");
  EXPECT_STREQ(FetchResultName(-1), "FETCH_ERR_<unknown>");
  EXPECT_EQ(FetchResultFromNetwork(NET_ERR_CONNECTION_REFUSED), FETCH_ERR_NETWORK);
  EXPECT_EQ(FetchResultFromNetwork(NET_CANCELED), FETCH_CANCELED);
  EXPECT_EQ(FetchResultFromNetwork(NET_ERR_PROTOCOL), FETCH_ERR_PROTOCOL);
  EXPECT_EQ(FetchResultFromNetwork(NET_ERR_WOULD_BLOCK), FETCH_ERR_FAILURE);
}

TEST_F(HTTPFetcherTest, SequentialFetchesShareOneConnectionAndIdsCountUp) {
  MakeFetcher();
  server.SetDefaultReply(Reply(200, {}, "abc"));
  uint64_t last = 0;
  for (int i = 0; i < 10; ++i) {
    auto s = Run(Get(Url("/f" + std::to_string(i))));
    EXPECT_EQ(s->result, FETCH_OK);
    EXPECT_EQ(s->sink->initId, s->id);
    EXPECT_GT(s->id, last);
    last = s->id;
  }
  EXPECT_EQ(server.Connections().size(), 1u);
}

TEST_F(HTTPFetcherTest, IdleConnectionsAreDroppedAfterTheIdleTimeOut) {
  HTTPFetcherParams p = Params();
  p.connectionIdleTimeout = 50000000ull;
  MakeFetcher(p);
  server.SetDefaultReply(Reply(200, {}, "abc"));
  Run(Get(Url("/a")));
  std::this_thread::sleep_for(100ms);  // longer than the idle time-out: what is tested
  Run(Get(Url("/b")));
  auto r = server.Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NE(r[0].connection, r[1].connection);
}

TEST_F(HTTPFetcherTest, SmallRequestsArePipelinedUpToTheBounds) {
  MakeFetcher();
  Reply gathered(200, {}, "0123456789");
  gathered.gather = 4;
  server.SetReply("/p0", gathered);
  server.SetDefaultReply(Reply(200, {}, "0123456789"));
  std::vector<std::shared_ptr<FetchState>> fetches;
  for (int i = 0; i < 5; ++i) fetches.push_back(Start(Get(Url("/p" + std::to_string(i)), 0, 10)));
  for (auto& f : fetches) {
    ASSERT_TRUE(f->Wait());
    // The collector ignores ranges: a 200 with the ten bytes.
    EXPECT_EQ(f->result, FETCH_OK);
    EXPECT_EQ(f->sink->data, "0123456789");
  }
  ASSERT_TRUE(server.WaitForRequests(5, 10s));
  // Four requests went out on one connection before the first answer; the fifth had to wait
  // for room there (or took a second connection).
  std::map<std::string, collector::Request> byPath;
  for (auto& q : server.Requests()) byPath[q.path] = q;
  EXPECT_EQ(byPath["/p0"].ahead, 3);
  for (const char* p : {"/p1", "/p2", "/p3"}) EXPECT_EQ(byPath[p].connection, byPath["/p0"].connection) << p;
}

TEST_F(HTTPFetcherTest, ARequestOfUnknownSizeBlocksPipelining) {
  MakeFetcher();
  Reply gathered(200, {}, "x");
  gathered.gather = 2;
  gathered.gather_wait = 300ms;
  server.SetReply("/u", gathered);
  server.SetDefaultReply(Reply(200, {}, "y"));
  auto unknown = Start(Get(Url("/u")));
  auto small = Start(Get(Url("/s"), 0, 1));
  ASSERT_TRUE(unknown->Wait());
  ASSERT_TRUE(small->Wait());
  EXPECT_EQ(small->result, FETCH_OK);
  // Nothing followed the first on its connection (the second may have taken another one).
  ASSERT_TRUE(server.WaitForRequests(2, 10s));
  for (auto& q : server.Requests()) {
    if (q.path == "/u") {
      EXPECT_EQ(q.ahead, 0);
    }
  }
}

TEST_F(HTTPFetcherTest, ConnectionLimitsOfDirectAndProxyHosts) {
  MakeFetcher();
  server.SetDefaultReply(Reply::Stall());
  auto arrived = [&](size_t n) { return server.WaitForRequests(n, 10s); };
  std::vector<std::shared_ptr<FetchState>> fetches;
  // Each fetch starts once the one before is on the wire, so each scheduler run sees every
  // connection busy.
  for (int i = 0; i < 2; ++i) {
    fetches.push_back(Start(Get(Url("/d"))));
    ASSERT_TRUE(arrived(i + 1));
  }
  for (int i = 0; i < 3; ++i) fetches.push_back(Start(Get(Url("/d"))));
  std::this_thread::sleep_for(300ms);  // a third connection would be made at once
  EXPECT_EQ(server.Connections().size(), 2u);

  // A proxy host may have maxConnections of them.
  collector::Collector proxy;
  proxy.SetDefaultReply(Reply::Stall());
  auto viaProxy = [&] {
    FetchRequest r = Get("http://origin.invalid/p");
    r.resource.address = NetworkAddress::Loopback4(proxy.port());
    r.flags = FETCH_FLAG_PROXY;
    return r;
  };
  for (int i = 0; i < 10; ++i) {
    fetches.push_back(Start(viaProxy()));
    ASSERT_TRUE(proxy.WaitForRequests(i + 1, 10s)) << i;
  }
  fetches.push_back(Start(viaProxy()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(proxy.Connections().size(), 10u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://origin.invalid/p");
  StopFetcher();
  for (auto& f : fetches) {
    ASSERT_TRUE(f->Wait());
    EXPECT_EQ(f->result, FETCH_CANCELED);
  }
}

TEST_F(HTTPFetcherTest, ConnectTimeOutIsAResultOfItsOwn) {
  DiagCapture lines;
  HTTPFetcherParams p = Params();
  p.connectTimeout = 100000000ull;
  MakeFetcher(p);
  netbench::BlackHole hole;
  const auto start = std::chrono::steady_clock::now();
  auto s = Run(Get(hole.BaseUrl() + "/f"));
  EXPECT_EQ(s->result, FETCH_ERR_TIMED_OUT);
  EXPECT_EQ(s->sink->endResult, FETCH_ERR_TIMED_OUT);
  EXPECT_EQ(s->sink->issues, 0);
  // Two connects in a row, each closed after the time-out, then the request fails.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  const std::string host = "127.0.0.1:" + std::to_string(hole.port());
  EXPECT_EQ(lines.Count("HTTP: connection timeout for '" + host + "'"), 2u);
  EXPECT_EQ(lines.Count("HTTP: connection failed for host " + host + ": NET_ERR_CONNECTION_TIMED_OUT"), 2u);
}

TEST_F(HTTPFetcherTest, StalledTransfersTimeOut) {
  HTTPFetcherParams p = Params();
  p.transferTimeout = 200000000ull;
  MakeFetcher(p);
  server.SetReply("/before", Reply::Stall());
  server.SetReply("/after", Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", Then::kStall));
  server.SetReply("/ok", Reply(200, {}, "fine"));
  auto before = Run(Get(Url("/before")));
  EXPECT_EQ(before->result, FETCH_ERR_TIMED_OUT);
  EXPECT_EQ(before->sink->begins, 0);
  auto after = Run(Get(Url("/after")));
  EXPECT_EQ(after->result, FETCH_ERR_TIMED_OUT);
  EXPECT_EQ(after->sink->data, "0123456789");
  // The stalled connections were given up; a new one serves the next fetch.
  EXPECT_EQ(Run(Get(Url("/ok")))->result, FETCH_OK);
  EXPECT_EQ(server.Connections().size(), 3u);
}

TEST_F(HTTPFetcherTest, RefusedConnectsFailAfterTheAttemptsAndASuccessResetsTheCount) {
  DiagCapture lines;
  HTTPFetcherParams p = Params();
  p.connectionIdleTimeout = 50000000ull;
  MakeFetcher(p);
  server.SetDefaultReply(Reply(200, {}, "x"));
  EXPECT_EQ(Run(Get(Url("/a")))->result, FETCH_OK);
  std::this_thread::sleep_for(100ms);  // the connection idles out: the next fetch must connect
  // The host connected once; now it refuses. It still gets two connects in a row before its
  // request fails: the success ended the earlier run of attempts.
  server.SetMisbehaviour(collector::Misbehaviour::kRefuse);
  auto s = Run(Get(Url("/b")));
  EXPECT_EQ(s->result, FETCH_ERR_NETWORK);
  EXPECT_EQ(lines.Count("HTTP: connection failed for host 127.0.0.1:" + std::to_string(server.port()) +
                        ": NET_ERR_CONNECTION_REFUSED"),
            2u);
}

TEST_F(HTTPFetcherTest, CancelWhereverTheFetchIs) {
  MakeFetcher();
  server.SetReply("/stall", Reply::Stall());
  server.SetDefaultReply(Reply(200, {}, "ok"));
  // On its connection, its response awaited.
  auto onWire = Start(Get(Url("/stall")));
  ASSERT_TRUE(server.WaitForRequests(1, 10s));
  fetcher->Cancel(onWire->id);
  ASSERT_TRUE(onWire->Wait());
  EXPECT_EQ(onWire->result, FETCH_CANCELED);
  EXPECT_EQ(onWire->sink->endResult, FETCH_CANCELED);
  EXPECT_EQ(onWire->completions, 1);
  // An unknown ID changes nothing; the connection was closed, the next fetch gets another.
  fetcher->Cancel(987654321);
  EXPECT_EQ(Run(Get(Url("/ok")))->result, FETCH_OK);
  EXPECT_EQ(server.Connections().size(), 2u);
  // Abort ends it with the caller's result.
  auto aborted = Start(Get(Url("/stall")));
  ASSERT_TRUE(server.WaitForRequests(3, 10s));
  fetcher->Abort(aborted->id, FETCH_ERR_TIMED_OUT);
  ASSERT_TRUE(aborted->Wait());
  EXPECT_EQ(aborted->result, FETCH_ERR_TIMED_OUT);
}

TEST_F(HTTPFetcherTest, CancelingAPipelinedRequestRequeuesTheOnesBehindIt) {
  MakeFetcher();
  Reply first(200, {}, "first");
  first.gather = 3;
  first.delay = 1500ms;
  server.SetReply("/1", first);
  server.SetDefaultReply(Reply(200, {}, "other"));
  auto a = Start(Get(Url("/1"), 0, 5));
  auto b = Start(Get(Url("/2"), 0, 5));
  auto c = Start(Get(Url("/3"), 0, 5));
  // All three are on the connection; the first is answered after its delay.
  ASSERT_TRUE(WaitFor([&] {
    auto r = server.Requests();
    return !r.empty() && r[0].ahead == 2;
  }));
  fetcher->Cancel(b->id);
  for (auto& f : {a, b, c}) ASSERT_TRUE(f->Wait());
  EXPECT_EQ(a->result, FETCH_OK);
  EXPECT_EQ(b->result, FETCH_CANCELED);
  EXPECT_EQ(c->result, FETCH_OK);
  EXPECT_EQ(c->sink->data, "other");
  // The third was asked again, on another connection.
  ASSERT_TRUE(server.WaitForRequests(4, 10s));
  std::set<int> thirds;
  for (auto& q : server.Requests()) {
    if (q.path == "/3") thirds.insert(q.connection);
  }
  EXPECT_EQ(thirds.size(), 2u);
}

TEST_F(HTTPFetcherTest, ShutdownCancelsEverythingAndRecordsEachHost) {
  DiagCapture analytic("analytic");
  MakeFetcher();
  collector::Collector other;
  server.SetReply("/stall", Reply::Stall());
  server.SetReply("/missing", Reply(404));
  server.SetReply("/busy", Reply(503));
  server.SetReply("/moved", Reply(302, {{"Location", "/relative"}}));
  other.SetDefaultReply(Reply::Stall());
  EXPECT_EQ(Run(Get(Url("/missing")))->result, FETCH_ERR_NOT_FOUND);
  EXPECT_EQ(Run(Get(Url("/busy")))->result, FETCH_ERR_SERVER);
  EXPECT_EQ(Run(Get(Url("/moved")))->result, FETCH_ERR_PROTOCOL);
  // One on a connection, one pending behind it, one on another host, one waiting for its name.
  // The lookup is held until the fetcher is down. The resolver thread may reach the gate only
  // after this test body has returned, so the hook shares it rather than borrowing it.
  auto gate = std::make_shared<std::mutex>();
  std::unique_lock<std::mutex> held(*gate);
  SetResolveHook([gate](const ResolveRequest&) {
    std::lock_guard<std::mutex> wait(*gate);
    return NET_ERR_FAILURE;
  });
  auto onWire = Start(Get(Url("/stall")));
  ASSERT_TRUE(server.WaitForRequests(4, 10s));
  auto pending = Start(Get(Url("/stall")));
  auto elsewhere = Start(Get(other.BaseUrl() + "/x"));
  ASSERT_TRUE(other.WaitForRequests(1, 10s));
  auto naming = Start(Get("http://slow.test/x"));
  ASSERT_TRUE(WaitFor([&] { return !ResolveRequests().empty(); }));
  StopFetcher();
  held.unlock();
  for (auto& f : {onWire, pending, elsewhere, naming}) {
    ASSERT_TRUE(f->Wait());
    EXPECT_EQ(f->result, FETCH_CANCELED);
    EXPECT_EQ(f->sink->ends, 1);
  }
  const std::string record =
      "|summary=performance|hostip=127.0.0.1:" + std::to_string(server.port()) + "|num3xx=1|num4xx=0|num404=1|num5xx=1";
  EXPECT_EQ(analytic.Count(record), 1u);
  EXPECT_EQ(analytic.Count("|summary=performance|hostip=127.0.0.1:" + std::to_string(other.port()) + "|"), 1u);
}

TEST_F(HTTPFetcherTest, ReleasedWithoutShutdownLeavesNothingBehind) {
  MakeFetcher();
  server.SetDefaultReply(Reply::Stall());
  auto s = Start(Get(Url("/stall")));
  ASSERT_TRUE(server.WaitForRequests(1, 10s));
  // Not how an owner should end it, but everything is freed all the same (the leak check of
  // the address-sanitizer build sees to that); the fetch itself is dropped.
  fetcher.reset();
  EXPECT_FALSE(s->Wait(100ms));
}

TEST_F(HTTPFetcherTest, NameResolution) {
  DiagCapture lines;
  SetResolveHook([](const ResolveRequest&) { return NET_ERR_FAILURE; });
  MakeFetcher();
  server.SetDefaultReply(Reply(200, {}, "named"));
  AddName("one.test", NetworkAddress::Loopback4(server.port()));
  AddName("two.test", NetworkAddress::Loopback4(server.port()));
  auto one = Start(Get("http://one.test/a"));
  auto two = Start(Get("http://two.test/b"));
  auto unknown = Start(Get("http://nowhere.invalid/c"));
  auto empty = Start(Get("http:///d"));
  for (auto& f : {one, two, unknown, empty}) ASSERT_TRUE(f->Wait());
  EXPECT_EQ(one->result, FETCH_OK);
  EXPECT_EQ(two->result, FETCH_OK);
  EXPECT_EQ(unknown->result, FETCH_ERR_NAME);
  EXPECT_EQ(empty->result, FETCH_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(lines.Contains("HTTP: name resolution failed for 'http://nowhere.invalid/c': NET_ERR_FAILURE"));
  auto asked = ResolveRequests();
  ASSERT_EQ(asked.size(), 3u);  // in order, one after the other; the empty name never asks
  EXPECT_EQ(asked[0].hostName, "one.test");
  EXPECT_EQ(asked[1].hostName, "two.test");
  EXPECT_EQ(asked[2].hostName, "nowhere.invalid");
}

TEST_F(HTTPFetcherTest, ThePortDecidesTheServiceAndOnlyPortZeroTakesTheSchemes) {
  SetResolveHook([](const ResolveRequest&) { return NET_ERR_FAILURE; });
  MakeFetcher();
  for (const char* url :
       {"http://a.test/", "https://a.test/", "https://a.test:80/", "http://a.test:443/", "http://a.test:8080/"}) {
    EXPECT_EQ(Run(Get(url))->result, FETCH_ERR_NAME) << url;
  }
  auto asked = ResolveRequests();
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0].service, "80");
  EXPECT_EQ(asked[1].service, "443");
  EXPECT_EQ(asked[2].service, "80");
  EXPECT_EQ(asked[3].service, "443");
  EXPECT_EQ(asked[4].service, "8080");
}

TEST_F(HTTPFetcherTest, AConnectionNeverCarriesAnotherNamesRequest) {
  MakeFetcher();
  server.SetDefaultReply(Reply(200, {}, "x"));
  AddName("a.test", NetworkAddress::Loopback4(server.port()));
  AddName("b.test", NetworkAddress::Loopback4(server.port()));
  // On one host the three would share one connection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Run(Get("http://a.test/" + std::to_string(i)))->result, FETCH_OK);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Run(Get("http://B.test/" + std::to_string(i)))->result, FETCH_OK);
  // The same address with a name given already resolved goes to the same host as its name.
  FetchRequest known = Get("http://a.test/3");
  known.resource.address = NetworkAddress::Loopback4(server.port());
  EXPECT_EQ(Run(known)->result, FETCH_OK);
  auto r = server.Requests();
  ASSERT_EQ(r.size(), 7u);
  std::map<int, std::set<std::string>> namesByConnection;
  for (auto& q : r) namesByConnection[q.connection].insert(q.HeaderValue("Host"));
  // The first host's idle connection made room for the second's, so a third carries the last.
  EXPECT_EQ(namesByConnection.size(), 3u);
  for (auto& [connection, names] : namesByConnection) EXPECT_EQ(names.size(), 1u) << connection;
}

TEST_F(HTTPFetcherTest, InvalidRequestsAreRefused) {
  MakeFetcher();
  FetchRequest zero = Get(Url("/f"), 0, 0);
  EXPECT_EQ(Run(zero)->result, FETCH_ERR_INVALID_ARGUMENT);
  FetchRequest wraps = Get(Url("/f"), ~0ull - 5, 10);
  EXPECT_EQ(Run(wraps)->result, FETCH_ERR_INVALID_ARGUMENT);
  FetchRequest none = Get(Url("/f"));
  none.type = FETCH_REQ_NONE;
  EXPECT_EQ(Run(none)->result, FETCH_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(HTTPFetcherTest, StatFile) {
  netbench::TempDir dir;
  DiagCapture lines;
  HTTPFetcherParams p = Params();
  p.statFile = dir / "http.stat";
  MakeFetcher(p);
  server.SetReply("/stall", Reply::Stall());
  auto s = Start(Get(Url("/stall"), 7, kFetchSizeUnknown));
  ASSERT_TRUE(server.WaitForRequests(1, 10s));
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  std::string text;
  ASSERT_TRUE(WaitFor([&] {
    text = netbench::ReadFile(dir / "http.stat");
    return text.find("recv list:") != std::string::npos;
  }));
  EXPECT_EQ(text.rfind("Iteration ", 0), 0u) << text;
  EXPECT_NE(text.find("Connections for host " + host + ":\n  ["), std::string::npos) << text;
  EXPECT_NE(text.find("    [" + std::to_string(s->id) + "] FETCH_REQ_GET " + host + " " + Url("/stall") +
                      ", offset 7, size ULONGLONG_MAX, conn ID "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("      FETCH_OK\n"), std::string::npos) << text;
  StopFetcher();

  // A path that cannot be written is reported once.
  HTTPFetcherParams bad = Params();
  bad.statFile = dir / "no/such/folder/http.stat";
  MakeFetcher(bad);
  EXPECT_EQ(Run(Get(Url("/stall2"), 0, 1))->result, FETCH_OK);
  StopFetcher();
  MakeFetcher(bad);
  EXPECT_EQ(Run(Get(Url("/stall3"), 0, 1))->result, FETCH_OK);
  EXPECT_EQ(lines.Count("HTTP: error updating stat file '" + bad.statFile + "'"), 1u);
}

TEST_F(HTTPFetcherTest, FetchesFromManyThreadsAtOnce) {
  MakeFetcher();
  server.SetDefaultReply(Reply(200, {}, "threads"));
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<FetchState>> fetches(40);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) fetches[t * 10 + i] = Start(Get(Url("/t" + std::to_string(t * 10 + i))));
    });
  }
  for (auto& t : threads) t.join();
  for (auto& f : fetches) {
    ASSERT_TRUE(f->Wait());
    EXPECT_EQ(f->result, FETCH_OK);
    EXPECT_EQ(f->sink->data, "threads");
  }
}

}  // namespace
}  // namespace tzl::testing
