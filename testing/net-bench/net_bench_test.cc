// The bench's own checks, with a blocking socket client so that nothing else is involved.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/net-bench/black_hole.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"

namespace {

using namespace std::chrono_literals;

int ConnectTo(const std::string& address, uint16_t port, int flags = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  a.sin_port = htons(port);
  // A non-blocking connect normally returns an error at once while it is still in progress, so
  // with SOCK_NONBLOCK the socket is handed back for the caller to poll. A failed blocking connect
  // gives -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && !(flags & SOCK_NONBLOCK)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the request and reads until the peer closes.
std::string Exchange(const std::string& address, uint16_t port, const std::string& request) {
  int fd = ConnectTo(address, port);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 10 seconds limit each silence, not the whole exchange. A time-out, an error or the
    // peer's close ends the loop, and whatever has arrived is returned.
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(NetBench, RandomFilesHaveTheirDigest) {
  netbench::TempDir dir;
  // The 5 extra bytes force a partial last block, and the path needs a folder that does not exist
  // yet.
  const std::string digest = netbench::WriteRandomFile(dir / "a/b.bin", 3 * 1024 * 1024 + 5, 7);
  // Reading the file back checks that the digest describes what reached the disk, not just the
  // buffer.
  EXPECT_EQ(digest, netbench::Md5OfFile(dir / "a/b.bin"));
  EXPECT_EQ(digest, netbench::WriteRandomFile(dir / "c.bin", 3 * 1024 * 1024 + 5, 7));
  EXPECT_NE(digest, netbench::WriteRandomFile(dir / "d.bin", 3 * 1024 * 1024 + 5, 8));
  EXPECT_EQ(netbench::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(netbench::Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(NetBench, NginxServesFilesAndLogsEachRequest) {
  if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  // Declared before the server, so the served folder outlives it.
  netbench::TempDir dir;
  netbench::WriteFile(dir / "www/hello.txt", "hello, bench");
  // Kept outside the inner scope so that the folder can be looked for after the server is
  // destroyed.
  std::string prefix;
  {
    netbench::Nginx nginx({.root = dir / "www", .server_config = "location /gone { return 404; }"});
    prefix = nginx.prefix();
    EXPECT_EQ(nginx.BaseUrl(), "http://127.0.0.1:" + std::to_string(nginx.port()));
    // Both requests go out in one send over one connection. The second asks for a close, which
    // ends Exchange without waiting for its time-out.
    std::string answer = Exchange(nginx.address(), nginx.port(),
                                  "GET /hello.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=7-\r\n\r\n"
                                  "GET /gone HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.find("206 Partial Content"), std::string::npos);
    // Offset 7 in "hello, bench" is the 'b', so the range holds the 5 bytes "bench"; the log's
    // byte count below is the same 5.
    EXPECT_NE(answer.find("\r\n\r\nbench"), std::string::npos);
    EXPECT_NE(answer.find("404 Not Found"), std::string::npos);
    // nginx logs a request after answering it, so the client can have the whole answer before the
    // line is in the file.
    ASSERT_TRUE(nginx.WaitForAccessLog(2, 10s));
    auto log = nginx.AccessLog();
    // Fatal on a mismatch, because the checks below index both entries.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].request, "GET /hello.txt HTTP/1.1");
    EXPECT_EQ(log[0].status, 206);
    EXPECT_EQ(log[0].range, "bytes=7-");
    EXPECT_EQ(log[0].bytes, 5u);
    EXPECT_EQ(log[1].status, 404);
    EXPECT_EQ(log[1].connection_header, "close");
    // One connection number and a request count of 2 show that the connection was reused.
    EXPECT_EQ(log[0].connection, log[1].connection);
    EXPECT_EQ(log[1].connection_requests, 2u);
  }
  // Stopped and its folder gone.
  EXPECT_NE(::access(prefix.c_str(), F_OK), 0);
}

TEST(NetBench, TwoNginxOnTwoLoopbackAddresses) {
  if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  netbench::TempDir dir;
  netbench::WriteFile(dir / "www/f", "x");
  netbench::Nginx a({.root = dir / "www"});
  netbench::Nginx b({.root = dir / "www", .address = "127.0.0.2"});
  // HTTP/1.0 without keep-alive makes nginx close after the answer, which is what ends Exchange.
  EXPECT_NE(Exchange("127.0.0.1", a.port(), "GET /f HTTP/1.0\r\n\r\n").find("200 OK"), std::string::npos);
  EXPECT_NE(Exchange("127.0.0.2", b.port(), "GET /f HTTP/1.0\r\n\r\n").find("200 OK"), std::string::npos);
  ASSERT_TRUE(b.WaitForAccessLog(1, 10s));
  EXPECT_EQ(b.AccessLog()[0].remote, "127.0.0.1");
}

TEST(NetBench, NginxRefusesToStartOnABadConfiguration) {
  if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  netbench::TempDir dir;
  try {
    // The constructor throws with nginx's own error output in the message, which names the
    // directive it rejected.
    netbench::Nginx bad({.root = dir.path(), .server_config = "no_such_directive on;"});
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_directive"), std::string::npos) << e.what();
  }
}

TEST(NetBench, BlackHoleNeverCompletesAConnect) {
  netbench::BlackHole hole;
  int fd = ConnectTo("127.0.0.1", hole.port(), SOCK_NONBLOCK);
  pollfd p{fd, POLLOUT, 0};
  // A connect that completes or fails makes the socket ready; 0 means that neither happened within
  // 300 ms.
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  ::close(fd);
}

}  // namespace
