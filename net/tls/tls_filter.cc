#include "net/tls/tls_filter.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>

#include "net/base/diag_log.h"
#include "net/tls/network_buffer.h"

namespace tzl {

namespace {

// The send buffer never holds more than this.
constexpr uint32_t kSendBufferLimit = 1048576;
// The most a TLS record adds to the bytes it carries: header plus encryption overhead.
constexpr uint32_t kRecordPlaintext = SSL3_RT_MAX_PLAIN_LENGTH;
constexpr uint32_t kRecordOverhead = SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD;

std::atomic<uint32_t> g_negotiationFailures{0};
std::atomic<uint32_t> g_recvFailures{0};
std::atomic<uint32_t> g_sendFailures{0};
std::atomic<uint64_t> g_lastError{0};

// Guards the shared context, the trust store setting and the BIO method. Never destroyed, so
// a filter made late in the process still finds it.
LazyMutex g_tlsMutex(true);
SSL_CTX* g_context = nullptr;
std::string g_trustStore;
BIO_METHOD* g_bioMethod = nullptr;
bool g_started = false;

void FreeContext(void*) {
  LazyMutexLock lock(g_tlsMutex);
  SSL_CTX_free(g_context);
  g_context = nullptr;
}

// Under g_tlsMutex.
SSL_CTX* MakeContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  // Write takes what fits and returns; a later write may offer its bytes from another place.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // OpenSSL checks nothing by default: the chain against the trust store, and (per
  // connection) the host name.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int loaded = g_trustStore.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                    : SSL_CTX_load_verify_locations(ctx, g_trustStore.c_str(), nullptr);
  if (loaded != 1) {
    char text[256];
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    ERR_clear_error();
    TZL_LOG(DIAG_ERROR, "Network", "TLS trust store '%s' could not be loaded: %s",
            g_trustStore.empty() ? "(system)" : g_trustStore.c_str(), text);
  }
  return ctx;
}

class FilterImpl;

int BioWrite(BIO* bio, const char* data, int length);
int BioRead(BIO* bio, char* out, int length);

long BioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Under g_tlsMutex.
BIO_METHOD* BioMethod() {
  if (!g_bioMethod) {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tzl filter buffers");
    if (!m) return nullptr;
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    g_bioMethod = m;
  }
  return g_bioMethod;
}

std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool IsAddressLiteral(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

class FilterImpl : public NetworkFilter {
 public:
  ~FilterImpl() override { SSL_free(m_ssl); }

  NetworkResult Init(const std::vector<std::string>& protocols, const std::string& hostName) {
    m_hostName = StripBrackets(hostName);
    m_negotiating = true;
    TLSLibraryInit();
    {
      LazyMutexLock lock(g_tlsMutex);
      if (!g_context) g_context = MakeContext();
      BIO_METHOD* method = BioMethod();
      if (!g_context || !method) return NET_ERR_FAILURE;
      m_ssl = SSL_new(g_context);
      if (!m_ssl) return NET_ERR_INSUFFICIENT_CAPACITY;
      BIO* bio = BIO_new(method);
      if (!bio) return NET_ERR_INSUFFICIENT_CAPACITY;
      BIO_set_data(bio, this);
      SSL_set_bio(m_ssl, bio, bio);
    }
    SSL_set_connect_state(m_ssl);
    if (!protocols.empty()) {
      std::string wire;
      for (const std::string& p : protocols) {
        if (p.empty() || p.size() > 255) return NET_ERR_INVALID_ARGUMENT;
        wire += static_cast<char>(p.size());
        wire += p;
      }
      if (SSL_set_alpn_protos(m_ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0)
        return NET_ERR_FAILURE;
    }
    bool ok;
    if (IsAddressLiteral(m_hostName)) {
      // An address is checked against the certificate's IP entries and sent as no server name.
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), m_hostName.c_str()) == 1;
    } else {
      SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set1_host(m_ssl, m_hostName.c_str()) == 1 && SSL_set_tlsext_host_name(m_ssl, m_hostName.c_str()) == 1;
    }
    if (!ok) {
      ERR_clear_error();
      return NET_ERR_INVALID_ARGUMENT;
    }
    NegotiationStep();
    return NET_OK;
  }

  const uint8_t* GetSendData() override {
    m_sendBuffer.Lend();
    return m_sendBuffer.Data();
  }
  uint32_t GetSendSize() override { return m_sendBuffer.Size(); }

  void ConsumeSend(uint32_t size) override {
    m_sendBuffer.Return();
    if (!TZL_CHECK(size <= m_sendBuffer.Size())) size = m_sendBuffer.Size();
    m_sendBuffer.Consume(size);
    if (m_negotiating && m_error == NET_OK) NegotiationStep();
  }

  uint8_t* GetRecvSpace() override {
    m_recvBuffer.Lend();
    return m_recvBuffer.AppendSpace();
  }

  // Asks for the whole free room, not only the bytes the engine still wants: a receive
  // completes with what has arrived, and taking several records per receive halves the
  // receives of a bulk transfer. What comes beyond the wanted bytes waits in the buffer.
  uint32_t GetRecvSpaceSize() override {
    uint32_t size = m_recvBuffer.Size();
    if (m_wanted <= size) return 0;
    return m_recvBuffer.AppendSize();
  }

  NetworkResult CommitRecv(uint32_t size) override {
    m_recvBuffer.Return();
    if (!TZL_CHECK(size <= m_recvBuffer.AppendSize())) size = m_recvBuffer.AppendSize();
    m_recvBuffer.Commit(size);
    if (m_negotiating && m_error == NET_OK && m_recvBuffer.Size() >= m_wanted) NegotiationStep();
    return m_error;
  }

  State GetState() override {
    if (m_error != NET_OK) return kFailed;
    if (m_sendBuffer.Size() > 0) return kHasSendData;
    if (m_recvBuffer.Size() < m_wanted) return kNeedsData;
    return kReady;
  }

  NetworkResult GetError() override { return m_error; }
  bool PeerClosed() override { return m_peerClosed; }

  NetworkResult Read(void* buffer, uint32_t* size) override {
    const uint32_t room = *size;
    *size = 0;
    if (m_error != NET_OK) return m_error;
    if (m_negotiating && NegotiationStep()) return NET_OK;
    if (m_error != NET_OK) return m_error;
    if (m_peerClosed || room == 0) return NET_OK;
    // The engine gives one record per call: records already received fill the buffer further.
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < room && m_recvBuffer.Size() >= m_wanted) {
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_read_ex(m_ssl, out + done, room - done, &n);
      if (r == 1) {
        done += static_cast<uint32_t>(n);
        continue;
      }
      int e = SSL_get_error(m_ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
      if (e == SSL_ERROR_ZERO_RETURN) {
        // close_notify: the end of the stream, not a failure.
        m_peerClosed = true;
        break;
      }
      *size = done;
      return Fail("OpenSSL TLS recv failure: %s", g_recvFailures, e);
    }
    *size = done;
    return NET_OK;
  }

  NetworkResult Write(const void* buffer, uint32_t* size) override {
    const uint32_t offered = *size;
    *size = 0;
    if (m_error != NET_OK) return m_error;
    if (m_negotiating && NegotiationStep()) return NET_OK;
    if (m_error != NET_OK) return m_error;
    // Take only what fits under the send buffer's limit once encrypted, so the engine never
    // finds the buffer full halfway through a record.
    const uint32_t held = m_sendBuffer.Size();
    uint32_t room = held < kSendBufferLimit ? kSendBufferLimit - held : 0;
    uint32_t records = (room + kRecordPlaintext + kRecordOverhead - 1) / (kRecordPlaintext + kRecordOverhead);
    uint32_t take = room > records * kRecordOverhead ? room - records * kRecordOverhead : 0;
    if (take > offered) take = offered;
    if (take == 0) return NET_OK;
    // With partial writes the engine returns after each record; offer the rest until it is taken.
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < take) {
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_write_ex(m_ssl, bytes + done, take - done, &n);
      if (r == 1) {
        done += static_cast<uint32_t>(n);
        continue;
      }
      int e = SSL_get_error(m_ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
      return Fail("OpenSSL TLS send failure: %s", g_sendFailures, e);
    }
    *size = done;
    return NET_OK;
  }

  // Engine callbacks over the two buffers.
  int OnBioRead(BIO* bio, char* out, int length) {
    BIO_clear_retry_flags(bio);
    const uint32_t len = length > 0 ? static_cast<uint32_t>(length) : 0;
    // While a receive is in flight into the buffer, it must neither move nor change.
    if (m_recvBuffer.Lent() || m_recvBuffer.Size() < len) {
      if (!m_recvBuffer.Lent()) {
        m_wanted = len;
        m_recvBuffer.Reserve(len - m_recvBuffer.Size());
      }
      BIO_set_retry_read(bio);
      return -1;
    }
    std::memcpy(out, m_recvBuffer.Data(), len);
    m_recvBuffer.Consume(len);
    m_wanted = 0;
    return length;
  }

  int OnBioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const uint32_t held = m_sendBuffer.Size();
    uint32_t room = held < kSendBufferLimit ? kSendBufferLimit - held : 0;
    // A record that Write sized to fit may carry a little more overhead than foreseen.
    if (room == 0 && held < kSendBufferLimit + kRecordOverhead) room = kSendBufferLimit + kRecordOverhead - held;
    uint32_t n = static_cast<uint32_t>(length) < room ? static_cast<uint32_t>(length) : room;
    if (n == 0) {
      BIO_set_retry_write(bio);
      return -1;
    }
    m_sendBuffer.Append(data, n);
    return static_cast<int>(n);
  }

