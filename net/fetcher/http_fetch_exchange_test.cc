// The exchange of one fetch against the scripted collector: every status class and broken
// response gives its result, and the connection is reused or closed as it must be; the exact
// request bytes; redirects; sinks that refuse.
#include <gtest/gtest.h>

#include "net/base/diag_capture.h"
#include "net/fetcher/http_fetcher_test_util.h"
#include "testing/collector/collector.h"

namespace tzl::testing {
namespace {

using collector::Reply;
using Then = collector::Reply::Then;

// Drives a fetcher against an HTTP server on the loopback address whose replies are scripted per
// path, and checks both ends of the exchange. The sink's record shows what the caller was told,
// and the server's request list shows what was sent and on which connection. A test makes the
// fetcher before it runs a fetch, and scripts a reply before the fetch that needs it. Requests are
// picked out by their position in the server's list, so the order and number of fetches in a test
// matter.
class ExchangeTest : public FetcherTest {
 protected:
  // The path brings its own leading slash, since the two strings are simply joined.
  std::string Url(const std::string& path) { return server.BaseUrl() + path; }
  collector::Collector server;
};

TEST_F(ExchangeTest, ResponseTable) {
  // The header is well formed and properly ended, so its size of 1048576 padding bytes is the sole
  // reason for the expected refusal.
  const std::string bigHeader = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  // What the fetch after the tested one must find: the same connection, a different one, or the
  // same one with stray bytes still waiting to be read.
  enum Next { kReused, kNewConnection, kOutOfStep };
  const struct {
    const char* name;
    Reply reply;
    FetchResult result;
    // Begin and success are separate expectations. The gzip rows accept the header and call Begin,
    // then fail on a body coding the fetcher does not decode.
    bool begun;
    // Bytes delivered before a failure still count. The body cut short hands over its 500 bytes
    // and then ends with a network error, and the broken chunked row delivers "abcde" before the
    // "XX" that stands where a line end belongs.
    std::string data;
    Next next;
  } kCases[] = {
      {"200", Reply(200, {}, "hello"), FETCH_OK, true, "hello", kReused},
      {"204", Reply(204), FETCH_OK, true, "", kReused},
      {"206", Reply(206, {{"Content-Range", "bytes 2-4/10"}}, "cde"), FETCH_OK, true, "cde", kReused},
      {"401", Reply(401, {}, "who"), FETCH_ERR_ACCESS_DENIED, false, "", kReused},
      {"403", Reply(403, {}, "no"), FETCH_ERR_ACCESS_DENIED, false, "", kReused},
      {"404 with a body", Reply(404, {}, std::string(20, 'n')), FETCH_ERR_NOT_FOUND, false, "", kReused},
      {"416", Reply(416), FETCH_ERR_NOT_FOUND, false, "", kReused},
      {"500", Reply(500, {}, "e"), FETCH_ERR_SERVER, false, "", kReused},
      {"502", Reply(502), FETCH_ERR_SERVER, false, "", kReused},
      {"503", Reply(503), FETCH_ERR_SERVER, false, "", kReused},
      {"504", Reply(504), FETCH_ERR_SERVER, false, "", kReused},
      {"429", Reply(429, {}, "slow down"), FETCH_ERR_PROTOCOL, false, "", kReused},
      {"501", Reply(501), FETCH_ERR_PROTOCOL, false, "", kReused},
      {"505", Reply(505), FETCH_ERR_PROTOCOL, false, "", kReused},
      {"300", Reply(300), FETCH_ERR_PROTOCOL, false, "", kReused},
      {"308 is no redirect", Reply(308, {{"Location", "http://127.0.0.1:1/x"}}), FETCH_ERR_PROTOCOL, false, "",
       kReused},
      {"302 to a relative location", Reply(302, {{"Location", "/elsewhere"}}), FETCH_ERR_PROTOCOL, false, "", kReused},
      {"304 has no body", Reply::Raw("HTTP/1.1 304 Not Modified\r\n\r\n"), FETCH_ERR_PROTOCOL, false, "", kReused},
      {"404 without a length, ended by close", Reply::Raw("HTTP/1.1 404 Not Found\r\n\r\nnothing here", Then::kClose),
       FETCH_ERR_NOT_FOUND, false, "", kNewConnection},
      {"503 without a length, ended by close", Reply::Raw("HTTP/1.1 503 Busy\r\n\r\n", Then::kClose), FETCH_ERR_SERVER,
       false, "", kNewConnection},
      {"body cut short",
       Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'b'), Then::kClose),
       FETCH_ERR_NETWORK, true, std::string(500, 'b'), kNewConnection},
      {"closed before the header", Reply::Close(), FETCH_ERR_NETWORK, false, "", kNewConnection},
      {"interim response", Reply::Raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
       FETCH_ERR_PROTOCOL, false, "", kNewConnection},
      {"chunked",
       Reply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n5;x=y\r\nefghi\r\n0\r\n\r\n"),
       FETCH_OK, true, "abcdefghi", kReused},
      {"broken chunked data",
       Reply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcdeXX\r\n0\r\n\r\n"), FETCH_ERR_PROTOCOL,
       true, "abcde", kNewConnection},
      {"gzip coding", Reply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx"), FETCH_ERR_PROTOCOL, true, "",
       kNewConnection},
      {"gzip ahead of chunked", Reply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"),
       FETCH_ERR_PROTOCOL, true, "", kNewConnection},
      {"bad status line", Reply::Raw("HTTX/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"), FETCH_ERR_PROTOCOL, false, "",
       kNewConnection},
      {"200 without a length", Reply::Raw("HTTP/1.1 200 OK\r\n\r\nabc", Then::kClose), FETCH_ERR_PROTOCOL, false, "",
       kNewConnection},
      {"lower-case header names", Reply::Raw("HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc"), FETCH_OK, true, "abc",
       kReused},
      {"HTTP/1.0 without Connection", Reply::Raw("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"), FETCH_OK, true,
       "ok", kReused},
      {"HTTP/1.0 keep-alive", Reply::Raw("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok"),
       FETCH_OK, true, "ok", kReused},
      {"HTTP/1.0 close", Reply::Raw("HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"), FETCH_OK,
       true, "ok", kNewConnection},
      {"Connection: close", Reply(200, {{"Connection", "close"}}, "ok"), FETCH_OK, true, "ok", kNewConnection},
      {"a 1 MiB header", Reply::Raw(bigHeader), FETCH_ERR_PROTOCOL, false, "", kNewConnection},
      {"longer body than its length", Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcde"), FETCH_OK, true,
       "abc", kOutOfStep},
  };
  MakeFetcher();
  // This reply stays in place for the whole table; only the one for /x changes from row to row.
  server.SetReply("/ok", Reply(200, {}, "fine"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server.SetReply("/x", c.reply);
    // The server's list grows over all rows, so the count taken here is the index that the request
    // for /x will get.
    const size_t before = server.RequestCount();
    auto first = Run(Get(Url("/x")));
    // The second fetch is the probe for the connection. It runs on the same fetcher after the
    // first has ended, so whatever the first response left behind shows in its result and its
    // connection.
    auto second = Run(Get(Url("/ok")));
    EXPECT_EQ(first->result, c.result);
    // The result is reported twice, to the sink's end call and in the fetch's result slot, and the
    // two must agree. Each report comes exactly once, on failures as well.
    EXPECT_EQ(first->sink->endResult, c.result);
    EXPECT_EQ(first->sink->ends, 1);
    EXPECT_EQ(first->completions, 1);
    EXPECT_EQ(first->sink->begins, c.begun ? 1 : 0);
    EXPECT_EQ(first->sink->data, c.data);
    // An assertion and not an expectation, because the indexing below needs both requests to be in
    // the list.
    ASSERT_TRUE(server.WaitForRequests(before + 2, 5s));
    auto requests = server.Requests();
    const collector::Request& a = requests[before];
    const collector::Request& b = requests.back();
    EXPECT_EQ(a.path, "/x");
    EXPECT_EQ(b.path, "/ok");
    // With a length of 3 the body ends at "abc" and "de" stays unread. The reply to /ok is then
    // read as "deHTTP/1.1 ...", which is no valid status line.
    if (c.next == kOutOfStep) {
      // The surplus bytes stand where the next response should start.
      EXPECT_EQ(second->result, FETCH_ERR_PROTOCOL);
    } else {
      EXPECT_EQ(second->result, FETCH_OK);
      EXPECT_EQ(second->sink->data, "fine");
      if (c.next == kReused) {
        EXPECT_EQ(a.connection, b.connection);
      } else {
        EXPECT_NE(a.connection, b.connection);
      }
    }
    // Whatever happened, the next case starts on a fresh connection.
    StopFetcher();
    MakeFetcher();
  }
}

TEST_F(ExchangeTest, RequestBytes) {
  HTTPFetcherParams p = Params();
  MakeFetcher(p);
  server.SetDefaultReply(Reply(200, {}, "x"));
  // The four rows become requests 0 to 3. The checks after the loop use the fixed indexes 4 to 6
  // and a total of 7, so a row added here shifts them all.
  const struct {
    const char* name;
    FetchRequest request;
    const char* line;
    const char* range;  // "" when absent
    const char* cacheControl;
  } kCases[] = {
      {"whole resource", Get(Url("/f")), "GET /f HTTP/1.1", "", ""},
      {"open range", Get(Url("/f"), 100), "GET /f HTTP/1.1", "bytes=100-", ""},
      {"closed range", Get(Url("/f"), 100, 50), "GET /f HTTP/1.1", "bytes=100-149", ""},
      {"beyond 4 GiB", Get(Url("/f"), 5000000000ull, 2), "GET /f HTTP/1.1", "bytes=5000000000-5000000001", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.RequestCount();
    Run(c.request);
    ASSERT_TRUE(server.WaitForRequests(before + 1, 5s));
    collector::Request r = server.Requests().back();
    EXPECT_EQ(r.request_line, c.line);
    // The last byte of a range is inclusive: offset 100 and size 50 end at 100 + 50 - 1 = 149. The
    // row beyond 4 GiB would show an offset cut to 32 bits, as 5000000000 would turn into
    // 705032704.
    EXPECT_EQ(r.HeaderValue("Range"), c.range);
    EXPECT_EQ(r.HeaderValue("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(r.HeaderValue("Connection"), "keep-alive");
    EXPECT_EQ(r.HeaderValue("Cache-Control"), c.cacheControl);
    // Host and Connection are sent with each of these requests and Range makes the third. The
    // count catches a header that no other line here asks about.
    EXPECT_EQ(r.headers.size(), std::string(c.range).empty() ? 2u : 3u);
  }

  // HEAD, cache-busting and the absolute form of a proxy request.
  FetchRequest head = Get(Url("/f"));
  // A size request goes out as HEAD for the same path.
  head.type = FETCH_REQ_SIZE;
  Run(head);
  // The URL already has a query, so the cache-busting parameters must be joined to it with "&".
  // The range is still sent as a header too, 10 + 20 - 1 = 29 being its last byte.
  FetchRequest busting = Get(Url("/f?a=1"), 10, 20);
  busting.flags = FETCH_FLAG_NO_CACHE;
  Run(busting);
  FetchRequest proxied = Get("http://origin.invalid:81/f");
  // With the address filled in, the fetch skips name resolution. The origin's name therefore needs
  // no resolver entry, and the request reaches the collector in the role of the proxy.
  proxied.resource.address = NetworkAddress::Loopback4(server.port());
  proxied.flags = FETCH_FLAG_PROXY;
  Run(proxied);
  ASSERT_TRUE(server.WaitForRequests(7, 5s));
  auto all = server.Requests();
  EXPECT_EQ(all[4].request_line, "HEAD /f HTTP/1.1");
  EXPECT_EQ(all[4].HeaderValue("Range"), "");
  EXPECT_EQ(all[5].request_line, "GET /f?a=1&offset=10&size=20 HTTP/1.1");
  EXPECT_EQ(all[5].HeaderValue("Cache-Control"), "max-age=0, no-cache");
  EXPECT_EQ(all[5].HeaderValue("Range"), "bytes=10-29");
  EXPECT_EQ(all[6].request_line, "GET http://origin.invalid:81/f HTTP/1.1");
  // Host names the origin with its port, not the proxy the bytes are sent to.
  EXPECT_EQ(all[6].HeaderValue("Host"), "origin.invalid:81");
}

// The scripted reply has no Connection header, so the close asked for in the request must be
// enough to put the second fetch on another connection.
TEST_F(ExchangeTest, WithoutKeepAliveEveryRequestClosesItsConnection) {
  HTTPFetcherParams p = Params();
  p.keepAlive = false;
  MakeFetcher(p);
  server.SetDefaultReply(Reply(200, {}, "x"));
  Run(Get(Url("/a")));
  Run(Get(Url("/b")));
  ASSERT_TRUE(server.WaitForRequests(2, 5s));
  auto r = server.Requests();
  EXPECT_EQ(r[0].HeaderValue("Connection"), "close");
  EXPECT_NE(r[0].connection, r[1].connection);
}

TEST_F(ExchangeTest, HeadGivesTheSizeWithoutABody) {
  MakeFetcher();
  // The reply announces 12345 bytes and sends none, as an answer to HEAD does. A fetcher that
  // waited for them would swallow the reply to /ok as body.
  server.SetReply("/f", Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 12345\r\n\r\n"));
  server.SetReply("/ok", Reply(200, {}, "fine"));
  FetchRequest head = Get(Url("/f"));
  head.type = FETCH_REQ_SIZE;
  auto s = Run(head);
  EXPECT_EQ(s->result, FETCH_OK);
  EXPECT_EQ(s->sink->begins, 1);
  EXPECT_EQ(s->sink->begun.size, 12345u);
  EXPECT_EQ(s->sink->begun.totalSize, 12345u);
  EXPECT_EQ(s->sink->data, "");
  // Nothing was read as a body: the connection goes on in step.
  EXPECT_EQ(Run(Get(Url("/ok")))->sink->data, "fine");
}

TEST_F(ExchangeTest, RangeRewritesTheResourceBeforeBegin) {
  MakeFetcher();
  // The sink's values come from Content-Range: the offset is 100, the size is 149 - 100 + 1 = 50
  // and the total is 1000.
  server.SetReply("/f", Reply(206, {{"Content-Range", "bytes 100-149/1000"}}, std::string(50, 'r')));
  auto s = Run(Get(Url("/f"), 100, 50));
  EXPECT_EQ(s->result, FETCH_OK);
  EXPECT_EQ(s->sink->begun.offset, 100u);
  EXPECT_EQ(s->sink->begun.size, 50u);
  EXPECT_EQ(s->sink->begun.totalSize, 1000u);
  EXPECT_TRUE(s->sink->contiguous);
  // A server that ignores the range answers 200 with everything: Begin sees offset 0.
  server.SetReply("/g", Reply(200, {}, std::string(1000, 'w')));
  // The fetch succeeds although 1000 bytes from offset 0 answer a request for 50 bytes from 100. A
  // sink must place its data by what Begin tells it and not by what was requested.
  auto g = Run(Get(Url("/g"), 100, 50));
  EXPECT_EQ(g->result, FETCH_OK);
  EXPECT_EQ(g->sink->begun.offset, 0u);
  EXPECT_EQ(g->sink->begun.size, 1000u);
}

TEST_F(ExchangeTest, SinksThatRefuse) {
  MakeFetcher();
  // The body is far longer than the 10 set as the refusal point below, so a large part of it is
  // still unread when the sink refuses.
  server.SetReply("/f", Reply(200, {}, std::string(200000, 'd')));
  server.SetReply("/ok", Reply(200, {}, "fine"));
  // The state is built by hand here because the refusal must be set before the fetch starts.
  auto refusesBegin = std::make_shared<FetchState>();
  refusesBegin->sink->refuseBegin = true;
  Start(Get(Url("/f")), refusesBegin);
  ASSERT_TRUE(refusesBegin->Wait());
  EXPECT_EQ(refusesBegin->result, FETCH_ERR_REJECTED);
  EXPECT_EQ(refusesBegin->sink->data, "");

  auto refusesContent = std::make_shared<FetchState>();
  refusesContent->sink->refuseAfter = 10;
  Start(Get(Url("/f")), refusesContent);
  ASSERT_TRUE(refusesContent->Wait());
  EXPECT_EQ(refusesContent->result, FETCH_ERR_REJECTED);
  // A refusal in the middle of the body still ends the sink, and only once.
  EXPECT_EQ(refusesContent->sink->ends, 1);
  // The unread rest closed the connection; the next fetch has a new one.
  EXPECT_EQ(Run(Get(Url("/ok")))->result, FETCH_OK);
  auto r = server.Requests();
  // The first entry is the fetch refused in Begin, and the last is the one for /ok, after both
  // refusals.
  EXPECT_NE(r[0].connection, r.back().connection);
}

TEST_F(ExchangeTest, ResetIsANetworkError) {
  MakeFetcher();
  // Only 3 of the 1000 announced bytes are sent before the reset, so the fetch cannot complete
  // whichever of the two the client notices first.
  server.SetReply("/x", Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc", Then::kReset));
  auto s = Run(Get(Url("/x")));
  // The reset may overtake the bytes sent ahead of it.
  EXPECT_EQ(s->result, FETCH_ERR_NETWORK);
  EXPECT_EQ(s->sink->ends, 1);
}

TEST_F(ExchangeTest, NotFoundLogsAndRecordsTruncation) {
  // Both captures stand before the fetcher is made, so they cover its whole run.
  DiagCapture lines("HttpFetcherImpl");
  DiagCapture analytic("analytic");
  MakeFetcher();
  server.SetReply("/game/missing", Reply(404));
  EXPECT_EQ(Run(Get(Url("/game/missing")))->result, FETCH_ERR_NOT_FOUND);
  const std::string addr = "127.0.0.1:" + std::to_string(server.port());
  // Exactly one line and one record are expected. The log line carries the full URL, while the
  // record splits it into host and path.
  EXPECT_EQ(lines.Count("HTTP: truncated in '" + addr + "' " + Url("/game/missing") + " : 404"), 1u);
  EXPECT_EQ(analytic.Count("|error=truncated|status=404|addr=" + addr + "|host=127.0.0.1|path=/game/missing"), 1u);
}

TEST_F(ExchangeTest, Redirects) {
  MakeFetcher();
  server.SetReply("/final", Reply(206, {{"Content-Range", "bytes 5-9/100"}}, "56789"));
  // Chains of 1, 10 and 11 hops: /cN/k leads to /cN/k+1, the last one to /final.
  for (int hops : {1, 10, 11}) {
    const std::string base = "/c" + std::to_string(hops) + "/";
    for (int k = 0; k < hops; ++k) {
      // The last hop leaves the chain: with one hop, /c1/0 leads straight to /final. Even steps
      // answer 302 and odd ones 307, so the longer chains mix both codes.
      const std::string next = k + 1 < hops ? Url(base + std::to_string(k + 1)) : Url("/final");
      server.SetReply(base + std::to_string(k), Reply(k % 2 ? 307 : 302, {{"Location", next}}, "moved"));
    }
    SCOPED_TRACE(hops);
    auto s = Run(Get(Url(base + "0"), 5, 5));
    // Ten redirects are followed and the eleventh is refused. The chain of 10 makes 11 requests
    // including /final; the chain of 11 also makes 11, the last for /c11/10, and never asks for
    // /final.
    if (hops <= 10) {
      EXPECT_EQ(s->result, FETCH_OK);
      EXPECT_EQ(s->sink->data, "56789");
      EXPECT_EQ(s->sink->issues, hops + 1);
      EXPECT_EQ(s->sink->issued.back(), Url("/final"));
    } else {
      EXPECT_EQ(s->result, FETCH_ERR_PROTOCOL);
      // The redirect responses have bodies of their own, but the sink is not begun for them.
      EXPECT_EQ(s->sink->begins, 0);
      EXPECT_EQ(s->sink->issues, 11);
    }
  }
  // The redirect keeps the range.
  auto r = server.Requests();
  // The last request so far is /c11/10, reached through ten redirects, and it still carries the
  // range of the first.
  EXPECT_EQ(r.back().HeaderValue("Range"), "bytes=5-9");

  // A loop ends too.
  server.SetReply("/loop", Reply(301, {{"Location", Url("/loop")}}));
  auto loop = Run(Get(Url("/loop")));
  EXPECT_EQ(loop->result, FETCH_ERR_PROTOCOL);
  // The first request and ten followed redirects, the same limit as for the chains.
  EXPECT_EQ(loop->sink->issues, 11);

  // Another scheme needs another network: not followed.
  server.SetReply("/tls", Reply(302, {{"Location", "https://127.0.0.1:" + std::to_string(server.port()) + "/x"}}));
  auto tls = Run(Get(Url("/tls")));
  EXPECT_EQ(tls->result, FETCH_ERR_PROTOCOL);
  EXPECT_EQ(tls->sink->issues, 1);

  // "Refresh" on a 200, to another name of the same server through the resolver.
  AddName("other.test", NetworkAddress::Loopback4(server.port()));
  // The target must be found despite the spaces around "=". The body "old" belongs to the
  // redirecting response and must not reach the sink.
  server.SetReply("/refresh", Reply(200, {{"Refresh", "5; URL = http://other.test/final"}}, "old"));
  auto refresh = Run(Get(Url("/refresh"), 5, 5));
  EXPECT_EQ(refresh->result, FETCH_OK);
  EXPECT_EQ(refresh->sink->data, "56789");
  // The URL names no port, so Host has none, although the connection goes to the collector's port.
  // That port came with the resolved address and was kept.
  EXPECT_EQ(server.Requests().back().HeaderValue("Host"), "other.test");
}

}  // namespace
}  // namespace tzl::testing
