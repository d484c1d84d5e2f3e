// One fetch's exchange with the server on its connection: the request header, the response
// header and its status, redirects, the body (identity, chunked or ended by the server's
// close) delivered to the sink or skipped, and the one End and completion that finish it.
#include <cstring>

#include "net/base/util.h"
#include "net/fetcher/http_fetcher_impl.h"

namespace tzl {

namespace {

// Runs a fetch as a chain of asynchronous steps. StartRequestHeader fills the connection's send
// buffer, which Send and OnSent drain. StartReceive later begins the header loop, HeaderReceived
// settles the outcome, and ReceiveBody, BodyReceived and DeliverBody loop until contentOffset
// meets contentEnd. The send and receive buffers belong to the connection, so bytes read past one
// response stay there for the next request. Since a fetch can be canceled or moved while the
// network works, the network callbacks check both before they touch those buffers. Fail and
// DataComplete share two flags that keep End and the completion single.
const char* kTruncatedChannel = "HttpFetcherImpl";

// Other 3xx codes, such as 304 and 308, are not followed even with a Location header: they reach
// the default case in HeaderReceived and end as a protocol error.
bool IsRedirectStatus(HTTPStatus s) { return s == 301 || s == 302 || s == 303 || s == 307; }

// The URL of a "Refresh" value ("5; url=http://..."), or none.
const char* RefreshTarget(const char* value) {
  const size_t length = std::strlen(value);
  for (size_t i = 0; i + 3 <= length; ++i) {
    if (StrNCaseCmp(value + i, "url", 3) != 0) continue;
    const char* p = value + i + 3;
    while (*p == ' ' || *p == '\t') ++p;
    // The first "url" decides: if no '=' follows it, the search ends without looking for a later
    // one.
    if (*p != '=') return nullptr;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    return p;
  }
  return nullptr;
}

// Takes the place of a missing sink: accepts everything.
class DiscardingSink : public FetchSink {
 public:
  void Init(uint64_t, const FetchRequest*) override {}
  void Issue(uint64_t, const FetchResource*) override {}
  bool Begin(uint64_t, const FetchResource*) override { return true; }
  bool Content(uint64_t, const uint8_t*, uint64_t, uint32_t) override { return true; }
  void End(uint64_t, FetchResult) override {}
};

}  // namespace

// A request counts itself in its container for as long as the object lives, including the time a
// pending network callback holds it, so the container must outlive it. The fetcher and the network
// are held weakly and locked per step. A null result slot is replaced by the request's own,
// because DataComplete reads the slot without a test.
HTTPFetcherRequest::HTTPFetcherRequest(HTTPFetcherRequestContainer* container, uint64_t fetchId,
                                       std::weak_ptr<HTTPFetcherImpl> engine, std::weak_ptr<Network> network,
                                       const FetchRequest& request, FetchSink* sink, FetchResult* result,
                                       Action completion)
    : m_request(request),
      m_container(container),
      m_fetchId(fetchId),
      m_engine(std::move(engine)),
      m_network(std::move(network)),
      m_sink(sink ? sink : new DiscardingSink()),
      m_result(result ? result : &m_ownSlot),
      m_completion(std::move(completion)) {
  m_container->Added();
}

HTTPFetcherRequest::~HTTPFetcherRequest() { m_container->Removed(); }

void HTTPFetcherRequest::SetConnection(HTTPFetcherConnection* connection) { m_conn = connection; }

// Before the response header is known this is the size asked for, afterwards what is left of the
// body the server announced. For a 1000-byte body with 400 bytes taken it gives 600, whether those
// bytes went to the sink or were skipped.
uint64_t HTTPFetcherRequest::RemainingBytes() const {
  return contentKnown ? contentEnd - contentOffset : m_request.resource.size;
}

// ---------------------------------------------------------------------------------------------
// Request header

void HTTPFetcherRequest::StartRequestHeader() {
  HTTPFetcherConnectionPtr conn = m_conn;
  if (!TZL_CHECK(!m_canceled && conn != nullptr)) return;
  FetchResource& res = m_request.resource;
  TZL_CHECK(res.size > 0);
  // The query is added to a copy, so the resource that the sink, the logs and TunnelPort see keeps
  // its own URL.
  URL url = res.url;
  if (m_request.flags & FETCH_FLAG_NO_CACHE) {
    // Cache-busting: the range in the query makes the URL one no cache has seen.
    std::string query = "offset=" + std::to_string(res.offset) + "&size=" + std::to_string(res.size);
    url.Resolve(URL(nullptr, nullptr, nullptr, 0, nullptr, query.c_str(), nullptr));
  }
  HTTPRequestHeader header;
  // Through a proxy the target is the absolute URL, unless the proxy opened a tunnel to the
  // server, which then reads the request as any client's.
  const bool viaProxy = (m_request.flags & FETCH_FLAG_PROXY) != 0;
  header.SetRequestLine(m_request.type == FETCH_REQ_GET ? "GET" : "HEAD", url,
                        viaProxy && TunnelPort(res.url, true) == 0);
  if (m_request.type == FETCH_REQ_GET) {
    // An open-ended fetch from offset 500 asks for "bytes=500-", and one from offset 0 sends no
    // Range at all. A known size gives a range with both ends. HEAD requests carry none.
    if (res.size == kFetchSizeUnknown) {
      if (res.offset != 0) {
        std::string range = "bytes=" + std::to_string(res.offset) + "-";
        header.AddHeader("Range", range.c_str());
      }
    } else {
      header.AddRange(res.offset, res.size);
    }
  }
  // A fetcher that is already gone counts as no keep-alive. The header sent and the connection's
  // closing mark must agree, or requests could be queued behind a response after which the server
  // closes.
  std::shared_ptr<HTTPFetcherImpl> e = m_engine.lock();
  const bool keepAlive = e && e->params.keepAlive;
  header.AddHeader("Connection", keepAlive ? "keep-alive" : "close");
  if (!keepAlive) conn->MarkClosing(this);
  if (m_request.flags & FETCH_FLAG_NO_CACHE) header.AddHeader("Cache-Control", "max-age=0, no-cache");
  header.Close();
  // The buffer and its offset are set together, because Send and OnSent work out the unsent part
  // from the two.
  conn->m_sendBuffer.Assign(header.data(), header.size());
  conn->m_sendOffset = 0;
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: fetch ID %d: sending HTTP request (%d bytes)", m_fetchId, header.size());
  m_sink->Issue(m_fetchId, &res);
  Send();
}

void HTTPFetcherRequest::Send() {
  HTTPFetcherConnectionPtr conn = m_conn;
  if (m_canceled) {
    TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: canceled while sending request header", m_fetchId);
    Fail(FETCH_CANCELED);
    return;
  }
  // Once the request is no longer the one being sent, the send buffer may hold another request's
  // header, so it must be left alone.
  if (!conn || !conn->IsSending(this)) {
    TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: request moved on send", m_fetchId);
    return;
  }
  std::shared_ptr<HTTPFetcherImpl> e = m_engine.lock();
  std::shared_ptr<Network> net = m_network.lock();
  if (!e || !net || !conn->m_conn) return;
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: fetch ID %d: sending request on connection ID %d", m_fetchId, conn->id);
  // m_sendSize is the number of bytes offered on the way in and the number taken on the way out.
  // The network reads straight from m_sendBuffer, so the buffer must not change before OnSent; the
  // callback holds the connection to keep it alive until then.
  conn->m_sendSize = conn->m_sendBuffer.size() - conn->m_sendOffset;
  conn->m_conn->Send(conn->m_sendBuffer.data() + conn->m_sendOffset, &conn->m_sendSize, &conn->m_sendResult,
                     MakeAction(ActionFreeListAllocator<4>(e->m_sendFreeList.get()),
                                [self = shared_from_this(), conn] { self->OnSent(conn.get()); }));
}

void HTTPFetcherRequest::OnSent(HTTPFetcherConnection* conn) {
  std::shared_ptr<HTTPFetcherImpl> e = m_engine.lock();  // kept for the whole step
  if (!e) return;                                        // the fetcher is gone: nothing more happens
  NetworkResult result = conn->m_sendResult;
  const uint32_t count = conn->m_sendSize;
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: fetch ID %d: sent %d bytes (%s)", m_fetchId, count, result);
  if (m_canceled) {
    TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: canceled while sending request header", m_fetchId);
    Fail(FETCH_CANCELED);
    return;
  }
  if (!conn->IsSending(this)) {
    TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: request moved while sending request header", m_fetchId);
    return;
  }
  const uint32_t unsent = conn->m_sendBuffer.size() - conn->m_sendOffset;
  // A count beyond the unsent part would push m_sendOffset past the buffer's end, and the next
  // subtraction would wrap. It is treated as a network failure instead.
  if (!TZL_CHECK(count <= unsent)) result = NET_ERR_FAILURE;
  if (result == NET_OK && count == 0) result = NET_ERR_NOT_CONNECTED;  // nothing taken: never a busy loop
  if (result != NET_OK) {
    HeaderSent(result);
    return;
  }
  conn->m_sendOffset += count;
  conn->Touch();
  // A partial send goes round again with the rest: of a 300-byte header with 120 bytes taken, the
  // next Send offers 180 from offset 120.
  if (conn->m_sendOffset < conn->m_sendBuffer.size()) {
    Send();
  } else {
    HeaderSent(NET_OK);
  }
}

void HTTPFetcherRequest::HeaderSent(NetworkResult result) {
  HTTPFetcherConnectionPtr conn = m_conn;
  if (result != NET_OK) {
    // Fail runs the sink's End and the completion, which are the caller's code, so the connection
    // is asked afterwards whether it still has this request in its sending place before the
    // request is removed.
    Fail(FetchResultFromNetwork(result));
    if (conn && conn->IsSending(this)) conn->RemoveSendingRequest(this);
    if (auto e = m_engine.lock()) e->Notify();
    return;
  }
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: fetch ID %d: HTTP request sent", m_fetchId);
  conn->RequestSent(this);
}

// ---------------------------------------------------------------------------------------------
// Response header

void HTTPFetcherRequest::StartReceive() {
  // Responses on a pipelined connection arrive in the order of the requests, so reading starts
  // only when this request is the one whose turn it is.
  if (m_conn && m_conn->IsReceiving(this)) ReceiveHeader(false);
}

// more is false on the first try, which may use bytes already buffered. It is true once those
// bytes turned out to hold only part of a header. Without the distinction, this method and
// HeaderBytesReceived would call each other over the same bytes forever.
void HTTPFetcherRequest::ReceiveHeader(bool more) {
  HTTPFetcherConnectionPtr conn = m_conn;
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: fetch ID %d: receiving response header", m_fetchId);
  if (m_canceled) {
    TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: canceled while receiving response header", m_fetchId);
    Fail(FETCH_CANCELED);
    return;
  }
  if (!conn || !conn->IsReceiving(this)) {
    TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: request moved while received response header", m_fetchId);
    return;
  }
  if (!more && conn->bufferedSize() > 0) {
    // Bytes of this response came with the previous one on a pipelined connection.
    HeaderBytesReceived(conn.get(), NET_OK, 0, 0);
    return;
  }
  std::shared_ptr<HTTPFetcherImpl> e = m_engine.lock();
  if (!e || !conn->m_conn) return;
  // The network writes directly into the connection's receive buffer; the new bytes count as
  // buffered only after CommitRecv.
  uint8_t* room = conn->GrowRecvBuffer(kHeaderReceiveSize);
  conn->m_recvSize = kHeaderReceiveSize;
  conn->m_conn->Recv(
      room, &conn->m_recvSize, &conn->m_recvResult,
      MakeAction(ActionFreeListAllocator<4>(e->m_headerRecvFreeList.get()), [self = shared_from_this(), conn] {
        self->HeaderBytesReceived(conn.get(), conn->m_recvResult, conn->m_recvSize, kHeaderReceiveSize);
      }));
}

void HTTPFetcherRequest::HeaderBytesReceived(HTTPFetcherConnection* conn, NetworkResult result, uint32_t count,
                                             uint32_t capacity) {
  std::shared_ptr<HTTPFetcherImpl> e = m_engine.lock();  // kept for the whole step
  if (!e) return;                                        // the fetcher is gone: nothing more happens
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: fetch ID %d: received %d bytes (%s)", m_fetchId, count, result);
  if (m_canceled) {
    TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: canceled while receiving response header", m_fetchId);
    Fail(FETCH_CANCELED);
    return;
  }
  if (!conn->IsReceiving(this)) {
    TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: request moved while received response header", m_fetchId);
    return;
  }
  // A capacity of 0 marks a call for bytes that were already buffered, where a count of 0 is
  // normal. After a real receive, with capacity above 0, a count of 0 means the server closed.
  if (result == NET_OK && count == 0 && capacity > 0) {
    TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: connection closed by server", m_fetchId);
    result = NET_ERR_NOT_CONNECTED;
  }
  if (result != NET_OK) {
    FailOnConnection(FetchResultFromNetwork(result));
    return;
  }
  if (!TZL_CHECK(count <= capacity)) count = capacity;
  conn->CommitRecv(count);
  conn->Touch();
  // The search covers everything buffered, so a header cut across several receives is found once
  // its last part is in. Negative is an error, 0 means incomplete, and a positive value is the
  // header's length. With 700 bytes buffered and a 300-byte header, 400 bytes stay for the body.
  const int end = FindHeaderEnd(reinterpret_cast<const char*>(conn->buffered()), conn->bufferedSize());
  if (end < 0) {
    // An invalid status line, or a header that does not end within the bound.
    TZL_LOG(DIAG_WARNING, nullptr, "HTTP: protocol error in response to fetch ID %d", m_fetchId);
    FailOnConnection(FETCH_ERR_PROTOCOL);
    return;
  }
  if (end == 0) {
    ReceiveHeader(true);
    return;
  }
  HeaderReceived(static_cast<uint32_t>(end));
}

void HTTPFetcherRequest::HeaderReceived(uint32_t length) {
  HTTPFetcherConnectionPtr conn = m_conn;
  if (!TZL_CHECK(!m_canceled && conn != nullptr)) return;
  response = std::make_unique<HTTPResponseHeader>();
  response->Parse(reinterpret_cast<const char*>(conn->buffered()), length);
  // Consuming comes after parsing, since Parse reads from these same buffered bytes.
  conn->ConsumeRecv(length);
  const HTTPStatus status = response->status();
  if (conn->host) conn->host->CountStatus(status);
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: fetch ID %d: HTTP response header received with status code %s", m_fetchId,
          StatusName(status));
  if (status == HTTP_NONE) {
    FailOnConnection(FETCH_ERR_PROTOCOL);
    return;
  }
  if (status < 200) {
    // An interim response has no body and a final one follows it: neither is what was asked.
    FailOnConnection(FETCH_ERR_PROTOCOL);
    return;
  }
  // skipBody does not stop the reading: the body is still received and consumed, only kept from
  // the sink, so that the next response on the connection starts at the right byte. The errors set
  // below do not end the fetch either; DataComplete reports them after the body.
  if (DetermineRedirect()) {
    skipBody = true;
  } else {
    switch (status) {
      // A 200 to a ranged request is accepted here. StartBody then shows the sink the offset and
      // size the server really sent, and Begin can refuse them.
      case 200:
      case 204:
      case 206:
        break;
      case 401:
      case 403:
        skipBody = true;
        SetError(FETCH_ERR_ACCESS_DENIED);
        break;
      case 404:
      // 416 means that the range lies outside the resource, so as with 404 the bytes asked for are
      // not there.
      case 416: {
        skipBody = true;
        SetError(FETCH_ERR_NOT_FOUND);
        const URL& url = m_request.resource.url;
        TZL_LOG(DIAG_ERROR, kTruncatedChannel, "HTTP: truncated in '%s' %s : %d", m_request.resource.address, url,
                status);
        // The address and path are turned into text only when a record of this level would be
        // admitted.
        if (DiagIsAdmitted(DIAG_ERROR)) {
          char addr[64];
          m_request.resource.address.ToText(addr, sizeof addr);
          const std::string path = url.ToString(URL::kPath);
          DiagAnalyticRecord record(DIAG_ERROR, "tzl_downloader", __FILE__, __LINE__, "|error=truncated%s%s%s%s");
          DiagAppendKeyValue(&record, "status", status);
          DiagAppendKeyValue(&record, "addr", addr);
          DiagAppendKeyValue(&record, "host", url.host() ? url.host() : "");
          DiagAppendKeyValue(&record, "path", path.c_str());
          record.Flush();
        }
        break;
      }
      case 500:
      case 502:
      case 503:
      case 504:
        skipBody = true;
        SetError(FETCH_ERR_SERVER);
        break;
      default:
        skipBody = true;
        SetError(FETCH_ERR_PROTOCOL);
        break;
    }
  }
  StartBody();
}

