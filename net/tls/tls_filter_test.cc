/*
 * Drives one client filter by hand against a plain OpenSSL server, with no socket between them.
 * The server reads and writes memory BIOs, and the harness carries the bytes: what the filter
 * wants to send goes into the server's input, and the server's output goes into the space the
 * filter lends. A test makes a filter, runs the handshake in rounds until it is ready or has
 * failed, then moves data and checks contents, states, buffer limits and counters. The trust store
 * and the failure counters are process-wide, so the store is set before a filter is made and
 * counter checks must allow for earlier tests.
 */
#include "net/tls/tls_filter.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <random>
#include <string>

#include "net/base/diag_capture.h"
#include "testing/collector/collector.h"
#include "testing/net-bench/files.h"

namespace tzl {
namespace {

// A fixed seed gives the same bytes on each run, so a failed comparison can be repeated. One
// generator output is spent per byte, of which the low eight bits are kept.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// An OpenSSL server over memory BIOs and a client filter, with the bytes carried by the test.
class FilterHarness {
 public:
  FilterHarness(const std::string& cert, const std::string& key) {
    m_ctx = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_file(m_ctx, cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM), 1);
    m_server = SSL_new(m_ctx);
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    // The server takes ownership of both BIOs here, so SSL_free in the destructor frees them too
    // and m_in and m_out must not be freed separately.
    SSL_set_bio(m_server, m_in, m_out);
    SSL_set_accept_state(m_server);
  }
  ~FilterHarness() {
    SSL_free(m_server);
    SSL_CTX_free(m_ctx);
  }

  // Client to server: everything the filter has to send, in pieces of at most step bytes.
  size_t ToServer(NetworkFilter* f, uint32_t step = UINT32_MAX) {
    size_t moved = 0;
    // Pointer and size are asked for anew in each turn, because ConsumeSend ends the loan of the
    // bytes. With step 70000, 150000 waiting bytes move as 70000, 70000 and 10000.
    while (f->GetSendSize() > 0) {
      uint32_t n = std::min(f->GetSendSize(), step);
      BIO_write(m_in, f->GetSendData(), static_cast<int>(n));
      f->ConsumeSend(n);
      moved += n;
    }
    return moved;
  }
  // Server to client: what the server wrote, as the filter asks for it.
  size_t ToClient(NetworkFilter* f) {
    size_t moved = 0;
    // Stops as soon as the filter wants no more, even if server bytes are left in m_out. The
    // caller then has to Read before a further call can move the rest.
    while (BIO_ctrl_pending(m_out) > 0 && f->GetState() == NetworkFilter::kNeedsData) {
      uint32_t want = f->GetRecvSpaceSize();
      EXPECT_GT(want, 0u);
      asked.push_back(want);
      uint8_t* space = f->GetRecvSpace();
      int n = BIO_read(m_out, space, static_cast<int>(want));
      f->CommitRecv(n > 0 ? static_cast<uint32_t>(n) : 0);
      moved += n > 0 ? n : 0;
    }
    return moved;
  }
  void ServerStep() {
    // OpenSSL's error queue belongs to the thread, and both ends run on this one, so entries left
    // by the client could be taken for errors of the server.
    ERR_clear_error();
    // With only part of a client flight at hand this call returns unfinished, which is no failure
    // here: the next round calls it again with more input.
    if (!SSL_is_init_finished(m_server)) SSL_do_handshake(m_server);
  }
  // Runs the handshake until the client is ready or has failed.
  void Handshake(NetworkFilter* f) {
    // The limit of 20 rounds turns a stalled handshake into a failed state check in the calling
    // test instead of an endless loop.
    for (int i = 0; i < 20 && f->GetState() != NetworkFilter::kReady && f->GetState() != NetworkFilter::kFailed; ++i) {
      ToServer(f);
      ServerStep();
      ToClient(f);
      // The client's read drives the handshake once it has its data.
      uint8_t none[1];
      // With no room offered, the read can move the handshake on but cannot take application bytes
      // that a test wants to see later.
      uint32_t n = 0;
      f->Read(none, &n);
    }
  }
  std::string ServerRead() {
    std::string out;
    char buf[65536];
    size_t n = 0;
    while (SSL_read_ex(m_server, buf, sizeof buf, &n) == 1) out.append(buf, n);
    return out;
  }
  void ServerWrite(const std::string& data) {
    // The memory BIO grows as needed, so a single call takes all the data, including the 100000
    // bytes that TLS has to split over several records.
    size_t n = 0;
    ASSERT_EQ(SSL_write_ex(m_server, data.data(), data.size(), &n), 1);
  }
  void ServerClose() { SSL_shutdown(m_server); }
  // The sizes the filter asked the socket for, in order.
  std::vector<uint32_t> asked;
  // Reads through the filter until it gives nothing more.
  std::string ClientRead(NetworkFilter* f) {
    std::string out;
    // Getting 0 bytes does not end the loop by itself, since the filter may hold only part of a
    // record. It ends when the filter wants nothing or the server's output is used up.
    for (int i = 0; i < 100000; ++i) {
      ToClient(f);
      char buf[16384];
      uint32_t n = sizeof buf;
      if (f->Read(buf, &n) != NET_OK || n == 0) {
        if (f->GetState() != NetworkFilter::kNeedsData || BIO_ctrl_pending(m_out) == 0) break;
        continue;
      }
      out.append(buf, n);
    }
    return out;
  }