  // For tests.
  NetworkBuffer& sendBuffer() { return m_sendBuffer; }
  NetworkBuffer& recvBuffer() { return m_recvBuffer; }

 private:
  // One step of the handshake; true while it goes on.
  bool NegotiationStep() {
    if (!TZL_CHECK(m_negotiating)) return false;
    ERR_clear_error();
    int r = SSL_do_handshake(m_ssl);
    if (r == 1) {
      m_negotiating = false;
      return false;
    }
    int e = SSL_get_error(m_ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
    Fail("OpenSSL TLS negotiation failed: %s", g_negotiationFailures, e);
    m_negotiating = false;
    return false;
  }

  NetworkResult Fail(const char* format, std::atomic<uint32_t>& counter, int sslError) {
    char text[256];
    uint64_t code;
    long verify = SSL_get_verify_result(m_ssl);
    unsigned long err = ERR_peek_last_error();
    if (verify != X509_V_OK) {
      code = static_cast<uint64_t>(verify);
      snprintf(text, sizeof text, "certificate verify failed: %s (host '%s')", X509_verify_cert_error_string(verify),
               m_hostName.c_str());
    } else if (err != 0) {
      code = err;
      ERR_error_string_n(err, text, sizeof text);
    } else {
      code = static_cast<uint64_t>(sslError);
      snprintf(text, sizeof text, "TLS error %d", sslError);
    }
    ERR_clear_error();
    TZL_LOG(DIAG_ERROR, "Network", format, text);
    counter.fetch_add(1, std::memory_order_relaxed);
    g_lastError.store(code, std::memory_order_relaxed);
    m_error = NET_ERR_PROTOCOL;
    return m_error;
  }

  std::string m_hostName;
  SSL* m_ssl = nullptr;
  NetworkBuffer m_sendBuffer;
  NetworkBuffer m_recvBuffer;
  bool m_negotiating = false;
  bool m_peerClosed = false;
  uint32_t m_wanted = 0;
  NetworkResult m_error = NET_OK;
};

int BioWrite(BIO* bio, const char* data, int length) {
  return static_cast<FilterImpl*>(BIO_get_data(bio))->OnBioWrite(bio, data, length);
}

int BioRead(BIO* bio, char* out, int length) {
  return static_cast<FilterImpl*>(BIO_get_data(bio))->OnBioRead(bio, out, length);
}

// The library is started when the program starts.
[[maybe_unused]] const bool g_initialised = (TLSLibraryInit(), true);

}  // namespace