bool HTTPFetcherRequest::DetermineRedirect() {
  const HTTPStatus status = response->status();
  const char* target = nullptr;
  if (IsRedirectStatus(status)) {
    target = response->Find("Location");
  } else if (status == 200) {
    if (const char* refresh = response->Find("Refresh")) target = RefreshTarget(refresh);
  }
  if (!target) return false;
  // The copy must be taken before StartBody overwrites the request's offset and size with those of
  // the response. If a fetch of 500 bytes at offset 1000 gets a 302 with a 20-byte body,
  // m_redirect still asks for 500 bytes at 1000.
  m_redirect = m_request.resource;
  // The address belongs to the old URL's host and must not be used for the new one.
  m_redirect.address = NetworkAddress();
  m_redirect.url.Parse(target);
  if (IsRedirectStatus(status)) {
    TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: %s, location %s", StatusName(status), m_redirect.url);
  }
  // A relative location gives no redirect.
  if (!m_redirect.url.IsValid()) {
    m_redirect.url.Clear();
    return false;
  }
  // This fetcher's network speaks one protocol: another scheme cannot be followed here.
  const char* from = m_request.resource.url.scheme();
  const char* to = m_redirect.url.scheme();
  if (StrCaseCmp(from ? from : "", to ? to : "") != 0) {
    TZL_LOG(DIAG_WARNING, nullptr, "HTTP: fetch ID %d: redirect to another scheme not followed: %s", m_fetchId,
            m_redirect.url);
    // DataComplete follows the redirect whenever this URL is valid, so a refused target has to be
    // cleared. A 302 then ends as a protocol error, while a 200 with such a Refresh is delivered
    // as an ordinary response.
    m_redirect.url.Clear();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Body

void HTTPFetcherRequest::StartBody() {
  HTTPFetcherConnectionPtr conn = m_conn;
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: fetch ID %d: start receiving data", m_fetchId);
  if (!TZL_CHECK(!m_canceled && conn != nullptr)) return;
  FetchResource& res = m_request.resource;
  res.offset = response->contentOffset();
  res.size = response->contentSize();
  res.totalSize = response->totalSize();
  // Begin is held back for skipped bodies. For a redirect this leaves the sink fresh, so that the
  // final response can call Begin for the first time.
  if (!skipBody) {
    m_sinkBeginCalled = true;
    if (!m_sink->Begin(m_fetchId, &res)) {
      FailOnConnection(FETCH_ERR_REJECTED);
      return;
    }
  }
  // The value is read against the protocol version: in 1.0 anything but "keep-alive" closes, in
  // 1.1 only "close" does, and any other major version closes whatever the value.
  if (const char* value = response->Find("Connection")) {
    if (response->majorVersion() != 1) {
      closeConnection = true;
    } else if (response->minorVersion() == 0) {
      closeConnection = StrCaseCmp(value, "keep-alive") != 0;
    } else {
      closeConnection = StrCaseCmp(value, "close") == 0;
    }
  }
  // 204 and 304 responses never have a body.
  const bool noBody = response->status() == 204 || response->status() == 304;
  if (m_request.type == FETCH_REQ_GET && !noBody) {
    if (response->codingCount() > 0) {
      // Chunked is the one coding that can be undone here, so a body with another coding, or with
      // several, is refused rather than passed on still encoded.
      if (response->codingCount() != 1 || response->coding(0) != HTTP_TRANSFER_CHUNKED) {
        FailOnConnection(FETCH_ERR_PROTOCOL);
        return;
      }
      TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: chunked transfer encoding", m_fetchId);
      decoder = std::make_unique<HTTPChunkedDecoder>();
    }
    // Positions are those in the whole resource, not in the body: 500 bytes from offset 1000 run
    // from 1000 to 1500. For a chunked body, DeliverBody sets the end when the last chunk has been
    // decoded.
    contentOffset = response->contentOffset();
    contentEnd = contentOffset + response->contentSize();  // wraps for an unknown size: never reached
    contentKnown = true;
    // A body without length or coding ends where the server closes: nothing can follow it.
    if (!decoder && response->contentSize() == HTTPResponseHeader::kUnknownSize) closeConnection = true;
    if (closeConnection) conn->MarkClosing(this);
    ReceiveBody();
    return;
  }
  if (closeConnection) conn->MarkClosing(this);
  if (!TZL_CHECK(m_request.type == FETCH_REQ_SIZE || noBody)) return;
  // A HEAD fetch ends without a body; what it asked for went to the sink with the resource passed
  // to Begin.
  DataComplete(NET_OK);
}

void HTTPFetcherRequest::ReceiveBody() {
  HTTPFetcherConnectionPtr conn = m_conn;
  if (!TZL_CHECK(!m_canceled && conn != nullptr)) return;
  const uint64_t remaining = contentEnd - contentOffset;
  const uint32_t buffered = conn->bufferedSize();
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: fetch ID %d: receiving data, offset %d, end %s, remaining %d, buffered %d",
          m_fetchId, contentOffset, contentEnd, remaining, buffered);
  if (decoder && buffered > 0) {
    BodyReceived(conn.get(), NET_OK, 0, 0);
    return;
  }
  // This also catches an empty body, where remaining is 0: starting a receive for it would wait
  // for bytes that are not due.
  if (!decoder && buffered >= remaining) {
    // Extra bytes are dropped only when the connection is closing and no other request waits on
    // it; otherwise they are the start of the next response. With 100 remaining and 130 buffered,
    // 30 are cut off.
    if (conn->closing && conn->m_recvList.size() == 1 && buffered > remaining) {
      TZL_LOG(DIAG_DEBUG, nullptr,
              "HTTP: fetch ID %d: discarding %d bytes of trailing content on closing connection ID %d", m_fetchId,
              static_cast<uint32_t>(buffered - remaining), conn->id);
      conn->DropRecvTail(static_cast<uint32_t>(buffered - remaining));
    }
    BodyReceived(conn.get(), NET_OK, 0, 0);
    return;
  }
  if (!decoder && buffered > 0) {
    // Bytes that came with the header go to the sink now, not after the next receive: a close
    // that follows them must not lose them.
    if (!DeliverBody(conn.get())) return;
    ReceiveBody();
    return;
  }
  std::shared_ptr<HTTPFetcherImpl> e = m_engine.lock();
  if (!e || !conn->m_conn) return;
  // With a known length the receive stops at the body's end. A chunked body does not tell its
  // length ahead, so a full step is read, and whatever the decoder leaves unused stays buffered
  // for the next response.
  const uint64_t wanted = decoder ? kBodyReceiveSize : remaining - buffered;
  const uint32_t read = wanted > kBodyReceiveSize ? kBodyReceiveSize : static_cast<uint32_t>(wanted);
  uint8_t* room = conn->GrowRecvBuffer(read);
  conn->m_recvSize = read;
  conn->m_conn->Recv(
      room, &conn->m_recvSize, &conn->m_recvResult,
      MakeAction(ActionFreeListAllocator<4>(e->m_bodyRecvFreeList.get()), [self = shared_from_this(), conn, read] {
        self->BodyReceived(conn.get(), conn->m_recvResult, conn->m_recvSize, read);
      }));
}

void HTTPFetcherRequest::BodyReceived(HTTPFetcherConnection* conn, NetworkResult result, uint32_t count,
                                      uint32_t capacity) {
  std::shared_ptr<HTTPFetcherImpl> e = m_engine.lock();  // kept for the whole step
  if (!e) return;                                        // the fetcher is gone: nothing more happens
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: fetch ID %d: received %d bytes (%s)", m_fetchId, count, result);
  if (m_canceled) {
    TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: canceled while received data", m_fetchId);
    Fail(FETCH_CANCELED);
    return;
  }
  if (!conn->IsReceiving(this)) {
    TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: request moved while received data", m_fetchId);
    return;
  }
  const bool closed = (result == NET_OK && count == 0 && capacity > 0) || result == NET_ERR_NOT_CONNECTED;
  if (closed && !decoder && response->contentSize() == HTTPResponseHeader::kUnknownSize) {
    // The server's close is the end of a body sent without a length: the response is whole,
    // and its status keeps its error.
    TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: body ended by the server's close", m_fetchId);
    contentEnd = contentOffset;
    DataComplete(NET_OK);
    return;
  }
  // Here the close came too early, before the announced length or the last chunk: 300 bytes of an
  // expected 500 end the fetch with an error, although the sink keeps what it got.
  if (result == NET_OK && count == 0 && capacity > 0) {
    TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: connection closed by server", m_fetchId);
    result = NET_ERR_NOT_CONNECTED;
  }
  if (result != NET_OK) {
    DataComplete(result);
    return;
  }
  if (!TZL_CHECK(count <= capacity || capacity == 0)) count = capacity;
  if (count > 0) {
    conn->Touch();
    conn->CommitRecv(count);
  }
  if (!DeliverBody(conn)) return;
  if (contentOffset == contentEnd) {
    DataComplete(NET_OK);
  } else {
    ReceiveBody();
  }
}

// Moves buffered bytes to the sink, or past it when the body is skipped. False means that the
// fetch has already been failed and the request taken care of, so callers just return.
bool HTTPFetcherRequest::DeliverBody(HTTPFetcherConnection* conn) {
  if (decoder) {
    uint8_t output[kDecodeStepSize];
    uint32_t used = 0;
    const uint32_t available = conn->bufferedSize();
    bool ok = true;
    while (ok && !decoder->IsDone() && used < available) {
      // Both sizes go in as room and come back as the amounts used and produced. A step that does
      // neither counts as a coding error, since the loop would otherwise never end.
      uint32_t in = available - used, produced = sizeof output;
      // What was decoded ahead of a coding error is still good data.
      ok = decoder->Decode(conn->buffered() + used, &in, output, &produced, false) && (in > 0 || produced > 0);
      used += in;
      if (produced > 0 && !skipBody && !m_sink->Content(m_fetchId, output, contentOffset, produced)) {
        TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: data rejected by target", m_fetchId);
        conn->ConsumeRecv(used);
        FailOnConnection(FETCH_ERR_REJECTED);
        return false;
      }
      contentOffset += produced;
    }
    conn->ConsumeRecv(used);
    if (!ok) {
      TZL_LOG(DIAG_ERROR, nullptr,
              "HTTP: error processing transfer encoding for request '%s', offset %d, size %s: protocol error",
              m_request.resource.url, m_request.resource.offset, m_request.resource.size);
      FailOnConnection(FETCH_ERR_PROTOCOL);
      return false;
    }
    // Only now is the end known: chunks of 5 and 3 bytes from offset 0 give contentEnd 8, which is
    // what BodyReceived compares against.
    if (decoder->IsDone()) contentEnd = contentOffset;
    return true;
  }
  const uint64_t left = contentEnd - contentOffset;
  // The comparison is made in 64 bits before the cast, so a large remainder is not cut short. With
  // 100 left and 130 buffered, 100 are delivered and 30 remain for the next response.
  const uint32_t n = left < conn->bufferedSize() ? static_cast<uint32_t>(left) : conn->bufferedSize();
  if (n > 0 && !skipBody && !m_sink->Content(m_fetchId, conn->buffered(), contentOffset, n)) {
    TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: data rejected by target", m_fetchId);
    FailOnConnection(FETCH_ERR_REJECTED);
    return false;
  }
  contentOffset += n;
  // The bytes are released only after Content has returned, because the sink reads them in place.
  conn->ConsumeRecv(n);
  return true;
}

void HTTPFetcherRequest::DataComplete(NetworkResult result) {
  HTTPFetcherConnectionPtr conn = m_conn;
  if (!TZL_CHECK(!m_canceled)) return;
  if (result != NET_OK) {
    FailOnConnection(FetchResultFromNetwork(result));
    return;
  }
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: fetch ID %d: data complete", m_fetchId);
  if (m_redirect.url.IsValid()) {
    FollowRedirect();
    return;
  }
  if (!m_sinkEndCalled) {
    TZL_CHECK(m_sinkBeginCalled || *m_result != FETCH_OK);
    m_sinkEndCalled = true;
    // A transfer that went well can still carry an error: the slot holds FETCH_OK from the caller
    // unless HeaderReceived set something else, so a 404 ends here as not found while its
    // connection stays usable.
    m_sink->End(m_fetchId, *m_result);
  }
  Complete();
  if (conn && conn->IsReceiving(this)) conn->RequestDone(this);
  if (auto e = m_engine.lock()) e->Notify();
}

void HTTPFetcherRequest::FollowRedirect() {
  HTTPFetcherConnectionPtr conn = m_conn;
  TZL_CHECK(!m_sinkBeginCalled && !m_sinkEndCalled);
  // The connection goes on with its next request.
  if (conn && conn->IsReceiving(this)) conn->RequestDone(this);
  std::shared_ptr<HTTPFetcherImpl> e = m_engine.lock();
  if (e) e->Notify();
  // m_redirects counts the hops already followed, so kMaxRedirects hops are allowed and the next
  // one fails; the log counts that one too.
  if (m_redirects >= kMaxRedirects) {
    // Each hop restarts every clock of the caller: a loop would never end.
    TZL_LOG(DIAG_WARNING, nullptr, "HTTP: fetch ID %d: too many redirects (%d), the last to %s", m_fetchId,
            m_redirects + 1, m_redirect.url);
    m_redirect = FetchResource();
    Fail(FETCH_ERR_PROTOCOL);
    return;
  }
  ++m_redirects;
  m_request.resource = m_redirect;
  m_redirect = FetchResource();
  // State left from the redirect response would spoil the next one: skipBody would hide its body
  // from the sink, and contentKnown would make RemainingBytes report the old body while the
  // request waits.
  skipBody = false;
  closeConnection = false;
  contentKnown = false;
  contentOffset = contentEnd = 0;
  decoder.reset();
  response.reset();
  if (e) e->EnqueueRequest(shared_from_this());
}

// ---------------------------------------------------------------------------------------------
// Ends

void HTTPFetcherRequest::Complete() {
  if (m_completed) return;
  m_completed = true;
  // The flag is set and the action moved out before it runs, so a completion that leads back here
  // finds nothing more to run.
  Action completion = std::move(m_completion);
  completion.Invoke();
}

// End comes before the completion, and the slot is written in between so that the completion can
// read it. A later Fail leaves the slot alone, as the caller may have released it once the
// completion ran.
void HTTPFetcherRequest::Fail(FetchResult result) {
  TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: failed (%s)", m_fetchId, result);
  if (!m_sinkEndCalled) {
    m_sinkEndCalled = true;
    m_sink->End(m_fetchId, result);
  }
  if (!m_completed) {
    SetError(result);
    Complete();
  }
  if (result == FETCH_CANCELED) {
    if (auto e = m_engine.lock()) e->Notify();
  }
}

void HTTPFetcherRequest::FailOnConnection(FetchResult result) {
  // The connection is taken before Fail runs the caller's code. Part of the response may still be
  // unread, so the request is removed as broken off, not reported with RequestDone as DataComplete
  // does.
  HTTPFetcherConnectionPtr conn = m_conn;
  Fail(result);
  if (conn && conn->IsReceiving(this)) conn->RemoveReceivingRequest(this);
  if (auto e = m_engine.lock()) e->Notify();
}

void HTTPFetcherRequest::Cancel(FetchResult result) {
  TZL_LOG(DIAG_DEBUG, nullptr, "HTTP: fetch ID %d: canceled", m_fetchId);
  // The request stays on its connection here; a pending network callback sees the flag, stops and
  // calls Fail again. By then End and the completion have run, so that call only notifies the
  // fetcher, and a result such as FETCH_ERR_TIMED_OUT is not replaced by FETCH_CANCELED.
  m_canceled = true;
  Fail(result);
}

}  // namespace tzl