 private:
  SSL_CTX* m_ctx;
  SSL* m_server;
  BIO* m_in;
  BIO* m_out;
};

class TLSFilterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new netbench::TempDir();
    s_certs = new collector::TlsTestCertificates(collector::MakeTlsTestCertificates(s_dir->path(), "filter"));
  }
  static void TearDownTestSuite() {
    // The certificates lie as files in the directory, so they go before it.
    delete s_certs;
    delete s_dir;
  }
  void SetUp() override {
    // Has to come before the test makes a filter, as the store applies to later connections;
    // TearDown puts the system's store back for tests that follow.
    TLSSetTrustStore(s_certs->ca_file);
    // TearDown compares against this count, so a failed internal check fails the test even when
    // its visible results are right.
    m_checks = CheckFailureCount();
  }
  void TearDown() override {
    TLSSetTrustStore("");
    EXPECT_EQ(CheckFailureCount(), m_checks);
  }
  hvz::intrusive_ptr<NetworkFilter> Client(const std::string& host) {
    hvz::intrusive_ptr<NetworkFilter> f;
    EXPECT_EQ(TLSNetworkFilter::Create(&f, TLSNetworkFilter::kClient, {}, host), NET_OK);
    return f;
  }

  static netbench::TempDir* s_dir;
  static collector::TlsTestCertificates* s_certs;
  uint64_t m_checks = 0;
};

netbench::TempDir* TLSFilterTest::s_dir = nullptr;
collector::TlsTestCertificates* TLSFilterTest::s_certs = nullptr;

TEST_F(TLSFilterTest, NewClientHasItsFirstFlightToSend) {
  auto f = Client("localhost");
  EXPECT_EQ(f->GetState(), NetworkFilter::kHasSendData);
  EXPECT_GT(f->GetSendSize(), 0u);
  FilterHarness h(s_certs->good.cert_file, s_certs->good.key_file);
  h.ToServer(f.get());
  // Waiting for the server: the filter asks for what the socket has, into its free room.
  EXPECT_EQ(f->GetState(), NetworkFilter::kNeedsData);
  EXPECT_EQ(f->GetRecvSpaceSize(), 24576u);
}

