/*
 * Runs the TLS network end to end over loopback, with nginx, a small blocking OpenSSL server and
 * the collector as peers. The fixture lays a TLS network over its base fixture's plain one and
 * sets the trust store that peers are checked against; a test that needs another CA replaces it
 * before connecting. Operations complete through actions, so a test starts one with the slots of
 * an Op and blocks in Wait before it reads them. Tests that need nginx skip themselves where it is
 * not installed.
 */
#include "net/tls/tls_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "net/base/diag_capture.h"
#include "net/fetcher/http_fetcher_test_util.h"
#include "net/tls/tls_filter.h"
#include "testing/collector/collector.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"

namespace tzl {
namespace {

using namespace std::chrono_literals;

// The standard fixes the output of mt19937, so a seed gives the same bytes in each run and a
// failure can be repeated. Each 32-bit draw is cut to its low byte.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A one-connection TLS server on 127.0.0.1 over blocking sockets and OpenSSL, for the
// behaviours nginx does not show: closing right after its first handshake record, closing
// without close_notify, reading a large upload.
class RawTlsServer {
 public:
  enum Mode { kCloseAfterServerHello, kHandshakeThenAbort, kDigestUpload };

  // The socket listens before the constructor returns, so a client may connect at once: the kernel
  // queues it until Serve accepts. The thread starts last because it uses the context and the
  // listener.
  RawTlsServer(const collector::TlsTestCertificates::Leaf& leaf, Mode mode, size_t uploadSize = 0)
      : m_mode(mode), m_uploadSize(uploadSize) {
    m_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(m_ctx, leaf.cert_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(m_ctx, leaf.key_file.c_str(), SSL_FILETYPE_PEM);
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(m_listener, 4);
    socklen_t len = sizeof a;
    // The address was bound with port 0, so the kernel chose a free port; this reads back which
    // one.
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~RawTlsServer() {
    // Wakes an accept4 still blocked because no client came, so that the join can end. The
    // descriptor is closed only after the join, while no other thread can be using it.
    shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    close(m_listener);
    SSL_CTX_free(m_ctx);
  }
  uint16_t port() const { return m_port; }
  std::string digest() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_digest;
  }

 private:
  void Serve() {
    int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // A client that goes silent makes a receive fail after 30 seconds, which ends the thread and
    // lets the destructor's join return.
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (m_mode == kCloseAfterServerHello) {
      // Feed the ClientHello to a memory server and send only the first record it answers.
      SSL* ssl = SSL_new(m_ctx);
      BIO* in = BIO_new(BIO_s_mem());
      BIO* out = BIO_new(BIO_s_mem());
      // The SSL object now owns both BIOs; SSL_free releases them.
      SSL_set_bio(ssl, in, out);
      SSL_set_accept_state(ssl);
      char buf[16384];
      // The ClientHello may arrive in pieces, so input is fed until the server side has produced
      // output. The handshake call's result is ignored: before the client's next flight it can
      // only ask for more.
      for (int i = 0; i < 100 && BIO_ctrl_pending(out) == 0; ++i) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        BIO_write(in, buf, static_cast<int>(n));
        SSL_do_handshake(ssl);
      }
      unsigned char header[5];
      if (BIO_read(out, header, 5) == 5) {
        // A TLS record header is a type, two version bytes and a big-endian body length. Length
        // bytes 0 and 122 give 0 << 8 | 122 = 122, so 127 bytes are sent with the header.
        size_t body = size_t{header[3]} << 8 | header[4];
        std::string record(reinterpret_cast<char*>(header), 5);
        record.resize(5 + body);
        BIO_read(out, &record[5], static_cast<int>(body));
        // With MSG_NOSIGNAL a client that has already gone gives an error here instead of a
        // SIGPIPE that would end the test process.
        send(fd, record.data(), record.size(), MSG_NOSIGNAL);
      }
      SSL_free(ssl);
      close(fd);
      return;
    }
    SSL* ssl = SSL_new(m_ctx);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the
    // close below is needed.
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1 && m_mode == kDigestUpload) {
      std::string got;
      char buf[65536];
      // Counts bytes instead of waiting for the end of the stream: the client keeps its connection
      // open to read the digest.
      while (got.size() < m_uploadSize) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      std::string d = netbench::Md5Hex(got);
      SSL_write(ssl, d.data(), static_cast<int>(d.size()));
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_digest = d;
      }
      // Sends close_notify, so the client sees an orderly end after the digest instead of
      // NET_ERR_NOT_CONNECTED.
      SSL_shutdown(ssl);
    }
    // kHandshakeThenAbort: the socket closes without close_notify.
    SSL_free(ssl);
    close(fd);
  }

