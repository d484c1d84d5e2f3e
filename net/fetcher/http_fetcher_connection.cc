// Hosts and connections of the fetcher: connecting, the send and receive lists of the requests
// pipelined on a connection, requeueing what a closing connection will not finish, and the
// host's performance record.
#include <algorithm>

#include "net/base/util.h"
#include "net/fetcher/http_fetcher_impl.h"

namespace tzl {

namespace {
std::atomic<uint64_t> g_nextConnectionId{1};
}  // namespace

// Relaxed order is enough: the atomic add alone keeps the IDs distinct across threads, and no
// other data is published through the counter.
uint64_t NextConnectionId() { return g_nextConnectionId.fetch_add(1, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// Host

HTTPFetcherHost::HTTPFetcherHost(const NetworkAddress& a, const URL& u, bool proxy, uint16_t tunnel)
    : address(a), url(u), isProxy(proxy), tunnelPort(tunnel) {}

HTTPFetcherHost::~HTTPFetcherHost() {
  if (DiagIsAdmitted(DIAG_INFO)) {
    char text[64];
    address.ToText(text, sizeof text);
    DiagAnalyticRecord record(DIAG_INFO, "tzl_downloader", __FILE__, __LINE__, "|summary=performance%s%s%s%s%s");
    DiagAppendKeyValue(&record, "hostip", text);
    DiagAppendKeyValue(&record, "num3xx", num3xx);
    DiagAppendKeyValue(&record, "num4xx", num4xx);
    DiagAppendKeyValue(&record, "num404", num404);
    DiagAppendKeyValue(&record, "num5xx", num5xx);
    record.Flush();
  }
  // A connection can outlive its host through references held by requests and the connect
  // callback. The link is a plain pointer, so it is cleared here; Requeue then fails requests
  // instead of queueing them on a dead host.
  for (auto& c : connections) c->host = nullptr;
}

bool HTTPFetcherHost::Matches(const NetworkAddress& a, const char* hostName, uint16_t tunnel) const {
  const char* mine = url.host() ? url.host() : "";
  return address == a && tunnelPort == tunnel && StrCaseCmp(mine, hostName ? hostName : "") == 0;
}

// The order of the tests matters: 404 is taken out before the general 4xx case, so num4xx excludes
// it. A 403 raises num4xx, a 404 only num404, a 302 num3xx, and a 200 nothing.
void HTTPFetcherHost::CountStatus(HTTPStatus status) {
  if (status >= 500) {
    ++num5xx;
  } else if (status == 404) {
    ++num404;
  } else if (status >= 400) {
    ++num4xx;
  } else if (status >= 300) {
    ++num3xx;
  }
}

// Erasing the list entry may release the last reference, so the link is cleared first and a caller
// that goes on using the connection must hold its own reference.
void HTTPFetcherHost::DropConnection(HTTPFetcherConnection* connection) {
  connection->host = nullptr;
  auto it = std::find_if(connections.begin(), connections.end(),
                         [connection](const HTTPFetcherConnectionPtr& c) { return c.get() == connection; });
  if (it != connections.end()) connections.erase(it);
}

bool HTTPFetcherHost::HasConnectionInProgress() const {
  return std::any_of(connections.begin(), connections.end(),
                     [](const HTTPFetcherConnectionPtr& c) { return c->m_connecting; });
}

// Takes the first match in list order, so later connections get work only when the earlier ones
// are not usable. The pointer is borrowed from the list.
HTTPFetcherConnection* HTTPFetcherHost::UsableConnection(const HTTPFetcherParams& params) const {
  for (auto& c : connections) {
    if (c->Usable(params)) return c.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Connection

HTTPFetcherConnection::HTTPFetcherConnection(HTTPFetcherHost* h, std::weak_ptr<HTTPFetcherImpl> e,
                                             std::weak_ptr<Network> n, uint64_t connectionId)
    : host(h), address(h->address), network(std::move(n)), engine(std::move(e)), id(connectionId) {}

HTTPFetcherConnection::~HTTPFetcherConnection() = default;

void HTTPFetcherConnection::Touch() { lastUse = MonotonicNow(); }

bool HTTPFetcherConnection::Usable(const HTTPFetcherParams& params) const {
  if (m_connecting || closing || !m_conn) return false;
  if (RequestCount() > params.pipelineMaxRequests) return false;
  // An unknown size comes back as all ones, which exceeds any smaller limit, so nothing more is
  // queued behind a response of unknown length.
  return OutstandingBytes(params.pipelineMaxBytes) <= params.pipelineMaxBytes;
}

// Stops as soon as the limit is reached, so the result is then a lower bound. With limit 1000 and
// requests expecting 600, 0 and 500 bytes the total goes 600, 601, 1101 and 1101 is returned.
uint64_t HTTPFetcherConnection::OutstandingBytes(uint64_t limit) const {
  uint64_t total = 0;
  for (const auto* list : {&m_sendList, &m_recvList}) {
    for (const auto& r : *list) {
      uint64_t remaining = r->RemainingBytes();
      if (remaining == kFetchSizeUnknown) return kFetchSizeUnknown;
      // A request with nothing left to expect still counts as one byte, so it is not free in the
      // sum.
      total += remaining == 0 ? 1 : remaining;
      if (total >= limit) return total;
    }
  }
  return total;
}

void HTTPFetcherConnection::Connect() {
  // ConnectionFailed takes the connection off its host's list; this reference keeps the object
  // alive until the method returns.
  HTTPFetcherConnectionPtr self(this);
  std::shared_ptr<Network> net = network.lock();
  if (!net) {
    ConnectionFailed(FETCH_ERR_FAILURE);
    return;
  }
  const char* hostName = host && host->url.host() ? host->url.host() : "";
  const uint16_t tunnel = host ? host->tunnelPort : 0;
  NetworkResult r = tunnel ? net->CreateTunnelConnection(&m_conn, address, hostName, tunnel)
                           : net->CreateConnection(&m_conn, address, hostName);
  if (r != NET_OK) {
    TZL_LOG(DIAG_ERROR, nullptr, "HTTP: connection failed for host %s: %s", address, r);
    ConnectionFailed(FetchResultFromNetwork(r));
    return;
  }
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: connecting to %s", address);
  // Set before the operation starts, because OnConnected clears it: set afterwards, it could
  // overwrite the state left by a completion that had already run.
  m_connecting = true;
  connectStart = MonotonicNow();
  // The result slot is a member, so the callback's reference must keep the connection alive until
  // the network has written to it.
  m_conn->Connect(&m_connectResult, MakeAction([self] { self->OnConnected(); }));
}

void HTTPFetcherConnection::OnConnected() {
  HTTPFetcherConnectionPtr self(this);
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: connection to %s: %s", address, m_connectResult);
  m_connecting = false;
  connectStart = 0;
  std::shared_ptr<HTTPFetcherImpl> e = engine.lock();
  if (!e) {
    TZL_LOG(DIAG_WARNING, nullptr, "HTTP: connect callback after fetcher shutting (%s)", m_connectResult);
    return;
  }
  if (!e->CheckThread()) return;
  if (m_connectResult != NET_OK) {
    // A connect the periodic update closed for taking too long is a time-out of the host,
    // not a cancel.
    const NetworkResult shown = m_connectTimedOut ? NET_ERR_CONNECTION_TIMED_OUT : m_connectResult;
    TZL_LOG(DIAG_ERROR, nullptr, "HTTP: connection failed for host %s: %s", address, shown);
    ConnectionFailed(m_connectTimedOut ? FETCH_ERR_TIMED_OUT : FetchResultFromNetwork(m_connectResult));
    return;
  }
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: connection to %s established", address);
  Touch();
  // A connect that succeeds ends the run of failed ones.
  if (host) host->connectAttempts = 0;
  e->Notify();
}

// Waiting requests fail only when the host has no other connection that is not closing and no
// attempts left. With maxConnectAttempts 3, a count of 2 leaves them pending and a count of 3
// fails them.
void HTTPFetcherConnection::ConnectionFailed(FetchResult result) {
  std::shared_ptr<HTTPFetcherImpl> e = engine.lock();
  if (HTTPFetcherHostPtr h = host) {
    // Dropped before the check below, so that this connection does not count as one of the others.
    // Connections still being set up do count.
    h->DropConnection(this);
    const bool othersUp = std::any_of(h->connections.begin(), h->connections.end(),
                                      [](const HTTPFetcherConnectionPtr& c) { return !c->closing; });
    const bool retry = e && h->connectAttempts < e->params.maxConnectAttempts;
    if (!othersUp && !retry) {
      HTTPFetcherRequestList failed;
      // The loop walks a list of its own, so whatever Fail sets off can change the host's pending
      // list without disturbing the iteration.
      failed.swap(h->pending);
      for (auto& r : failed) r->Fail(result);
    }
  }
  if (e) e->Notify();
}

void HTTPFetcherConnection::ClearLink(HTTPFetcherRequest* request) {
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: fetch ID %d: connection cleared (connection ID %d)", request->fetchId(), id);
  request->SetConnection(nullptr);
}

// Cuts the list at from and keeps what stands before it: A, B, C with from 1 leaves A and appends
// B, C behind the requests already pending. With nothing to move it returns without notifying the
// engine.
void HTTPFetcherConnection::Requeue(HTTPFetcherRequestList& list, size_t from) {
  if (from >= list.size()) return;
  HTTPFetcherRequestList moved(list.begin() + static_cast<ptrdiff_t>(from), list.end());
  list.erase(list.begin() + static_cast<ptrdiff_t>(from), list.end());
  for (auto& r : moved) {
    ClearLink(r.get());
    if (host) {
      host->pending.push_back(r);
    } else {
      r->Fail(FETCH_CANCELED);
    }
  }
  if (auto e = engine.lock()) e->Notify();
}

void HTTPFetcherConnection::RequestSent(HTTPFetcherRequest* request) {
  if (!TZL_CHECK(IsSending(request))) return;
  m_recvList.push_back(std::move(m_sendList.front()));
  m_sendList.pop_front();
  // The send buffer is shared by all requests of the connection, so it is emptied before the next
  // one starts its header.
  m_sendBuffer.Resize(0);
  m_sendOffset = 0;
  if (!m_sendList.empty()) {
    HTTPFetcherRequestPtr next = m_sendList.front();
    next->StartRequestHeader();
  }
  // With more than one entry an earlier response is still being read; RequestDone starts this one
  // when its turn comes.
  if (m_recvList.size() == 1) {
    HTTPFetcherRequestPtr front = m_recvList.front();
    front->StartReceive();
  }
}

// Requests already in the receive list stay: they were sent in full and their responses can still
// arrive. Those queued behind the failed one go back to the host.
void HTTPFetcherConnection::RemoveSendingRequest(HTTPFetcherRequest* request) {
  closing = true;
  if (!TZL_CHECK(IsSending(request))) return;
  // Popping may release the list's last reference, and the request is still used below.
  HTTPFetcherRequestPtr keep = m_sendList.front();
  m_sendList.pop_front();
  Requeue(m_sendList, 0);
  ClearLink(request);
}

// Responses arrive in request order, so once the front is given up nothing behind it can be read
// here. The receive list is requeued before the send list to keep the order: receiving A, B and
// sending C leaves B, C pending.
void HTTPFetcherConnection::RemoveReceivingRequest(HTTPFetcherRequest* request) {
  closing = true;
  if (!TZL_CHECK(IsReceiving(request))) return;
  HTTPFetcherRequestPtr keep = m_recvList.front();
  m_recvList.pop_front();
  Requeue(m_recvList, 0);
  Requeue(m_sendList, 0);
  ClearLink(request);
}

void HTTPFetcherConnection::RequestDone(HTTPFetcherRequest* request) {
  if (!TZL_CHECK(IsReceiving(request))) return;
  HTTPFetcherRequestPtr keep = m_recvList.front();
  ClearLink(request);
  m_recvList.pop_front();
  if (!m_recvList.empty()) {
    HTTPFetcherRequestPtr next = m_recvList.front();
    next->StartReceive();
  }
}

// The front request stays to finish its exchange while those behind it move to the host. A request
// at the front of neither list changes only the flag.
void HTTPFetcherConnection::MarkClosing(HTTPFetcherRequest* request) {
  closing = true;
  if (IsReceiving(request)) {
    Requeue(m_recvList, 1);
    Requeue(m_sendList, 0);
  } else if (IsSending(request)) {
    Requeue(m_sendList, 1);
  }
}

bool HTTPFetcherConnection::CancelOnConnection(uint64_t fetchId, FetchResult result) {
  HTTPFetcherConnectionPtr self(this);
  auto byId = [fetchId](const HTTPFetcherRequestPtr& r) { return r->fetchId() == fetchId; };
  auto s = std::find_if(m_sendList.begin(), m_sendList.end(), byId);
  if (s != m_sendList.end()) {
    HTTPFetcherRequestPtr r = *s;
    // Kept as an index because Requeue erases from the deque, which invalidates the iterator.
    const size_t index = static_cast<size_t>(s - m_sendList.begin());
    // The front's header may be partly sent: nothing else may follow it on this connection.
    if (index == 0) Requeue(m_sendList, 1);
    m_sendList.erase(m_sendList.begin() + static_cast<ptrdiff_t>(index));
    ClearLink(r.get());
    closing = true;
    r->Cancel(result);
    return true;
  }
  auto v = std::find_if(m_recvList.begin(), m_recvList.end(), byId);
  if (v == m_recvList.end()) return false;
  HTTPFetcherRequestPtr r = *v;
  const size_t index = static_cast<size_t>(v - m_recvList.begin());
  // Requests ahead of the canceled one keep their place and still get their responses. Receiving
  // A, B, C and sending D, a cancel of B leaves A here and moves C, D to the host.
  Requeue(m_recvList, index + 1);
  Requeue(m_sendList, 0);
  m_recvList.erase(m_recvList.begin() + static_cast<ptrdiff_t>(index));
  if (index == 0) {
    // Its response was being read: the rest of it would arrive ahead of anything else.
    TZL_LOG(DIAG_NOISE, nullptr, "HTTP: closing connection ID %d", id);
    ClearLink(r.get());
    // Both lists are empty by now, as Close requires: the canceled request was the front and all
    // behind it were requeued.
    Close();
  } else {
    ClearLink(r.get());
  }
  closing = true;
  r->Cancel(result);
  return true;
}

void HTTPFetcherConnection::TransferTimedOut(uint64_t now) {
  HTTPFetcherConnectionPtr self(this);
  TZL_LOG(DIAG_WARNING, nullptr, "HTTP: transfer timeout on connection ID %d for '%s' (nothing for %s)", id, address,
          DiagDuration{now - lastUse});
  // The receiving front goes first, since its response is the one the connection is waiting for; a
  // sending request is failed only when no response is due.
  if (!m_recvList.empty()) {
    HTTPFetcherRequestPtr r = m_recvList.front();
    r->FailOnConnection(FETCH_ERR_TIMED_OUT);
  } else if (!m_sendList.empty()) {
    HTTPFetcherRequestPtr r = m_sendList.front();
    r->Fail(FETCH_ERR_TIMED_OUT);
    RemoveSendingRequest(r.get());
    // Needed even after the removal above: if the request was alone, Requeue had nothing to move
    // and did not notify.
    if (auto e = engine.lock()) e->Notify();
  }
  // A receive or send is still in flight on it: closing completes it canceled.
  if (RequestCount() == 0) Close();
}

void HTTPFetcherConnection::Close() {
  TZL_CHECK(m_sendList.empty() && m_recvList.empty());
  if (!m_conn) return;
  NetworkResult r = m_conn->Close();
  if (r != NET_OK) TZL_LOG(DIAG_WARNING, "Network", "HTTP: failed to close connection ID %d: %s", id, r);
}

}  // namespace tzl
