// The fetcher's engine and its parts: hosts (one per server address and host name), their
// connections with the send and receive lists of pipelined requests, and the requests with
// their exchange. Internal to the fetcher; all of it belongs to the network thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "net/async/action.h"
#include "net/fetcher/fetcher.h"
#include "net/fetcher/http_fetcher.h"
#include "net/fetcher/http_format.h"

namespace tzl {

class HTTPFetcherImpl;
class HTTPFetcherHost;
class HTTPFetcherConnection;
class HTTPFetcherRequest;

// An https request through a proxy reaches its server through a tunnel the proxy opens: the
// server's port (443 when the URL gives none); 0 for every other request.
inline uint16_t TunnelPort(const URL& url, bool viaProxy) {
  if (!viaProxy || !url.scheme() || StrCaseCmp(url.scheme(), "https") != 0) return 0;
  return static_cast<uint16_t>(url.port() != 0 ? url.port() : 443);
}

// Connection IDs come from one counter of the process; the first connection gets 1.
uint64_t NextConnectionId();

using HTTPFetcherRequestPtr = std::shared_ptr<HTTPFetcherRequest>;
using HTTPFetcherRequestList = std::deque<HTTPFetcherRequestPtr>;
using HTTPFetcherConnectionPtr = hvz::intrusive_ptr<HTTPFetcherConnection>;
using HTTPFetcherHostPtr = hvz::intrusive_ptr<HTTPFetcherHost>;

// Redirects one fetch follows; the next one ends it with FETCH_ERR_PROTOCOL.
constexpr uint32_t kMaxRedirects = 10;
// Response headers are read in steps of this size, bodies in receives of up to kBodyReceiveSize.
constexpr uint32_t kHeaderReceiveSize = 4096;
constexpr uint32_t kBodyReceiveSize = 65536;
// Output steps of the chunked decoder.
constexpr uint32_t kDecodeStepSize = 1024;

// Bytes with N of storage inline, growing on the heap; the contents survive growth.
template <uint32_t N>
class InlineBytes {
 public:
  InlineBytes() = default;
  InlineBytes(const InlineBytes&) = delete;
  InlineBytes& operator=(const InlineBytes&) = delete;

  uint8_t* data() { return m_heap ? m_heap.get() : m_inline; }
  uint32_t size() const { return m_size; }
  uint32_t capacity() const { return m_heap ? m_capacity : N; }
  bool onHeap() const { return m_heap != nullptr; }
  // Sets the size, growing the storage when needed; the first min(old, n) bytes stay.
  void Resize(uint32_t n) {
    if (n > capacity()) {
      uint32_t c = capacity();
      while (c < n) c = c > 0x7fffffffu ? n : c * 2;
      std::unique_ptr<uint8_t[]> block(new uint8_t[c]);
      std::memcpy(block.get(), data(), m_size);
      m_heap = std::move(block);
      m_capacity = c;
    }
    m_size = n;
  }
  void Assign(const void* bytes, uint32_t n) {
    Resize(n);
    std::memcpy(data(), bytes, n);
  }

 private:
  uint8_t m_inline[N];
  std::unique_ptr<uint8_t[]> m_heap;
  uint32_t m_capacity = N;
  uint32_t m_size = 0;
};

// Keeps count of the requests alive; a request leaves it when its last reference goes.
class HTTPFetcherRequestContainer : public hvz::atomic_ref_count_base<HTTPFetcherRequestContainer> {
 public:
  void Added() { m_live.fetch_add(1, std::memory_order_relaxed); }
  void Removed() { m_live.fetch_sub(1, std::memory_order_relaxed); }
  size_t live() const { return m_live.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> m_live{0};
};

// Where the resolver writes its answer: owned by the completion, so that a request that is
// gone before the answer arrives leaves nothing for the resolver thread to write into.
struct HTTPFetcherResolveSlots {
  std::vector<ResolvedAddress> list;
  NetworkResult result = NET_OK;
};

// One fetch on its way through the exchange with the server.
class HTTPFetcherRequest : public std::enable_shared_from_this<HTTPFetcherRequest> {
 public:
  HTTPFetcherRequest(HTTPFetcherRequestContainer* container, uint64_t fetchId, std::weak_ptr<HTTPFetcherImpl> engine,
                     std::weak_ptr<Network> network, const FetchRequest& request, FetchSink* sink, FetchResult* result,
                     Action completion);
  ~HTTPFetcherRequest();
  HTTPFetcherRequest(const HTTPFetcherRequest&) = delete;
  HTTPFetcherRequest& operator=(const HTTPFetcherRequest&) = delete;

  // Steps the connection and the engine start.
  void StartRequestHeader();
  void StartReceive();
  void Cancel(FetchResult result = FETCH_CANCELED);
  void Fail(FetchResult result);
  // Fails the request that is being received and takes it off its connection, which closes.
  void FailOnConnection(FetchResult result);

  uint64_t fetchId() const { return m_fetchId; }
  HTTPFetcherConnection* GetConnection() const { return m_conn.get(); }
  void SetConnection(HTTPFetcherConnection* connection);
  // Bytes still expected from the server (all ones: unknown).
  uint64_t RemainingBytes() const;
  FetchResult currentError() const { return *m_result; }

