/*
 * Wraps a plain network so that its connections speak TLS as a client. A connect first connects
 * the inner connection, then makes a filter and lets Pump carry handshake bytes between the two
 * until the filter is ready. Reads and writes wait in two queues; Pump serves them from the filter
 * and starts inner sends and receives, whose completions call Pump again. One mutex per connection
 * guards this state, and user actions are posted to the dispatcher instead of being run under it.
 * The inner network is held in one shared object, so dropping it there makes later operations fail
 * on every connection.
 */
#include "net/tls/tls_network.h"

#include <deque>
#include <mutex>

#include "net/tls/connect_tunnel.h"
#include "net/tls/tls_filter.h"

namespace tzl {

namespace {

// Shared by the facade and its connections through reference counting, so the error summary is
// emitted when the last of them is gone, not at Shutdown.
class TLSNetworkImpl : public hvz::atomic_ref_count_base<TLSNetworkImpl> {
 public:
  ~TLSNetworkImpl() override { EmitTLSSummary(); }

  // Returns an owning copy, which keeps the network alive for the caller even if Drop runs on
  // another thread meanwhile.
  std::shared_ptr<Network> network() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_network;
  }
  void Drop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_network.reset();
  }

  NetworkResult m_initError = NET_OK;
  std::mutex m_mutex;
  std::shared_ptr<Network> m_network;
};

class TLSNetworkConnection : public NetworkConnection, public std::enable_shared_from_this<TLSNetworkConnection> {
 public:
  TLSNetworkConnection(const hvz::intrusive_ptr<TLSNetworkImpl>& impl, std::shared_ptr<NetworkConnection> inner,
                       std::shared_ptr<Dispatcher> dispatcher, const NetworkAddress& remote,
                       const std::string& hostName)
      : m_impl(impl), m_conn(std::move(inner)), m_dispatcher(std::move(dispatcher)) {
    m_remoteAddress = remote;
    m_hostName = hostName;
  }