  Mode m_mode;
  size_t m_uploadSize;
  SSL_CTX* m_ctx;
  int m_listener;
  uint16_t m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  std::string m_digest;
};

// Completion slots of one operation the test waits for.
struct Op {
  // Starts as a failure, so an operation that completes without storing a result cannot pass for
  // NET_OK.
  NetworkResult result = NET_ERR_FAILURE;
  uint32_t size = 0;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  // The action captures this Op, so the Op must stay alive until the action has run.
  Action action() {
    return MakeAction([this] {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      // Notified under the lock: the waiter cannot leave Wait and destroy the Op before this call
      // has returned.
      cv.notify_all();
    });
  }
  bool Wait(std::chrono::milliseconds t = 30s) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers an action that ran before the wait began, as well as spurious wakeups.
    // False means the time ran out.
    return cv.wait_for(lock, t, [this] { return done; });
  }
};

class TLSNetworkTest : public tzl::testing::FetcherTest {
 protected:
  static void SetUpTestSuite() {
    s_dir = new netbench::TempDir();
    s_certs = new collector::TlsTestCertificates(collector::MakeTlsTestCertificates(s_dir->path(), "tlsnet"));
  }
  static void TearDownTestSuite() {
    delete s_certs;
    delete s_dir;
  }
  void SetUp() override {
    FetcherTest::SetUp();
    TLSSetTrustStore(s_certs->ca_file);
    ASSERT_EQ(TLSNetwork::Create(&tls, network), NET_OK);
  }
  void TearDown() override {
    // Drops the TLS network, and with it its reference to the inner one, before the base fixture
    // tears down.
    tls.reset();
    FetcherTest::TearDown();
    TLSSetTrustStore("");
  }

  // A null leaf serves plain HTTP. Returns null when nginx is not available, which callers turn
  // into a skip.
  std::unique_ptr<netbench::Nginx> StartNginx(const collector::TlsTestCertificates::Leaf* leaf,
                                              const std::string& serverConfig = "") {
    if (!netbench::Nginx::Available()) return nullptr;
    netbench::NginxOptions o;
    o.root = www.path();
    o.server_config = serverConfig;
    if (leaf) {
      o.tls_cert = leaf->cert_file;
      o.tls_key = leaf->key_file;
    }
    return std::make_unique<netbench::Nginx>(o);
  }

  // The address is always loopback; host is the separate name that the peer's certificate must
  // match.
  std::shared_ptr<NetworkConnection> Connection(uint16_t port, const std::string& host) {
    std::shared_ptr<NetworkConnection> c;
    EXPECT_EQ(tls->CreateConnection(&c, NetworkAddress::Loopback4(port), host), NET_OK);
    return c;
  }

  NetworkResult ConnectAndWait(const std::shared_ptr<NetworkConnection>& c) {
    Op op;
    c->Connect(&op.result, op.action());
    EXPECT_TRUE(op.Wait());
    return op.result;
  }

  // Sends all of data, a Send at a time, as a user of the connection does with partial sends.
  void SendAll(const std::shared_ptr<NetworkConnection>& c, const std::string& data, int* sends = nullptr) {
    size_t done = 0;
    int count = 0;
    while (done < data.size()) {
      Op op;
      // Send reads the size as the bytes offered and leaves in it the bytes taken, so it is set
      // anew for each round.
      op.size = static_cast<uint32_t>(data.size() - done);
      c->Send(data.data() + done, &op.size, &op.result, op.action());
      ASSERT_TRUE(op.Wait());
      ASSERT_EQ(op.result, NET_OK);
      // A successful Send that took nothing would keep this loop going forever. The assertion
      // leaves SendAll only, not the calling test.
      ASSERT_GT(op.size, 0u);
      done += op.size;
      ++count;
    }
    if (sends) *sends = count;
  }

  // Reads until the stream ends or fails; the last result is returned.
  NetworkResult ReadAll(const std::shared_ptr<NetworkConnection>& c, std::string* out) {
    for (int i = 0; i < 100000; ++i) {
      char buf[65536];
      Op op;
      op.size = sizeof buf;
      c->Recv(buf, &op.size, &op.result, op.action());
      if (!op.Wait()) return NET_ERR_CONNECTION_TIMED_OUT;
      // NET_OK with no bytes is the orderly end of the stream, so a NET_OK from ReadAll means the
      // peer closed properly.
      if (op.result != NET_OK || op.size == 0) return op.result;
      out->append(buf, op.size);
    }
    return NET_ERR_FAILURE;
  }