  // The live request: redirects replace the resource, responses rewrite offset and sizes.
  FetchRequest m_request;
  bool m_canceled = false;
  bool closeConnection = false;
  bool skipBody = false;
  std::unique_ptr<Coder> decoder;
  FetchResource m_redirect;
  std::unique_ptr<HTTPResponseHeader> response;
  uint64_t contentOffset = 0;
  uint64_t contentEnd = 0;
  bool contentKnown = false;
  std::shared_ptr<HTTPFetcherResolveSlots> m_resolve;

 private:
  // Completions name the connection the operation was issued on: the request may have moved
  // to another one meanwhile.
  void Send();
  void OnSent(HTTPFetcherConnection* conn);
  void HeaderSent(NetworkResult result);
  void ReceiveHeader(bool more);
  void HeaderBytesReceived(HTTPFetcherConnection* conn, NetworkResult result, uint32_t count, uint32_t capacity);
  void HeaderReceived(uint32_t length);
  bool DetermineRedirect();
  void StartBody();
  void ReceiveBody();
  void BodyReceived(HTTPFetcherConnection* conn, NetworkResult result, uint32_t count, uint32_t capacity);
  bool DeliverBody(HTTPFetcherConnection* conn);
  void DataComplete(NetworkResult result);
  void FollowRedirect();
  void Complete();
  // The caller's slot holds the fetch's current error until the completion has run.
  void SetError(FetchResult result) {
    if (!m_completed) *m_result = result;
  }

  hvz::intrusive_ptr<HTTPFetcherRequestContainer> m_container;
  uint64_t m_fetchId;
  std::weak_ptr<HTTPFetcherImpl> m_engine;
  std::weak_ptr<Network> m_network;
  hvz::intrusive_ptr<FetchSink> m_sink;
  bool m_sinkBeginCalled = false;
  bool m_sinkEndCalled = false;
  FetchResult* m_result;
  FetchResult m_ownSlot = FETCH_OK;  // used when the caller gives no slot
  Action m_completion;
  bool m_completed = false;
  HTTPFetcherConnectionPtr m_conn;
  uint32_t m_redirects = 0;

  friend class HTTPFetcherImpl;
};

class HTTPFetcherConnection : public hvz::atomic_ref_count_base<HTTPFetcherConnection> {
 public:
  HTTPFetcherConnection(HTTPFetcherHost* host, std::weak_ptr<HTTPFetcherImpl> engine, std::weak_ptr<Network> network,
                        uint64_t id);
  ~HTTPFetcherConnection() override;

  void Connect();
  bool IsSending(const HTTPFetcherRequest* request) const {
    return !m_sendList.empty() && m_sendList.front().get() == request;
  }
  bool IsReceiving(const HTTPFetcherRequest* request) const {
    return !m_recvList.empty() && m_recvList.front().get() == request;
  }
  void RequestSent(HTTPFetcherRequest* request);
  void RemoveSendingRequest(HTTPFetcherRequest* request);
  void RemoveReceivingRequest(HTTPFetcherRequest* request);
  void RequestDone(HTTPFetcherRequest* request);
  void MarkClosing(HTTPFetcherRequest* request);
  bool CancelOnConnection(uint64_t fetchId, FetchResult result);
  // Nothing moved on the connection for longer than the transfer time-out: its front request
  // fails with FETCH_ERR_TIMED_OUT and the connection closes.
  void TransferTimedOut(uint64_t now);
  // Ends the network connection (its lists must be empty); operations in flight complete canceled.
  void Close();
  void Touch();
  bool Usable(const HTTPFetcherParams& params) const;
  // Bytes the queued requests still expect, counted up to limit (all ones: unknown).
  uint64_t OutstandingBytes(uint64_t limit) const;
  size_t RequestCount() const { return m_sendList.size() + m_recvList.size(); }

  // Receive buffer: room for n more bytes after the valid ones; commit what a receive wrote;
  // consume from the front; drop from the end.
  uint8_t* GrowRecvBuffer(uint32_t n) {
    m_recvBuffer.Resize(m_recvBufferOffset + n);
    return m_recvBuffer.data() + m_recvBufferOffset;
  }
  void CommitRecv(uint32_t n) { m_recvBufferOffset += n; }
  void ConsumeRecv(uint32_t n) {
    if (n < m_recvBufferOffset) std::memmove(m_recvBuffer.data(), m_recvBuffer.data() + n, m_recvBufferOffset - n);
    m_recvBufferOffset = n < m_recvBufferOffset ? m_recvBufferOffset - n : 0;
  }
  void DropRecvTail(uint32_t n) { m_recvBufferOffset = n < m_recvBufferOffset ? m_recvBufferOffset - n : 0; }
  const uint8_t* buffered() { return m_recvBuffer.data(); }
  uint32_t bufferedSize() const { return m_recvBufferOffset; }