  ~TLSNetworkConnection() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The callbacks given to the inner connection and the dispatcher hold only weak pointers, so
    // those that run later do nothing. The user's waiting actions must therefore be posted here,
    // or they would never run.
    CompleteAll(NET_CANCELED);
    // The inner connection goes first: an inner receive in flight writes into the filter.
    if (m_conn) m_conn->Close();
    m_conn.reset();
    m_filter.reset();
  }

  void Connect(NetworkResult* result, Action action) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!Usable()) {
      *result = NET_ERR_FAILURE;
      Post(std::move(action));
      return;
    }
    // An existing filter means that a handshake has begun or is done, so such a connection cannot
    // be connected again.
    if (m_connect || m_filter || m_closed) {
      *result = NET_ERR_IN_PROGRESS;
      Post(std::move(action));
      return;
    }
    NetworkResult r = m_conn->Close();
    if (r != NET_OK) {
      *result = r;
      Post(std::move(action));
      return;
    }
    // A connect that failed before its handshake began may be tried again.
    m_failed = NET_OK;
    m_endOfStream = false;
    // Set before the inner connect starts, because InnerConnected ignores a completion without it.
    // While it is set, SchedulePump does nothing, so early reads and writes wait in their queues
    // until the handshake ends.
    m_connect = true;
    m_connectResult = result;
    m_connectAction = std::move(action);
    std::weak_ptr<TLSNetworkConnection> weak = weak_from_this();
    m_conn->Connect(&m_innerConnectResult, MakeAction([weak] {
      if (auto self = weak.lock()) self->InnerConnected();
    }));
  }

  void Recv(void* buffer, uint32_t* size, NetworkResult* result, Action action) override {
    Queue(m_reads, buffer, size, result, std::move(action));
  }

  void Send(const void* buffer, uint32_t* size, NetworkResult* result, Action action) override {
    // The cast only lets both queues share one entry type: entries of m_writes reach the filter's
    // Write, which takes a const buffer.
    Queue(m_writes, const_cast<void*>(buffer), size, result, std::move(action));
  }

  NetworkResult ShutdownRead() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return NET_ERR_NOT_CONNECTED;
    // If the inner connection is not up yet, InnerConnected will find m_connect cleared and make
    // no filter.
    CompleteConnect(NET_CANCELED);
    CompleteList(m_reads, NET_CANCELED);
    return NET_OK;
  }

  NetworkResult ShutdownWrite() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return NET_ERR_NOT_CONNECTED;
    CompleteConnect(NET_CANCELED);
    CompleteList(m_writes, NET_CANCELED);
    return NET_OK;
  }

  NetworkResult Shutdown() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return NET_ERR_NOT_CONNECTED;
    // Ends what is waiting but leaves the inner connection open; Close is the call that closes it.
    CompleteAll(NET_CANCELED);
    return NET_OK;
  }

  NetworkResult Close() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return NET_ERR_NOT_CONNECTED;
    CompleteAll(NET_CANCELED);
    m_closed = true;
    // The inner connection is closed before the filter is dropped, because an inner send or
    // receive in flight uses the filter's buffers. A completion that still arrives sees m_closed
    // and counts as canceled.
    NetworkResult r = m_conn ? m_conn->Close() : NET_ERR_NOT_CONNECTED;
    m_filter.reset();
    return r;
  }

 private:
  // One waiting read or write. The pointers are the caller's and must stay valid until the action
  // runs; size holds the bytes wanted or offered at first and the bytes moved at the end.
  struct Pending {
    void* buffer;
    uint32_t* size;
    NetworkResult* result;
    Action action;
  };

  // network() takes the shared object's mutex while m_mutex is held. The order must stay this way
  // round: code holding that mutex must not call into a connection.
  bool Usable() { return m_impl && m_impl->m_initError == NET_OK && m_impl->network() != nullptr && m_conn != nullptr; }

  // Callers hold m_mutex, which is not recursive, so the dispatcher has to run the action later
  // and not inside Post: an action may well call Recv or Send again.
  void Post(Action action) { m_dispatcher->Post(std::move(action)); }

  void Queue(std::deque<Pending>& list, void* buffer, uint32_t* size, NetworkResult* result, Action action) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!Usable()) {
      *result = NET_ERR_FAILURE;
      Post(std::move(action));
      return;
    }
    if (m_closed) {
      *result = NET_ERR_NOT_CONNECTED;
      Post(std::move(action));
      return;
    }
    if (m_failed != NET_OK) {
      *result = m_failed;
      Post(std::move(action));
      return;
    }
    // The list's address tells reads from writes. Only reads are ended here, since the peer's
    // close_notify closes its own direction and writes may go on.
    if (&list == &m_reads && m_endOfStream) {
      // After the end of the stream, as after a 0-byte receive on a plain connection.
      *size = 0;
      *result = NET_ERR_NOT_CONNECTED;
      Post(std::move(action));
      return;
    }
    // An empty request must not be queued: ServeReads and ServeWrites take a result of 0 bytes to
    // mean that nothing can move, so it would block those behind it.
    if (*size == 0) {
      *result = NET_OK;
      Post(std::move(action));
      return;
    }
    list.push_back({buffer, size, result, std::move(action)});
    SchedulePump();
  }

  // Under the mutex. A write must not wait for a receive in flight (the peer may be waiting
  // for it), so a pump is scheduled whatever is in flight, once per run.
  void SchedulePump() {
    if (m_pumpScheduled || m_connect || !m_filter) return;
    m_pumpScheduled = true;
    std::weak_ptr<TLSNetworkConnection> weak = weak_from_this();
    Post(MakeAction([weak] {
      if (auto self = weak.lock()) {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // Cleared before pumping, so a request queued after this run gets a run of its own;
        // requests queued before it share this one.
        self->m_pumpScheduled = false;
        self->Pump();
      }
    }));
  }

  void InnerConnected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A close or shutdown may have ended the connect already.
    if (!m_connect || m_filter) return;
    if (m_innerConnectResult != NET_OK) {
      Fail(m_innerConnectResult);
      return;
    }
    if (m_closed) {
      CompleteAll(NET_CANCELED);
      return;
    }
    NetworkResult r = TLSNetworkFilter::Create(&m_filter, TLSNetworkFilter::kClient, {}, m_hostName);
    if (r != NET_OK) {
      TZL_LOG(DIAG_ERROR, "Network", "failed to initialize TLS filter: %s", r);
      // Left set, the filter would make a later Connect fail with NET_ERR_IN_PROGRESS.
      m_filter.reset();
      Fail(r);
      return;
    }
    // The new filter already holds its first handshake flight, so this starts the first inner
    // send.
    Pump();
  }

  // Under the mutex: moves bytes between the filter, the inner connection and the user's
  // reads and writes until nothing more can move without an inner completion.
  void Pump() {
    // Each turn acts on the filter's state, then serves the queues, which can change that state.
    // For example, a write leaves encrypted bytes in an idle filter, so the next turn starts a
    // send; if one is already in flight the loop ends, and InnerSent pumps again.
    for (;;) {
      if (!m_filter || m_failed != NET_OK) return;
      NetworkFilter::State state = m_filter->GetState();
      if (state == NetworkFilter::kFailed) {
        Fail(m_filter->GetError());
        return;
      }
      if (state == NetworkFilter::kHasSendData && !m_send) StartInnerSend();
      if (state == NetworkFilter::kNeedsData && !m_recv) StartInnerRecv();
      if (state == NetworkFilter::kReady && m_connect) CompleteConnect(NET_OK);
      if (m_connect) return;  // the handshake moves on with the inner completions
      if (!ServeReads() || !ServeWrites()) return;
      state = m_filter->GetState();
      const bool more = (state == NetworkFilter::kHasSendData && !m_send) ||
                        (state == NetworkFilter::kNeedsData && !m_recv) || state == NetworkFilter::kFailed;
      if (!more) return;
    }
  }

  // False when the connection failed.
  bool ServeReads() {
    // A read given less than it wanted is taken to mean that the filter is empty for now. With 120
    // bytes ready and reads of 100 and 50 waiting, the first gets 100, the second completes with
    // 20, and the loop stops.
    while (!m_reads.empty()) {
      Pending& r = m_reads.front();
      const uint32_t wanted = *r.size;
      uint32_t n = wanted;
      NetworkResult e = m_filter->Read(r.buffer, &n);
      if (e != NET_OK) {
        Fail(e);
        return false;
      }
      if (n == 0) {
        if (!m_filter->PeerClosed()) break;
        // close_notify: this read ends the stream with 0 bytes, later ones find it ended.
        m_endOfStream = true;
        *r.size = 0;
        *r.result = NET_OK;
        Post(std::move(r.action));
        m_reads.pop_front();
        // Only the first waiting read sees the clean end with 0 bytes; those behind it get the
        // same answer that Queue gives to later ones.
        CompleteList(m_reads, NET_ERR_NOT_CONNECTED);
        break;
      }
      *r.size = n;
      *r.result = NET_OK;
      Post(std::move(r.action));
      m_reads.pop_front();
      if (n < wanted) break;
    }
    return true;
  }

  bool ServeWrites() {
    // A write completes once the filter has taken some of it: of 1000 bytes offered it may report
    // 600, and the caller offers the other 400 again. One that finds no room stays queued until an
    // inner send frees some.
    while (!m_writes.empty()) {
      Pending& w = m_writes.front();
      const uint32_t offered = *w.size;
      uint32_t n = offered;
      NetworkResult e = m_filter->Write(w.buffer, &n);
      if (e != NET_OK) {
        Fail(e);
        return false;
      }
      if (n == 0) break;
      *w.size = n;
      *w.result = NET_OK;
      Post(std::move(w.action));
      m_writes.pop_front();
      if (n < offered) break;
    }
    return true;
  }

  void StartInnerSend() {
    m_send = true;
    // The size is fixed at the start of the send. Bytes that writes add meanwhile stay in the
    // filter and go out with a later send.
    m_innerSendSize = m_filter->GetSendSize();
    const uint8_t* data = m_filter->GetSendData();
    std::weak_ptr<TLSNetworkConnection> weak = weak_from_this();
    m_conn->Send(data, &m_innerSendSize, &m_innerSendResult, MakeAction([weak] {
                   if (auto self = weak.lock()) self->InnerSent();
                 }));
  }

  void StartInnerRecv() {
    // Allows one receive at a time: the space is lent until CommitRecv, and a second receive would
    // write over the same bytes.
    m_recv = true;
    uint8_t* space = m_filter->GetRecvSpace();
    m_innerRecvSize = m_filter->GetRecvSpaceSize();
    std::weak_ptr<TLSNetworkConnection> weak = weak_from_this();
    m_conn->Recv(space, &m_innerRecvSize, &m_innerRecvResult, MakeAction([weak] {
                   if (auto self = weak.lock()) self->InnerReceived();
                 }));
  }

  void InnerSent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!TZL_CHECK(m_send)) return;
    // Cleared first, so that Pump can start the next send, including the rest when the inner
    // connection took only part.
    m_send = false;
    NetworkResult r = m_closed || !m_filter ? NET_CANCELED : m_innerSendResult;
    if (r != NET_OK) {
      Fail(r);
      return;
    }
    m_filter->ConsumeSend(m_innerSendSize);
    Pump();
  }

  void InnerReceived() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!TZL_CHECK(m_recv)) return;
    m_recv = false;
    NetworkResult r = m_closed || !m_filter ? NET_CANCELED : m_innerRecvResult;
    if (r != NET_OK) {
      Fail(r);
      return;
    }
    // Commits before pumping, as these bytes may finish the handshake, complete a record for a
    // waiting read or make the filter fail.
    r = m_filter->CommitRecv(m_innerRecvSize);
    if (r != NET_OK) {
      Fail(r);
      return;
    }
    Pump();
  }

  // A failure ends everything pending, and every later read and write, with its result.
  void Fail(NetworkResult error) {
    // The first real error is kept for later requests. A cancellation is not, so it ends only what
    // is waiting now.
    if (m_failed == NET_OK && error != NET_CANCELED) m_failed = error;
    CompleteAll(error);
  }

  void CompleteConnect(NetworkResult result) {
    if (!m_connect) return;
    // Clearing the flag makes the connect complete once, whichever of success, failure, shutdown
    // or close comes first.
    m_connect = false;
    *m_connectResult = result;
    Post(std::move(m_connectAction));
  }

  void CompleteList(std::deque<Pending>& list, NetworkResult result) {
    for (Pending& p : list) {
      *p.result = result;
      Post(std::move(p.action));
    }
    list.clear();
  }

  void CompleteAll(NetworkResult error) {
    // Ending requests with NET_OK would report aborted work as done, so that value is replaced by
    // a failure.
    if (!TZL_CHECK(error != NET_OK)) error = NET_ERR_FAILURE;
    CompleteConnect(error);
    CompleteList(m_writes, error);
    CompleteList(m_reads, error);
  }

  std::mutex m_mutex;
  hvz::intrusive_ptr<TLSNetworkImpl> m_impl;
  hvz::intrusive_ptr<NetworkFilter> m_filter;
  std::shared_ptr<NetworkConnection> m_conn;
  std::shared_ptr<Dispatcher> m_dispatcher;
  bool m_recv = false;
  bool m_send = false;
  bool m_connect = false;
  bool m_closed = false;
  bool m_pumpScheduled = false;
  bool m_endOfStream = false;
  NetworkResult m_failed = NET_OK;
  NetworkResult* m_connectResult = nullptr;
  Action m_connectAction;
  std::deque<Pending> m_reads;
  std::deque<Pending> m_writes;
  // Slots of the inner operations: at most one connect, one send and one receive.
  NetworkResult m_innerConnectResult = NET_OK;
  // The inner connection fills these slots through pointers while an operation is in flight; they
  // are read only in its completion, and m_send and m_recv keep a second operation from reusing
  // them.
  NetworkResult m_innerSendResult = NET_OK;
  uint32_t m_innerSendSize = 0;
  NetworkResult m_innerRecvResult = NET_OK;
  uint32_t m_innerRecvSize = 0;
};

