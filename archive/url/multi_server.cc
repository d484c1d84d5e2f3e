/*
 * Sends a relative url to the servers of a list in turn until one answers in time. Each attempt
 * wraps the caller's callback in a MultiServerCallback, which passes events on and records
 * latency, throughput, errors and timeouts in the list. SendMultiServerRequest goes on to another
 * server only after WaitForAnswer has cut the previous wrapper off from the caller's callback, so
 * one attempt at a time holds it. A late attempt may still run on; its events then reach the
 * statistics but not the caller.
 */
#include "archive/url/multi_server.h"

#include "archive/url/url_client.h"
#include "base/strings/path.h"
#include "base/strings/string_util.h"
#include "base/time/time.h"

namespace Halvorn::URL {
namespace {

constexpr size_t kJoinedUrlBytes = 5000;

bool IsAbsoluteUrl(const std::string& url) {
  return Halvorn::String::EqualNoCaseN(url.c_str(), "http://", 7) ||
         Halvorn::String::EqualNoCaseN(url.c_str(), "https://", 8);
}

bool CountsAsError(int32_t result) {
  switch (result) {
    case URL_FAILURE:
    case URL_TIMEOUT:
    case URL_NOT_FOUND:
    case URL_FORBIDDEN:
    case URL_NOT_RESOLVED:
    case URL_CANNOT_CONNECT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The base is initialized before the members, so inner is still set when its timeout is read. The
// headers are copied because inner can be cut off later, and a host given for the server replaces
// the caller's Host header. The wrapper itself does not block; SendMultiServerRequest waits on the
// caller's callback instead.
MultiServerCallback::MultiServerCallback(std::shared_ptr<IUrlCallback> inner, std::string serverUrl, std::string host,
                                         Halvorn::Lock::RefCountedPtr<ServerList> list)
    : HttpCallback(inner->GetTimeout()),
      m_inner(std::move(inner)),
      m_serverUrl(std::move(serverUrl)),
      m_host(std::move(host)),
      m_list(std::move(list)),
      m_startTime(Halvorn::Time::MonotonicNanoseconds()) {
  if (const HeaderMap* headers = m_inner->GetHeaders()) m_headers = *headers;
  if (!m_host.empty()) m_headers["Host"] = m_host;
  m_blocking = false;
}

// Returns a second owner, so a getter can use the callback without the lock even if WaitForAnswer
// drops it meanwhile.
std::shared_ptr<IUrlCallback> MultiServerCallback::Inner() {
  std::lock_guard<std::mutex> guard(m_innerLock);
  return m_inner;
}

uint8_t MultiServerCallback::GetAccessType() {
  auto inner = Inner();
  return inner ? inner->GetAccessType() : HttpCallback::GetAccessType();
}

const ByteRange* MultiServerCallback::GetRange() {
  auto inner = Inner();
  return inner ? inner->GetRange() : HttpCallback::GetRange();
}

const Cookie* MultiServerCallback::GetCookie() {
  auto inner = Inner();
  return inner ? inner->GetCookie() : HttpCallback::GetCookie();
}

const char* MultiServerCallback::GetContentType() {
  auto inner = Inner();
  return inner ? inner->GetContentType() : HttpCallback::GetContentType();
}

const char* MultiServerCallback::GetBody() {
  auto inner = Inner();
  return inner ? inner->GetBody() : HttpCallback::GetBody();
}

int32_t MultiServerCallback::GetTimeout() {
  auto inner = Inner();
  return inner ? inner->GetTimeout() : HttpCallback::GetTimeout();
}

const char* MultiServerCallback::GetVerb() {
  auto inner = Inner();
  return inner ? inner->GetVerb() : HttpCallback::GetVerb();
}

bool MultiServerCallback::WantsBody() {
  auto inner = Inner();
  return inner ? inner->WantsBody() : HttpCallback::WantsBody();
}

// Unlike the getters, this and the On methods call the caller's callback with the lock held, so
// none of these calls is still running once WaitForAnswer has cut it off. The lock is not
// recursive: that callback must not call them from inside.
bool MultiServerCallback::ShouldStop() {
  std::lock_guard<std::mutex> guard(m_innerLock);
  return m_inner ? m_inner->ShouldStop() : HttpCallback::ShouldStop();
}

void MultiServerCallback::OnResponseStarted() {
  // The statistics first, so that a caller woken by the answer sees them.
  const uint64_t now = Halvorn::Time::MonotonicNanoseconds();
  m_list->AddLatency(m_serverUrl, static_cast<double>(now - m_startTime + 1));
  std::lock_guard<std::mutex> guard(m_innerLock);
  if (!m_inner) return;
  m_answered = true;
  m_answeredEvent.Set();
  m_inner->OnResponseStarted();
}

void MultiServerCallback::OnContentLength(uint64_t length) {
  std::lock_guard<std::mutex> guard(m_innerLock);
  if (m_inner) m_inner->OnContentLength(length);
}

void MultiServerCallback::OnStatus(int32_t code) {
  std::lock_guard<std::mutex> guard(m_innerLock);
  if (m_inner) m_inner->OnStatus(code);
}

bool MultiServerCallback::OnData(const void* data, uint64_t length) {
  m_bytesReceived += length;
  std::lock_guard<std::mutex> guard(m_innerLock);
  return m_inner && m_inner->OnData(data, length);
}

void MultiServerCallback::OnComplete(int32_t result) {
  const uint64_t now = Halvorn::Time::MonotonicNanoseconds();
  if (result == URL_SUCCESS) {
    // Bytes per second from nanoseconds: 5,000,000 bytes in half a second give about 10,000,000.
    // The added 1 keeps the divisor above zero.
    m_list->AddThroughput(m_serverUrl,
                          static_cast<double>(m_bytesReceived) * 1e9 / static_cast<double>(now - m_startTime + 1));
  } else if (CountsAsError(result)) {
    m_list->CountError(m_serverUrl);
  }
  {
    std::lock_guard<std::mutex> guard(m_innerLock);
    // A failure counts as an answer too: the caller receives it and no further server is tried.
    if (m_inner) {
      m_answered = true;
      m_answeredEvent.Set();
      m_inner->OnComplete(result);
    }
  }
  HttpCallback::OnComplete(result);
}

// Returns true when the time ran out and the caller's callback was cut off, so the next server may
// be tried.
bool MultiServerCallback::WaitForAnswer(uint32_t milliseconds) {
  if (m_answeredEvent.Wait(milliseconds)) return false;
  {
    std::lock_guard<std::mutex> guard(m_innerLock);
    // An answer that came after the wait ended still counts: two attempts must never both
    // reach the caller.
    if (m_answered) return false;
    m_inner.reset();
  }
  m_list->CountTimeout(m_serverUrl);
  return true;
}

bool SendMultiServerRequest(ServerList* list, const std::string& url, std::shared_ptr<IUrlCallback> callback) {
  if (!list || list->ServerCount() == 0 || IsAbsoluteUrl(url)) return SendRequest(url, std::move(callback));
  if (!callback) return false;
  Halvorn::Lock::RefCountedPtr<ServerList> hold(list);
  list->SetLatencyScale(1000.0);
  size_t start = 0;
  const std::vector<ServerEntry> order = list->OrderForRequest(&start);

  auto attempt = [&](const ServerEntry& server, std::shared_ptr<MultiServerCallback>* made) {
    // The wrapper is handed out before the join or the send can fail, so the loop below has one to
    // wait on in either case.
    auto msc = std::make_shared<MultiServerCallback>(callback, server.url, server.host, hold);
    list->CountRequest(server.url);
    list->MarkUsed(server.url);
    *made = msc;
    char joined[kJoinedUrlBytes];
    if (!Halvorn::String::JoinPath(joined, sizeof joined, server.url.c_str(), url.c_str())) return false;
    return SendRequest(joined, msc);
  };

  std::shared_ptr<MultiServerCallback> previous;
  bool sent = attempt(order[start], &previous);
  // Goes from start to the end of the order without wrapping round: of four servers with start 1,
  // those at 1, 2 and 3 can be tried. The value returned is that of the last attempt.
  for (size_t i = start + 1; i < order.size(); ++i) {
    if (!previous->WaitForAnswer()) break;
    sent = attempt(order[i], &previous);
  }
  if (sent && callback->IsBlocking()) callback->Wait();
  return sent;
}

}  // namespace Halvorn::URL