  HTTPFetcherHost* host;
  NetworkAddress address;
  std::weak_ptr<Network> network;
  std::weak_ptr<HTTPFetcherImpl> engine;
  std::shared_ptr<NetworkConnection> m_conn;
  HTTPFetcherRequestList m_sendList;
  HTTPFetcherRequestList m_recvList;
  // The unsent rest of the front request's header starts at m_sendOffset.
  InlineBytes<2048> m_sendBuffer;
  uint32_t m_sendOffset = 0;
  InlineBytes<2048> m_recvBuffer;
  uint32_t m_recvBufferOffset = 0;
  uint64_t lastUse = 0;
  bool m_connecting = false;
  uint64_t connectStart = 0;
  bool m_connectTimedOut = false;
  bool closing = false;
  uint64_t id;

  // Slots of the operations in flight: at most one connect, one send and one receive.
  NetworkResult m_connectResult = NET_OK;
  NetworkResult m_sendResult = NET_OK;
  uint32_t m_sendSize = 0;
  NetworkResult m_recvResult = NET_OK;
  uint32_t m_recvSize = 0;

 private:
  void OnConnected();
  void ConnectionFailed(FetchResult result);
  // Moves the requests to the end of the host's pending list, in order, unlinked.
  void Requeue(HTTPFetcherRequestList& list, size_t from);
  void ClearLink(HTTPFetcherRequest* request);
};

class HTTPFetcherHost : public hvz::atomic_ref_count_base<HTTPFetcherHost> {
 public:
  HTTPFetcherHost(const NetworkAddress& address, const URL& url, bool isProxy, uint16_t tunnelPort = 0);
  ~HTTPFetcherHost() override;

  // Two requests share a host when their addresses are equal and their host names are equal
  // (without regard to case): a connection made for one name never carries another's request.
  // Tunnels through a proxy are told apart by their server's port as well.
  bool Matches(const NetworkAddress& address, const char* hostName, uint16_t tunnelPort = 0) const;
  void CountStatus(HTTPStatus status);
  // Clears the connection's host link and takes it off the list.
  void DropConnection(HTTPFetcherConnection* connection);
  bool HasConnectionInProgress() const;
  HTTPFetcherConnection* UsableConnection(const HTTPFetcherParams& params) const;
  uint32_t ConnectionLimit(const HTTPFetcherParams& params) const {
    return isProxy ? params.maxConnections : params.maxConnectionsPerHost;
  }

  NetworkAddress address;
  URL url;  // only the host component
  bool isProxy;
  uint16_t tunnelPort;  // not 0: connections are tunnels through the proxy to this port
  std::deque<HTTPFetcherConnectionPtr> connections;
  HTTPFetcherRequestList pending;
  uint32_t connectAttempts = 0;
  uint32_t num3xx = 0, num4xx = 0, num404 = 0, num5xx = 0;
};

class HTTPFetcherImpl : public std::enable_shared_from_this<HTTPFetcherImpl> {
 public:
  explicit HTTPFetcherImpl(const HTTPFetcherParams& params);
  ~HTTPFetcherImpl();

  void Init();
  void EnqueueRequest(const HTTPFetcherRequestPtr& request);
  void Notify();
  void CancelById(uint64_t fetchId, FetchResult result);
  void DoShutdown();
  void PeriodicUpdate();
  // False (with an invariant report) when called off the network thread once that is known.
  bool CheckThread();

  HTTPFetcherParams params;
  hvz::intrusive_ptr<ActionFreeList<4>> m_fetchFreeList;
  hvz::intrusive_ptr<ActionFreeList<2>> m_schedulerFreeList;
  hvz::intrusive_ptr<ActionFreeList<4>> m_headerRecvFreeList;
  hvz::intrusive_ptr<ActionFreeList<4>> m_bodyRecvFreeList;
  hvz::intrusive_ptr<ActionFreeList<4>> m_sendFreeList;
  hvz::intrusive_ptr<HTTPFetcherRequestContainer> requests;
  std::shared_ptr<Network> network;
  std::weak_ptr<Fetcher> facade;
  HTTPFetcherRequestList m_nameResolution;
  std::deque<HTTPFetcherHostPtr> hosts;
  bool m_run = false;
  uint64_t iteration = 0;
  std::thread::id m_dispatcherThreadId;

 private:
  void Scheduler();
  void ManageConnections();
  void AssignRequests();
  void WriteStatFile();
  void IssueNextResolution();
  bool StartResolution(const HTTPFetcherRequestPtr& request);
  void NameResolved(const std::weak_ptr<HTTPFetcherRequest>& weak,
                    const std::shared_ptr<HTTPFetcherResolveSlots>& slots);
  void NameResolutionDone(const HTTPFetcherRequestPtr& request, FetchResult result);
  void ScheduleUpdate();
  HTTPFetcherHost* GetOrCreateHost(const NetworkAddress& address, const URL& url, bool isProxy);
};

// Appends the request's URL for a log line with the userinfo left out.
inline void DiagAppend(DiagFormatter& f, const HTTPFetcherRequest& r) { DiagAppendURL(&f, r.m_request.resource.url); }

}  // namespace tzl