TEST_F(TLSFilterTest, EmptyHostNameAndServerModeAreRefused) {
  hvz::intrusive_ptr<NetworkFilter> f;
  EXPECT_EQ(TLSNetworkFilter::Create(&f, TLSNetworkFilter::kClient, {}, ""), NET_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(TLSNetworkFilter::Create(&f, TLSNetworkFilter::kServer, {}, "localhost"), NET_ERR_NOT_IMPLEMENTED);
}

TEST_F(TLSFilterTest, HandshakeThenDataBothWaysReadExactly) {
  FilterHarness h(s_certs->good.cert_file, s_certs->good.key_file);
  auto f = Client("localhost");
  h.Handshake(f.get());
  ASSERT_EQ(f->GetState(), NetworkFilter::kReady) << NetworkResultName(f->GetError());
  uint32_t n = 5;
  ASSERT_EQ(f->Write("hello", &n), NET_OK);
  EXPECT_EQ(n, 5u);
  h.ToServer(f.get());
  EXPECT_EQ(h.ServerRead(), "hello");
  const std::string reply = RandomBytes(100000, 7);
  h.ServerWrite(reply);
  // Forgets the sizes asked for during the handshake, so the loop below judges the data phase
  // alone.
  h.asked.clear();
  EXPECT_EQ(h.ClientRead(f.get()), reply);
  // Each receive asks for the free room, which always holds what the engine still wants.
  ASSERT_FALSE(h.asked.empty());
  for (size_t i = 0; i < h.asked.size(); ++i) EXPECT_GE(h.asked[i], 5u) << i;
  // All the data has been read, so one more read must report 0 bytes and leave the filter waiting
  // for input, not failed.
  uint32_t none = 1;
  char one[1];
  f->Read(one, &none);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(f->GetState(), NetworkFilter::kNeedsData);
  EXPECT_GE(f->GetRecvSpaceSize(), 24576u);  // all the free room
}

TEST_F(TLSFilterTest, WriteOf2MiBTakesWhatFitsUnder1MiB) {
  FilterHarness h(s_certs->good.cert_file, s_certs->good.key_file);
  auto f = Client("localhost");
  h.Handshake(f.get());
  ASSERT_EQ(f->GetState(), NetworkFilter::kReady);
  const std::string data = RandomBytes(2 << 20, 3);
  uint32_t n = static_cast<uint32_t>(data.size());
  ASSERT_EQ(f->Write(data.data(), &n), NET_OK);
  EXPECT_GT(n, 1000000u);
  EXPECT_LT(n, 1u << 20);
  // Writes fill the room left until nothing more fits; the buffer stays under 1 MiB.
  for (int i = 0; i < 10; ++i) {
    uint32_t more = static_cast<uint32_t>(data.size() - n);
    ASSERT_EQ(f->Write(data.data() + n, &more), NET_OK);
    if (more == 0) break;
    n += more;
  }
  EXPECT_LT(n, 1u << 20);
  EXPECT_LE(f->GetSendSize(), 1u << 20);
  // A full buffer is not an error: the write succeeds and takes 0 bytes, which tells the caller to
  // wait for a send.
  uint32_t more = 1000;
  ASSERT_EQ(f->Write(data.data() + n, &more), NET_OK);
  EXPECT_EQ(more, 0u);
  // Sending while the application keeps writing: the lent bytes stay valid (ASan).
  size_t taken = n;
  std::string received;
  while (taken < data.size()) {
    // Plays a send in flight: the bytes are borrowed and copied, more is written, and the same
    // address must still hold the same bytes.
    const uint8_t* pending = f->GetSendData();
    uint32_t part = std::min<uint32_t>(f->GetSendSize(), 70000);
    std::string copy(reinterpret_cast<const char*>(pending), part);
    uint32_t w = static_cast<uint32_t>(data.size() - taken);
    ASSERT_EQ(f->Write(data.data() + taken, &w), NET_OK);
    taken += w;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pending), part), copy);
    // Ends the loan without dropping a byte, so ToServer can borrow again from the start and drain
    // the buffer, which makes room for the next write.
    f->ConsumeSend(0);
    h.ToServer(f.get(), 70000);
    received += h.ServerRead();
  }
  h.ToServer(f.get());
  received += h.ServerRead();
  EXPECT_EQ(received.size(), data.size());
  // Compared as a bool so that a mismatch does not print 2 MiB of random bytes.
  EXPECT_TRUE(received == data);
}

TEST_F(TLSFilterTest, CloseNotifyEndsTheStream) {
  FilterHarness h(s_certs->good.cert_file, s_certs->good.key_file);
  auto f = Client("localhost");
  h.Handshake(f.get());
  ASSERT_EQ(f->GetState(), NetworkFilter::kReady);
  // Data and close_notify are both waiting before the client reads, so this checks that bytes sent
  // ahead of the alert are still delivered.
  h.ServerWrite("last");
  h.ServerClose();
  EXPECT_EQ(h.ClientRead(f.get()), "last");
  EXPECT_TRUE(f->PeerClosed());
  EXPECT_EQ(f->GetError(), NET_OK);
  EXPECT_EQ(f->GetState(), NetworkFilter::kReady);  // no more data wanted
}