class TLSNetworkFacade : public Network {
 public:
  explicit TLSNetworkFacade(hvz::intrusive_ptr<TLSNetworkImpl> impl) : m_impl(std::move(impl)) {}

  NetworkResult CreateConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress& remote,
                                 const std::string& hostName) override {
    std::shared_ptr<Network> inner = m_impl->network();
    // The network is gone once Shutdown has run, so no new connection can be made.
    if (!inner) return NET_ERR_NOT_CONNECTED;
    std::shared_ptr<NetworkConnection> conn;
    NetworkResult r = inner->CreateConnection(&conn, remote, hostName);
    if (r != NET_OK) return r;
    *out =
        std::make_shared<TLSNetworkConnection>(m_impl, std::move(conn), inner->GetDispatcherShared(), remote, hostName);
    return NET_OK;
  }

  NetworkResult CreateTunnelConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress& proxy,
                                       const std::string& targetHost, uint16_t targetPort) override {
    std::shared_ptr<Network> inner = m_impl->network();
    if (!inner) return NET_ERR_NOT_CONNECTED;
    std::shared_ptr<NetworkConnection> conn;
    // The inner connection goes to the proxy's address, while targetHost is the name that the
    // certificate is checked against later.
    NetworkResult r = inner->CreateConnection(&conn, proxy, targetHost);
    if (r != NET_OK) return r;
    std::shared_ptr<Dispatcher> dispatcher = inner->GetDispatcherShared();
    // The TLS peer is the target: the proxy only relays its bytes.
    *out = std::make_shared<TLSNetworkConnection>(
        m_impl, CreateConnectTunnel(std::move(conn), dispatcher, targetHost, targetPort), dispatcher, proxy,
        targetHost);
    return NET_OK;
  }

  NetworkResult CreateAcceptor(std::shared_ptr<NetworkAcceptor>*, const NetworkAddress&) override {
    return NET_ERR_NOT_IMPLEMENTED;
  }

  Dispatcher* GetDispatcher() override {
    // The raw pointer outlives this local reference, so it is good only while something else holds
    // the inner network; callers must not keep it past Shutdown. GetDispatcherShared gives an
    // owning pointer instead.
    std::shared_ptr<Network> inner = m_impl->network();
    return inner ? inner->GetDispatcher() : nullptr;
  }
  std::shared_ptr<Dispatcher> GetDispatcherShared() override {
    std::shared_ptr<Network> inner = m_impl->network();
    return inner ? inner->GetDispatcherShared() : nullptr;
  }
  NetworkResolver* GetResolver() override {
    std::shared_ptr<Network> inner = m_impl->network();
    return inner ? inner->GetResolver() : nullptr;
  }
  TimerService* GetTimerService() override {
    std::shared_ptr<Network> inner = m_impl->network();
    return inner ? inner->GetTimerService() : nullptr;
  }
  // Only gives up the reference. Connections already made keep their inner connection, but their
  // new operations fail with NET_ERR_FAILURE.
  void Shutdown() override { m_impl->Drop(); }
  void ShutdownAndWait() override { m_impl->Drop(); }

 private:
  hvz::intrusive_ptr<TLSNetworkImpl> m_impl;
};

}  // namespace

NetworkResult TLSNetwork::Create(std::shared_ptr<Network>* out, const std::shared_ptr<Network>& inner) {
  // Cleared first, so a refused call leaves the caller with a null network and not an older one.
  out->reset();
  if (!inner) return NET_ERR_INVALID_ARGUMENT;
  TLSLibraryInit();
  hvz::intrusive_ptr<TLSNetworkImpl> impl(new TLSNetworkImpl);
  // Set without the lock because no other thread can know the object yet.
  impl->m_network = inner;
  *out = std::make_shared<TLSNetworkFacade>(std::move(impl));
  return NET_OK;
}

}  // namespace tzl
