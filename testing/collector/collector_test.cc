// The collector's own checks, with a raw socket client so that nothing else is involved.

#include "testing/collector/collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;

// Connects to 127.0.0.1:port; -1 with errno on failure.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, so the reason for the failed connect is kept across it; the
    // kRefuse check reads errno right after this returns.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into a failed check instead of a SIGPIPE that
// would end the whole test program. A partial send counts as a failure too. The assertion leaves
// only this function, so the calling test goes on after it.
void Send(int fd, const std::string& data) {
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Reads until `want` appears, the peer closes, or the wait runs out.
std::string ReadUntil(int fd, const std::string& want, std::chrono::milliseconds wait = 2000ms) {
  // Returns whatever came, also when `want` never did, so callers compare the text themselves. One
  // recv may take bytes beyond `want`; they are part of the result and not kept for the next call.
  std::string got;
  // The deadline is fixed once, so bytes that trickle in do not prolong the wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (got.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Stopping here also keeps a negative time from poll, which would wait without limit.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// True only for an orderly close, where recv gives 0. A reset gives -1 and an unread byte gives 1,
// and both count as not closed, so a test must read the whole answer first.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

TEST(Collector, RecordsRequestsAsTheyArrive) {
  collector::Collector server;
  server.SetReply("/submit/x", collector::Reply(201, {{"X-Geoip-Region", "EU"}}, "made"));

  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  // Two requests on one connection: a sized body, then a chunked one, in absolute form.
  Send(fd, "POST /submit/x?q=1 HTTP/1.1\r\nHost: h\r\nB: 1\r\nA: 2\r\nb: 3\r\nContent-Length: 5\r\n\r\n" +
               std::string("a\0b\r\n", 5));
  EXPECT_NE(ReadUntil(fd, "made").find("HTTP/1.1 201 Created\r\nX-Geoip-Region: EU\r\nContent-Length: 4\r\n\r\nmade"),
            std::string::npos);
  Send(fd,
       "Unknown HTTP Request http://other.invalid/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // No reply is set for /p, so the default one answers: 200 with an empty body, which makes the
  // blank line the end of the response.
  EXPECT_NE(ReadUntil(fd, "\r\n\r\n").find("HTTP/1.1 200 OK"), std::string::npos);
  ::close(fd);

  ASSERT_TRUE(server.WaitForRequests(2, 2s));
  auto reqs = server.Requests();
  EXPECT_EQ(reqs[0].request_line, "POST /submit/x?q=1 HTTP/1.1");
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/submit/x");
  // Host, B, A, b and Content-Length: the repeated name stays a separate entry in its place.
  ASSERT_EQ(reqs[0].headers.size(), 5u);
  EXPECT_EQ(reqs[0].headers[1], (collector::Header{"B", "1"}));
  EXPECT_EQ(reqs[0].headers[2], (collector::Header{"A", "2"}));
  EXPECT_EQ(reqs[0].headers[3], (collector::Header{"b", "3"}));
  // Names compare without case here, so B and b both count, and the value is that of B, which came
  // first.
  EXPECT_EQ(reqs[0].HeaderCount("b"), 2u);
  EXPECT_EQ(reqs[0].HeaderValue("b"), "1");
  EXPECT_EQ(reqs[0].body, std::string("a\0b\r\n", 5));
  // The line has five words. The last two are the target and the version, and all before them is
  // the method, spaces included.
  EXPECT_EQ(reqs[1].method, "Unknown HTTP Request");
  EXPECT_EQ(reqs[1].target, "http://other.invalid/p");
  EXPECT_EQ(reqs[1].path, "/p");
  EXPECT_EQ(reqs[1].request_line, "Unknown HTTP Request http://other.invalid/p HTTP/1.1");
  // The chunks of 3 and 2 bytes are joined, without their size lines.
  EXPECT_EQ(reqs[1].body, "abcde");
  EXPECT_EQ(reqs[0].connection, 1);
  EXPECT_EQ(reqs[1].connection, 1);
}

TEST(Collector, AbsoluteFormTargetsMatchByPath) {
  collector::Collector server;
  server.SetReply("/p", collector::Reply(404));
  int fd = Connect(server.port());
  // The reply is set for "/p", so the host and the query must both be dropped for the 404 to be
  // chosen. "Connection: close" is what makes the server close after it.
  Send(fd, "GET http://other.invalid/p?x HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ReadUntil(fd, "\r\n\r\n").find("404 Not Found"), std::string::npos);
  EXPECT_TRUE(PeerClosed(fd));
  ::close(fd);
  EXPECT_EQ(server.Requests().at(0).path, "/p");
}

TEST(Collector, Misbehaviours) {
  collector::Collector server;

  // Every mode below runs on the same collector and port, so each switch must also undo the mode
  // before it.
  server.SetMisbehaviour(collector::Misbehaviour::kRefuse);
  EXPECT_EQ(Connect(server.port()), -1);
  EXPECT_EQ(errno, ECONNREFUSED);

  server.SetMisbehaviour(collector::Misbehaviour::kCloseAfterAccept);
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(PeerClosed(fd));
  ::close(fd);

  server.SetMisbehaviour(collector::Misbehaviour::kStallAfterAccept);
  fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  // The send succeeds although the server never reads, because the kernel takes the bytes. Silence
  // can only be shown by letting the full 300 ms pass.
  Send(fd, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadUntil(fd, "HTTP", 300ms), "");
  ::close(fd);

  server.SetMisbehaviour(collector::Misbehaviour::kUnanswered);
  {
    // Connect() would block here until the kernel gives up, so this socket is non-blocking and its
    // connect returns at once, still in progress.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // POLLOUT is reported when a connect ends, whether it succeeded or failed, so a poll that
    // times out tells this mode from a refusal as well.
    pollfd p{c, POLLOUT, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0);  // the handshake never completes
    ::close(c);
  }

  server.SetMisbehaviour(collector::Misbehaviour::kNone);
  fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  Send(fd, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(ReadUntil(fd, "\r\n\r\n").find("200 OK"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(server.RequestCount(), 1u);  // the stalled connection's request was never read
  // The closed, the stalled and the served connection; the refused and the unanswered attempts
  // were never accepted and are not counted.
  EXPECT_EQ(server.Connections().size(), 3u);
}

TEST(Collector, PerPathStallCloseAndDelay) {
  collector::Collector server;
  server.SetReply("/stall", collector::Reply::Stall());
  server.SetReply("/close", collector::Reply::Close());
  server.SetReply("/slow", collector::Reply::Delayed(300ms, 204));

  // This connection stays open and unanswered while the next two are served, which shows that one
  // stall does not hold up the others.
  int stalled = Connect(server.port());
  Send(stalled, "GET /stall HTTP/1.1\r\n\r\n");
  int closed = Connect(server.port());
  Send(closed, "GET /close HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(PeerClosed(closed));
  int slow = Connect(server.port());
  // Taken before the request is sent, so the measured time cannot come out shorter than the
  // server's delay.
  auto start = std::chrono::steady_clock::now();
  Send(slow, "GET /slow HTTP/1.1\r\n\r\n");
  std::string answer = ReadUntil(slow, "\r\n\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // A 204 goes out without a Content-Length, unlike the 200 and 201 answers.
  EXPECT_EQ(answer, "HTTP/1.1 204 No Content\r\n\r\n");
  EXPECT_EQ(ReadUntil(stalled, "HTTP", 100ms), "");
  // The stalled and the closed request are recorded as well, though neither got an answer.
  EXPECT_TRUE(server.WaitForRequests(3, 2s));
  for (int fd : {stalled, closed, slow}) ::close(fd);
  // Destroying the collector ends the stall.
}

TEST(Collector, RawRepliesWhatFollowsAndGathering) {
  collector::Collector server;
  // Without a length only the end of the connection marks the end of the body, hence kClose.
  server.SetReply("/raw", collector::Reply::Raw("HTTP/1.1 404 Gone\r\n\r\nno length", collector::Reply::Then::kClose));
  // Nine bytes are announced and three sent before the reset: a body cut short.
  server.SetReply("/reset", collector::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
                                                  collector::Reply::Then::kReset));
  collector::Reply gathered(200, {}, "a");
  gathered.gather = 3;
  server.SetReply("/g", gathered);

  int fd = Connect(server.port());
  Send(fd, "GET /raw HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadUntil(fd, "length"), "HTTP/1.1 404 Gone\r\n\r\nno length");
  EXPECT_TRUE(PeerClosed(fd));
  ::close(fd);

  fd = Connect(server.port());
  Send(fd, "GET /reset HTTP/1.1\r\n\r\n");
  EXPECT_NE(ReadUntil(fd, "abc").find("abc"), std::string::npos);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char c;
  // After a reset recv fails, where an orderly close would give 0, so PeerClosed cannot be used
  // for this case.
  EXPECT_EQ(::recv(fd, &c, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(fd);

  // Nothing is answered until three requests are in; then all three are, in order.
  fd = Connect(server.port());
  Send(fd, "GET /g HTTP/1.1\r\n\r\nGET /g HTTP/1.1\r\n\r\n");
  // The 200 ms lie well inside the default gather_wait of 5 s, so the silence comes from the
  // gathering.
  EXPECT_EQ(ReadUntil(fd, "HTTP", 200ms), "");
  Send(fd, "GET /g HTTP/1.1\r\n\r\n");
  const std::string one = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na";
  // Requests already answered still count towards the three. Otherwise the second would wait out
  // gather_wait, longer than the 2 s ReadUntil allows.
  EXPECT_EQ(ReadUntil(fd, one + one + one), one + one + one);
  ::close(fd);
  ASSERT_TRUE(server.WaitForRequests(5, 2s));
  // Entries 0 and 1 are /raw and /reset, so the gathered ones start at 2. The first had two
  // requests behind it and the second had one.
  EXPECT_EQ(server.Requests()[2].ahead, 2);
  EXPECT_EQ(server.Requests()[3].ahead, 1);
  EXPECT_EQ(server.Requests()[0].ahead, -1);
}

TEST(Collector, MakesATestPki) {
  // mkdtemp writes the final name over the X's, so this must be a writable array; afterwards it
  // holds the folder's path.
  char tmpl[] = "/tmp/collector_pki_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  collector::TestPki pki = collector::MakeTestPki(tmpl, "t");
  for (const std::string& f : {pki.ca_file, pki.cert_file, pki.key_file}) {
    std::ifstream in(f);
    std::string first;
    std::getline(in, first);
    // rfind from position 0 tests for a prefix. A file that is missing or empty leaves `first`
    // empty and fails here.
    EXPECT_EQ(first.rfind("-----BEGIN ", 0), 0u) << f;
  }
  // A TLS collector starts with it.
  collector::Collector server(collector::TlsFiles{pki.cert_file, pki.key_file});
  EXPECT_EQ(server.BaseUrl(), "https://127.0.0.1:" + std::to_string(server.port()));
  std::string cmd = std::string("rm -rf ") + tmpl;
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