  static netbench::TempDir* s_dir;
  static collector::TlsTestCertificates* s_certs;
  netbench::TempDir www;
  std::shared_ptr<Network> tls;
};

netbench::TempDir* TLSNetworkTest::s_dir = nullptr;
collector::TlsTestCertificates* TLSNetworkTest::s_certs = nullptr;

struct PeerCase {
  const char* name;
  // A pointer to member, because the parameters are built before SetUpTestSuite has made any
  // certificates. The test applies it to s_certs when it runs.
  collector::TlsTestCertificates::Leaf collector::TlsTestCertificates::*leaf;  // none: plain HTTP
  const char* host;
  NetworkResult expected;
};

class TLSPeerTest : public TLSNetworkTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(TLSPeerTest, ConnectChecksThePeer) {
  const PeerCase& c = GetParam();
  auto nginx = StartNginx(c.leaf ? &((*s_certs).*(c.leaf)) : nullptr);
  if (!nginx) GTEST_SKIP() << "nginx is not installed";
  tzl::testing::DiagCapture lines("Network");
  auto conn = Connection(nginx->port(), c.host);
  EXPECT_EQ(ConnectAndWait(conn), c.expected) << c.name;
  // A rejected peer must be logged exactly once, neither silently dropped nor repeated.
  if (c.expected == NET_ERR_PROTOCOL) {
    EXPECT_EQ(lines.Count("OpenSSL TLS negotiation failed"), 1u);
  }
}

// Only a certificate that chains to the test CA, is in date and carries the requested name or IP
// address connects. The plain HTTP server fails too, since its answer to the ClientHello is not
// TLS.
INSTANTIATE_TEST_SUITE_P(
    Nginx, TLSPeerTest,
    ::testing::Values(
        PeerCase{"good", &collector::TlsTestCertificates::good, "localhost", NET_OK},
        PeerCase{"ip_san", &collector::TlsTestCertificates::ip_only, "127.0.0.1", NET_OK},
        PeerCase{"wrong_name", &collector::TlsTestCertificates::other_name, "localhost", NET_ERR_PROTOCOL},
        PeerCase{"self_signed", &collector::TlsTestCertificates::self_signed, "localhost", NET_ERR_PROTOCOL},
        PeerCase{"expired", &collector::TlsTestCertificates::expired, "localhost", NET_ERR_PROTOCOL},
        PeerCase{"plain_http", nullptr, "localhost", NET_ERR_PROTOCOL}),
    [](const ::testing::TestParamInfo<PeerCase>& i) { return std::string(i.param.name); });

// A peer that goes away in mid-handshake is reported as a lost connection, unlike a peer whose
// certificate or protocol is rejected, which gives NET_ERR_PROTOCOL.
TEST_F(TLSNetworkTest, ServerClosingAfterServerHelloFailsTheConnect) {
  RawTlsServer server(s_certs->good, RawTlsServer::kCloseAfterServerHello);
  auto conn = Connection(server.port(), "localhost");
  EXPECT_EQ(ConnectAndWait(conn), NET_ERR_NOT_CONNECTED);
}

TEST_F(TLSNetworkTest, ConnectFailingBeforeTheHandshakeMayBeTriedAgain) {
  netbench::TempDir d;
  collector::TestPki pki = collector::MakeTestPki(d.path(), "again");
  collector::Collector server({pki.cert_file, pki.key_file});
  // The collector has its own CA, so the fixture's trust store is replaced; TearDown resets it.
  TLSSetTrustStore(pki.ca_file);
  server.SetMisbehaviour(collector::Misbehaviour::kRefuse);
  auto conn = Connection(server.port(), "localhost");
  EXPECT_EQ(ConnectAndWait(conn), NET_ERR_CONNECTION_REFUSED);
  server.SetMisbehaviour(collector::Misbehaviour::kNone);
  // The same connection object is used again: a refusal comes before any TLS byte is exchanged and
  // must not use it up.
  EXPECT_EQ(ConnectAndWait(conn), NET_OK);
  const std::string request = "GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  SendAll(conn, request);
  std::string response;
  ReadAll(conn, &response);
  EXPECT_EQ(response.substr(0, 12), "HTTP/1.1 200");
}