void TLSLibraryInit() {
  LazyMutexLock lock(g_tlsMutex);
  if (g_started) return;
  // libssl starts itself; the shared context is made on first use and freed at exit. The
  // library itself is never cleaned up: other users in the process (libcurl) share it.
  OPENSSL_init_ssl(0, nullptr);
  tzl_atexit(&FreeContext, nullptr);
  g_started = true;
}

void TLSSetTrustStore(const std::string& caFile) {
  TLSLibraryInit();
  LazyMutexLock lock(g_tlsMutex);
  if (caFile == g_trustStore && g_context) return;
  g_trustStore = caFile;
  // Connections made so far keep the context they hold; later ones get a new one.
  SSL_CTX_free(g_context);
  g_context = MakeContext();
}

NetworkResult TLSNetworkFilter::Create(hvz::intrusive_ptr<NetworkFilter>* out, int32_t mode,
                                       const std::vector<std::string>& protocols, const std::string& hostName) {
  out->reset();
  if (mode == kServer) return NET_ERR_NOT_IMPLEMENTED;
  if (!TZL_CHECK(mode == kClient)) return NET_ERR_INVALID_ARGUMENT;
  if (hostName.empty()) {
    TZL_LOG(DIAG_ERROR, "Network", "TLS connection without a host name refused: the peer could not be checked");
    return NET_ERR_INVALID_ARGUMENT;
  }
  hvz::intrusive_ptr<FilterImpl> filter(new FilterImpl);
  NetworkResult r = filter->Init(protocols, hostName);
  if (r != NET_OK) return r;
  *out = filter;
  return NET_OK;
}

TLSCounters GetTLSCounters() {
  return {g_negotiationFailures.load(), g_recvFailures.load(), g_sendFailures.load(), g_lastError.load()};
}

void EmitTLSSummary() {
  TLSCounters c{g_negotiationFailures.exchange(0), g_recvFailures.exchange(0), g_sendFailures.exchange(0),
                g_lastError.exchange(0)};
  if (!DiagIsAdmitted(DIAG_INFO)) return;
  DiagAnalyticRecord record(DIAG_INFO, "tzl_downloader", __FILE__, __LINE__,
                            "|summary=tls_errors|libtls=openssl%s%s%s%s");
  DiagAppendKeyValue(&record, "neg_err", c.negotiationFailures);
  DiagAppendKeyValue(&record, "rcv_err", c.recvFailures);
  DiagAppendKeyValue(&record, "snd_err", c.sendFailures);
  DiagAppendKeyValue(&record, "last_sslerr", c.lastError);
  record.Flush();
}

}  // namespace tzl