struct CertCase {
  const char* name;
  // A pointer to member, because the case table is built before SetUpTestSuite makes the
  // certificates; the test applies it to s_certs when it runs.
  collector::TlsTestCertificates::Leaf collector::TlsTestCertificates::*leaf;
  const char* host;
  bool ok;
};

class TLSFilterCertTest : public TLSFilterTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(TLSFilterCertTest, PeerIsCheckedAgainstTheTrustStoreAndTheName) {
  const CertCase& c = GetParam();
  const auto& leaf = (*s_certs).*(c.leaf);
  tzl::testing::DiagCapture lines("Network");
  // Other tests in the process add to these counters too, so only the difference from this point
  // is checked.
  TLSCounters before = GetTLSCounters();
  FilterHarness h(leaf.cert_file, leaf.key_file);
  auto f = Client(c.host);
  h.Handshake(f.get());
  if (c.ok) {
    EXPECT_EQ(f->GetState(), NetworkFilter::kReady) << c.name;
    EXPECT_EQ(GetTLSCounters().negotiationFailures, before.negotiationFailures);
  } else {
    EXPECT_EQ(f->GetState(), NetworkFilter::kFailed) << c.name;
    EXPECT_EQ(f->GetError(), NET_ERR_PROTOCOL);
    char buf[8];
    uint32_t n = sizeof buf;
    // The failure lasts: a later read reports the same error and sets the size to 0. The log line
    // below must still appear exactly once.
    EXPECT_EQ(f->Read(buf, &n), NET_ERR_PROTOCOL);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetTLSCounters().negotiationFailures, before.negotiationFailures + 1);
    EXPECT_EQ(lines.Count("OpenSSL TLS negotiation failed: certificate verify failed"), 1u) << c.name;
  }
}

// The same certificate is accepted for a.example.test and refused for a.b.example.test, since a
// wildcard stands for a single label.
INSTANTIATE_TEST_SUITE_P(
    Certificates, TLSFilterCertTest,
    ::testing::Values(
        CertCase{"good", &collector::TlsTestCertificates::good, "localhost", true},
        CertCase{"good_by_ip", &collector::TlsTestCertificates::good, "127.0.0.1", true},
        CertCase{"ip_only", &collector::TlsTestCertificates::ip_only, "127.0.0.1", true},
        CertCase{"ip_only_by_name", &collector::TlsTestCertificates::ip_only, "localhost", false},
        CertCase{"other_name", &collector::TlsTestCertificates::other_name, "localhost", false},
        CertCase{"expired", &collector::TlsTestCertificates::expired, "localhost", false},
        CertCase{"self_signed", &collector::TlsTestCertificates::self_signed, "localhost", false},
        CertCase{"wildcard", &collector::TlsTestCertificates::wildcard, "a.example.test", true},
        CertCase{"wildcard_two_labels", &collector::TlsTestCertificates::wildcard, "a.b.example.test", false},
        CertCase{"partial_wildcard", &collector::TlsTestCertificates::wildcard, "www.partial.test", false}),
    [](const ::testing::TestParamInfo<CertCase>& i) { return std::string(i.param.name); });

TEST_F(TLSFilterTest, SummaryReportsAndResetsTheCounters) {
  tzl::testing::DiagCapture records("analytic");
  {
    FilterHarness h(s_certs->other_name.cert_file, s_certs->other_name.key_file);
    auto f = Client("localhost");
    h.Handshake(f.get());
    ASSERT_EQ(f->GetState(), NetworkFilter::kFailed);
  }
  EmitTLSSummary();
  // The number after neg_err= is left out of the match, as failures from earlier tests may be
  // counted in it.
  ASSERT_EQ(records.Count("|summary=tls_errors|libtls=openssl|neg_err="), 1u);
  EXPECT_EQ(records.Count("|rcv_err=0|snd_err=0|last_sslerr="), 1u);
  EXPECT_EQ(GetTLSCounters().negotiationFailures, 0u);
}

}  // namespace
}  // namespace tzl