TEST_F(TLSNetworkTest, EmptyHostNameFailsTheConnect) {
  RawTlsServer server(s_certs->good, RawTlsServer::kHandshakeThenAbort);
  auto conn = Connection(server.port(), "");
  EXPECT_EQ(ConnectAndWait(conn), NET_ERR_INVALID_ARGUMENT);
}

// The second Connect is refused without disturbing the first. An established connection gives the
// same NET_ERR_IN_PROGRESS to a third.
TEST_F(TLSNetworkTest, SecondConnectDuringTheHandshakeIsInProgress) {
  auto nginx = StartNginx(&s_certs->good);
  if (!nginx) GTEST_SKIP() << "nginx is not installed";
  auto conn = Connection(nginx->port(), "localhost");
  Op first, second;
  conn->Connect(&first.result, first.action());
  conn->Connect(&second.result, second.action());
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.result, NET_ERR_IN_PROGRESS);
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.result, NET_OK);
  Op third;
  conn->Connect(&third.result, third.action());
  ASSERT_TRUE(third.Wait());
  EXPECT_EQ(third.result, NET_ERR_IN_PROGRESS);
}

TEST_F(TLSNetworkTest, ReadsIssuedDuringTheHandshakeAreServedAfterItInOrder) {
  netbench::WriteFile(www / "hello.txt", "hello over tls");
  auto nginx = StartNginx(&s_certs->good);
  if (!nginx) GTEST_SKIP() << "nginx is not installed";
  auto conn = Connection(nginx->port(), "localhost");
  Op connect, header, rest;
  // Twenty bytes end inside a header name: the status line with its CRLF takes 17, leaving "Ser"
  // of "Server". The exact match below shows that the first queued read got the first bytes and
  // the second continued after them.
  char a[20], b[65536];
  header.size = sizeof a;
  rest.size = sizeof b;
  conn->Connect(&connect.result, connect.action());
  conn->Recv(a, &header.size, &header.result, header.action());
  conn->Recv(b, &rest.size, &rest.result, rest.action());
  const std::string request = "GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  Op send;
  send.size = static_cast<uint32_t>(request.size());
  conn->Send(request.data(), &send.size, &send.result, send.action());
  ASSERT_TRUE(connect.Wait());
  ASSERT_EQ(connect.result, NET_OK);
  ASSERT_TRUE(send.Wait());
  EXPECT_EQ(send.result, NET_OK);
  EXPECT_EQ(send.size, request.size());
  ASSERT_TRUE(header.Wait());
  ASSERT_TRUE(rest.Wait());
  EXPECT_EQ(header.result, NET_OK);
  EXPECT_EQ(std::string(a, header.size), "HTTP/1.1 200 OK\r\nSer");
  std::string response = std::string(a, header.size) + std::string(b, rest.size);
  // nginx ends a "Connection: close" response with close_notify: the end of the stream.
  EXPECT_EQ(ReadAll(conn, &response), NET_OK);
  EXPECT_NE(response.find("\r\n\r\nhello over tls"), std::string::npos);
  // Reads after the end find the connection ended.
  std::string more;
  EXPECT_EQ(ReadAll(conn, &more), NET_ERR_NOT_CONNECTED);
}

// A socket closed without close_notify may mean a truncated stream, so reads must not report it as
// the NET_OK end.
TEST_F(TLSNetworkTest, ServerClosingWithoutCloseNotifyEndsReadsWithNotConnected) {
  RawTlsServer server(s_certs->good, RawTlsServer::kHandshakeThenAbort);
  auto conn = Connection(server.port(), "localhost");
  ASSERT_EQ(ConnectAndWait(conn), NET_OK);
  std::string got;
  EXPECT_EQ(ReadAll(conn, &got), NET_ERR_NOT_CONNECTED);
}

TEST_F(TLSNetworkTest, LargeSendCompletesWithThePartTakenAndArrivesWhole) {
  const std::string data = RandomBytes(2 << 20, 11);
  RawTlsServer server(s_certs->good, RawTlsServer::kDigestUpload, data.size());
  auto conn = Connection(server.port(), "localhost");
  ASSERT_EQ(ConnectAndWait(conn), NET_OK);
  Op first;
  first.size = static_cast<uint32_t>(data.size());
  conn->Send(data.data(), &first.size, &first.result, first.action());
  ASSERT_TRUE(first.Wait());
  ASSERT_EQ(first.result, NET_OK);
  EXPECT_GT(first.size, 0u);
  // 2 << 20 is 2097152 bytes, more than one Send accepts: it completes with a part, and the caller
  // must offer the rest.
  EXPECT_LT(first.size, data.size());
  int sends = 0;
  SendAll(conn, data.substr(first.size), &sends);
  std::string reply;
  EXPECT_EQ(ReadAll(conn, &reply), NET_OK);
  // The digest covers the first part and all later sends, so a byte lost, doubled or reordered
  // where they join would change it.
  EXPECT_EQ(reply, netbench::Md5Hex(data));
}

TEST_F(TLSNetworkTest, ShutdownWriteDuringConnectCancelsConnectAndWritesOnly) {
  // The peer accepts and never answers the client's hello: the connect is still in its
  // handshake when the write side shuts, however late this thread gets to it.
  collector::Collector server;
  server.SetMisbehaviour(collector::Misbehaviour::kStallAfterAccept);
  auto conn = Connection(server.port(), "localhost");
  Op connect, write, read;
  char buf[16];
  read.size = sizeof buf;
  write.size = 4;
  conn->Connect(&connect.result, connect.action());
  conn->Send("abcd", &write.size, &write.result, write.action());
  conn->Recv(buf, &read.size, &read.result, read.action());
  EXPECT_EQ(conn->ShutdownWrite(), NET_OK);
  ASSERT_TRUE(connect.Wait());
  ASSERT_TRUE(write.Wait());
  EXPECT_EQ(connect.result, NET_CANCELED);
  EXPECT_EQ(write.result, NET_CANCELED);
  // Still pending after 200 ms: shutting the write side leaves queued reads alone. Close is what
  // cancels them, and waiting for that also keeps buf alive as long as the read may use it.
  EXPECT_FALSE(read.Wait(200ms));
  EXPECT_EQ(conn->Close(), NET_OK);
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.result, NET_CANCELED);
  EXPECT_EQ(conn->Close(), NET_ERR_NOT_CONNECTED);
}

TEST_F(TLSNetworkTest, AcceptorsAreNotImplemented) {
  std::shared_ptr<NetworkAcceptor> a;
  EXPECT_EQ(tls->CreateAcceptor(&a, NetworkAddress::Loopback4(0)), NET_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(tls->GetDispatcher(), network->GetDispatcher());
}

TEST_F(TLSNetworkTest, DestroyingTheNetworkEmitsTheSummary) {
  tzl::testing::DiagCapture records("analytic");
  // The fixture holds the only reference, so the network is destroyed here, while the capture is
  // listening. The reset in TearDown then has nothing to do.
  tls.reset();
  EXPECT_EQ(records.Count("|summary=tls_errors|libtls=openssl|neg_err="), 1u);
}

// The fetcher over the TLS network: https end to end.
TEST_F(TLSNetworkTest, FetcherServesHttpsFromNginx) {
  const std::string md5 = netbench::WriteRandomFile(www / "big.bin", 5 << 20, 4);
  auto nginx = StartNginx(&s_certs->good);
  if (!nginx) GTEST_SKIP() << "nginx is not installed";
  HTTPFetcherParams p = Params();
  // Replaces only the network, so the fetcher's requests go through TLS.
  p.network = tls;
  MakeFetcher(p);
  const std::string url = "https://localhost:" + std::to_string(nginx->port());
  auto whole = Run(tzl::testing::Get(url + "/big.bin"));
  EXPECT_EQ(whole->result, FETCH_OK);
  EXPECT_EQ(whole->md5(), md5);
  auto range = Run(tzl::testing::Get(url + "/big.bin", 1000, 100000));
  EXPECT_EQ(range->result, FETCH_OK);
  // The last argument of Get is a length, not an end position: 100000 bytes from offset 1000, not
  // 99000.
  EXPECT_EQ(range->sink->data.size(), 100000u);
  auto missing = Run(tzl::testing::Get(url + "/none"));
  EXPECT_EQ(missing->result, FETCH_ERR_NOT_FOUND);
  // nginx may write a log line after the client already has the response, so this waits for three.
  // The assertion also guards the log[2] access below.
  ASSERT_TRUE(nginx->WaitForAccessLog(3, 10s));
  // One connection carried all three.
  auto log = nginx->AccessLog();
  EXPECT_EQ(log[0].connection, log[2].connection);
}

}  // namespace
}  // namespace tzl
