/*
 * Sends HTTP and HTTPS requests through libcurl on one shared IO thread. SendRequest checks and
 * prepares a request on the caller's thread, then hands its context over through Submit; from
 * there on the IO thread owns it, runs the transfer, calls the callback and deletes the context in
 * Complete. A result fixed early by Finish outranks whatever libcurl reports when the transfer
 * ends. The thread starts with the first request and ends with Shutdown, which completes the
 * running requests as failed. A blocking send waits for OnComplete, so it cannot be made from the
 * IO thread itself.
 */
#include "archive/url/url_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/strings/string_util.h"
#include "base/time/time.h"
#include "platform/thread.h"

namespace Halvorn::URL {
namespace {

constexpr size_t kMaxUrlPart = 1023;
// The longest wait of the IO thread while requests run: ShouldStop and the idle time-outs are
// looked at this often.
constexpr int kCheckIntervalMs = 100;
constexpr long kReceiveBufferBytes = 256 * 1024;

std::mutex g_settingsLock;
UrlClientSettings g_settings;

// One request from SendRequest to its completion.
struct RequestContext {
  std::shared_ptr<IUrlCallback> callback;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  // libcurl keeps only a pointer to these bytes, so they must live as long as the transfer.
  std::string body;
  std::string cookie;
  std::string rangeText;
  ByteRange range;
  int32_t timeoutMs = kDefaultTimeoutMs;
  bool wantsBody = true;
  bool head = false;  // a HEAD request: no body comes whatever the length says
  bool responseStarted = false;
  bool headersDone = false;  // status, range and length looked at (first body byte, or the end)
  bool finished = false;     // the result is fixed and the transfer is being stopped
  int32_t result = URL_SUCCESS;
  // -1 while unknown, as for a chunked body; the length check at the end is then left out.
  int64_t contentLength = -1;
  uint64_t received = 0;
  uint64_t lastActivityMs = 0;
  std::string contentRange;  // of the last response's headers

  ~RequestContext() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

void Finish(RequestContext* c, int32_t result) {
  // The first result stays: a refusal noted in OnBodyBytes is not overwritten by a later stop or
  // time-out.
  if (c->finished) return;
  c->finished = true;
  c->result = result;
}

// "bytes A-B/T" (T may be "*"): the asked range, or a shorter one that ends with the file.
bool ContentRangeMatches(const std::string& value, const ByteRange& asked) {
  unsigned long long a = 0, b = 0, total = 0;
  char totalText[32] = {0};
  if (std::sscanf(value.c_str(), "bytes %llu-%llu/%31s", &a, &b, totalText) != 3) return false;
  if (static_cast<int64_t>(a) != asked.start || b < a) return false;
  if (static_cast<int64_t>(b) == asked.end) return true;
  if (static_cast<int64_t>(b) > asked.end || std::strcmp(totalText, "*") == 0) return false;
  if (std::sscanf(totalText, "%llu", &total) != 1) return false;
  return total == b + 1;
}

// The response's status, range and length, once: false when the request ends here.
bool FinishHeaders(RequestContext* c) {
  c->headersDone = true;
  long status = 0;
  curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &status);
  c->callback->OnStatus(static_cast<int32_t>(status));
  const int32_t mapped = ResultForHttpStatus(static_cast<int32_t>(status));
  if (mapped != URL_SUCCESS) {
    Finish(c, mapped);
    return false;
  }
  // A 200 here would carry the whole file from byte 0, and its bytes would reach the callback as
  // if they were the range.
  if (c->range.start >= 0 && (status != 206 || !ContentRangeMatches(c->contentRange, c->range))) {
    Finish(c, URL_FAILURE);
    return false;
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(c->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    c->contentLength = length;
    c->callback->OnContentLength(static_cast<uint64_t>(length));
  }
  if (!c->wantsBody) {
    c->contentLength = -1;
    Finish(c, URL_SUCCESS);
    return false;
  }
  return true;
}

size_t OnHeaderBytes(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<RequestContext*>(user);
  const size_t n = size * count;
  c->lastActivityMs = Halvorn::Time::MonotonicMilliseconds();
  if (!c->responseStarted) {
    c->responseStarted = true;
    c->callback->OnResponseStarted();
  }
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    c->contentRange.clear();  // a new response (after a 1xx or a redirect)
  } else if (Halvorn::String::EqualNoCaseN(line.c_str(), "Content-Range:", 14)) {
    // 14 is the length of "Content-Range:"; past the blanks, a text such as "bytes 0-0/10" is
    // left.
    size_t i = 14;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    c->contentRange = line.substr(i);
  }
  return n;
}

size_t OnBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<RequestContext*>(user);
  const size_t n = size * count;
  c->lastActivityMs = Halvorn::Time::MonotonicMilliseconds();
  // Returning 0 for a non-empty block makes libcurl end the transfer with a write error; the real
  // reason was stored by Finish.
  if (c->finished) return 0;
  if (!c->headersDone && !FinishHeaders(c)) return 0;
  if (!c->callback->OnData(data, n)) {
    Finish(c, URL_REFUSED_DATA);
    return 0;
  }
  c->received += n;
  if (c->callback->ShouldStop()) {
    Finish(c, URL_STOPPED);
    return 0;
  }
  return n;
}

// The result of a transfer that libcurl ended with `code`.
int32_t ResultAtEnd(RequestContext* c, CURLcode code) {
  if (c->finished) return c->result;
  if (code == CURLE_OK || code == CURLE_PARTIAL_FILE) {
    // A response without body bytes, such as an empty 404 or the answer to HEAD, never reaches
    // OnBodyBytes, so its status and headers are looked at here.
    if (!c->headersDone && c->responseStarted && !FinishHeaders(c)) return c->result;
    if (!c->headersDone) return URL_FAILURE;
    if (code == CURLE_PARTIAL_FILE ||
        (!c->head && c->contentLength >= 0 && c->received != static_cast<uint64_t>(c->contentLength))) {
      return URL_SHORT_BODY;
    }
    return URL_SUCCESS;
  }
  return ResultForTransferCode(code);
}

// The multi handle and the thread that runs it.
class IoThread {
 public:
  static IoThread& Instance() {
    static IoThread* instance = new IoThread();  // outlives every static user; stopped at exit
    return *instance;
  }

  // On true the IO thread owns c and may already have deleted it; on false it is still the
  // caller's.
  bool Submit(RequestContext* c) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_exited || m_stopping) return false;
    if (!m_multi) {
      m_multi = curl_multi_init();
      if (!m_multi) return false;
      // The new thread needs m_lock, held here, before it looks at m_pending, so its first round
      // already finds c there.
      if (!m_thread.Start([this] { Run(); }, "Halvorn URL Thread")) {
        curl_multi_cleanup(m_multi);
        m_multi = nullptr;
        return false;
      }
    }
    m_pending.push_back(c);
    curl_multi_wakeup(m_multi);
    return true;
  }

  // Stops the thread after its requests have been completed. With forGood later requests are
  // refused too, even if no thread was running; otherwise the next Submit starts afresh.
  void Shutdown(bool forGood) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (forGood) m_exited = true;
    if (!m_multi || m_stopping) return;
    m_stopping = true;
    curl_multi_wakeup(m_multi);
    // Run takes m_lock in each round, so joining with the lock held would never return. Meanwhile
    // m_stopping keeps Submit from using the handle about to be freed.
    guard.unlock();
    m_thread.Join();
    guard.lock();
    curl_multi_cleanup(m_multi);
    m_multi = nullptr;
    m_stopping = false;
  }

  bool OnThread() const { return m_threadId.load() == std::this_thread::get_id(); }

 private:
  // The result comes first, because ResultAtEnd may still read the handle and call the callback.
  // The context is freed before OnComplete, so nothing of the transfer is left when a waiting
  // sender wakes.
  void Complete(RequestContext* c, CURLcode code, bool inMulti) {
    const int32_t result = ResultAtEnd(c, code);
    if (inMulti) curl_multi_remove_handle(m_multi, c->easy);
    std::shared_ptr<IUrlCallback> callback = std::move(c->callback);
    delete c;
    callback->OnComplete(result);
  }

  void Run() {
    m_threadId.store(std::this_thread::get_id());
    std::unordered_set<RequestContext*> active;
    uint64_t lastCheck = 0;
    for (;;) {
      std::vector<RequestContext*> added;
      bool stop;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        added.swap(m_pending);
        stop = m_stopping;
      }
      const uint64_t addedAt = Halvorn::Time::MonotonicMilliseconds();
      for (RequestContext* c : added) {
        c->lastActivityMs = addedAt;
        if (curl_multi_add_handle(m_multi, c->easy) != CURLM_OK) {
          Complete(c, CURLE_FAILED_INIT, false);
        } else {
          active.insert(c);
        }
      }
      // Requests added just above are in the active set too, so they also get their completion.
      if (stop) {
        for (RequestContext* c : active) {
          Finish(c, URL_FAILURE);
          Complete(c, CURLE_ABORTED_BY_CALLBACK, true);
        }
        break;
      }
      int running = 0;
      // OnHeaderBytes and OnBodyBytes run inside this call, on this thread, so a slow callback
      // holds up the other transfers.
      curl_multi_perform(m_multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        RequestContext* c = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &c);
        // Copied now, because the message is no longer valid once Complete removes the handle.
        const CURLcode code = message->data.result;
        active.erase(c);
        Complete(c, code, true);
      }
      const uint64_t now = Halvorn::Time::MonotonicMilliseconds();
      // The time-out limits silence, not the whole transfer: at 5000 ms, a download that gets
      // bytes every 4 seconds runs on. A silent one is ended at the first check past 5000 ms.
      if (now - lastCheck >= kCheckIntervalMs) {
        lastCheck = now;
        // Gathered first, since erasing from the set inside the loop over it would break the
        // iteration.
        std::vector<RequestContext*> ended;
        for (RequestContext* c : active) {
          if (c->callback->ShouldStop()) {
            Finish(c, URL_STOPPED);
          } else if (now - c->lastActivityMs > static_cast<uint64_t>(c->timeoutMs)) {
            Finish(c, URL_TIMEOUT);
          }
          if (c->finished) ended.push_back(c);
        }
        for (RequestContext* c : ended) {
          active.erase(c);
          Complete(c, CURLE_ABORTED_BY_CALLBACK, true);
        }
      }
      int wait = active.empty() ? 60000 : kCheckIntervalMs;
      long curlWait = -1;
      curl_multi_timeout(m_multi, &curlWait);
      // libcurl's own timer may be due sooner: 40 ms shortens the wait from 100 to 40. -1 means no
      // timer is set.
      if (curlWait >= 0 && curlWait < wait) wait = static_cast<int>(curlWait);
      // A curl_multi_wakeup from Submit or Shutdown ends this wait early, also when it came just
      // before the wait began, so an idle thread picks up a new request at once.
      curl_multi_poll(m_multi, nullptr, 0, wait, nullptr);
    }
    // Requests handed in while stopping were never started.
    std::vector<RequestContext*> left;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      left.swap(m_pending);
    }
    for (RequestContext* c : left) {
      Finish(c, URL_FAILURE);
      Complete(c, CURLE_ABORTED_BY_CALLBACK, false);
    }
    // Cleared because the system may give the same id to a later thread, which OnThread would then
    // take for this one.
    m_threadId.store(std::thread::id());
  }

  std::mutex m_lock;
  // Made by Submit and freed by Shutdown after the join, so the IO thread uses it without the
  // lock.
  CURLM* m_multi = nullptr;
  std::vector<RequestContext*> m_pending;
  bool m_stopping = false;
  bool m_exited = false;
  platform::Thread m_thread;
  std::atomic<std::thread::id> m_threadId{};
};

// libcurl's global state is set up once, before the first handle. The IO thread is stopped at
// process exit by a handler registered after that set-up, so that it runs before the TLS
// library's own clean-up: the thread's TLS state is freed as the thread ends.
bool CurlReady() {
  static const bool ready = [] {
    const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    std::atexit([] { IoThread::Instance().Shutdown(true); });
    return ok;
  }();
  return ready;
}

// Scheme, host and path of an absolute URL, within their limits.
bool CheckUrl(const std::string& url) {
  CURLU* parts = curl_url();
  if (!parts) return false;
  // With no flags libcurl does not supply a missing scheme, so "data/file.0" is refused here.
  bool ok = curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  char* path = nullptr;
  ok = ok && curl_url_get(parts, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
       curl_url_get(parts, CURLUPART_PATH, &path, 0) == CURLUE_OK;
  ok = ok && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0) &&
       std::strlen(host) <= kMaxUrlPart && std::strlen(path) <= kMaxUrlPart;
  curl_free(scheme);
  curl_free(host);
  curl_free(path);
  curl_url_cleanup(parts);
  return ok;
}

// The easy handle of a request, every option set; false when one cannot be set.
bool Prepare(RequestContext* c, IUrlCallback& callback) {
  const UrlClientSettings settings = GetUrlClientSettings();
  CURL* e = c->easy = curl_easy_init();
  if (!e) return false;
  bool ok = curl_easy_setopt(e, CURLOPT_URL, c->url.c_str()) == CURLE_OK;
  curl_easy_setopt(e, CURLOPT_PRIVATE, c);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeaderBytes);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, c);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBodyBytes);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, c);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c->timeoutMs));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, settings.maxRedirects > 0 ? 1L : 0L);
  // Negative values are raised to 0 because libcurl takes -1 as no limit.
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(std::max(settings.maxRedirects, 0)));
  if (!settings.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings.caFile.c_str());
  if (callback.GetAccessType() == 1) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

  const char* verb = callback.GetVerb();
  const std::string method = verb && *verb ? verb : "GET";
  if (const char* body = callback.GetBody()) {
    c->body = body;
    const char* type = callback.GetContentType();
    c->headers = curl_slist_append(c->headers, (std::string("Content-Type: ") + (type ? type : "text/html")).c_str());
    // Post fields make libcurl send POST; the custom request below only replaces the verb, for
    // instance with PUT.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, c->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c->body.size()));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    c->head = true;
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (c->range.start >= 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%" PRId64 "-%" PRId64, c->range.start, c->range.end);
    c->rangeText = text;
    curl_easy_setopt(e, CURLOPT_RANGE, c->rangeText.c_str());
  }
  if (const HeaderMap* headers = callback.GetHeaders()) {
    for (const auto& [name, value] : *headers) {
      c->headers = curl_slist_append(c->headers, (name + ": " + value).c_str());
    }
  }
  if (c->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, c->headers);
  // The cookie goes with this request only: it is never written to any store.
  const Cookie* cookie = callback.GetCookie();
  if (cookie && cookie->name && *cookie->name && cookie->value && *cookie->value) {
    c->cookie = std::string(cookie->name) + "=" + cookie->value;
    curl_easy_setopt(e, CURLOPT_COOKIE, c->cookie.c_str());
  }
  return ok;
}

}  // namespace

void SetUrlClientSettings(const UrlClientSettings& settings) {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  g_settings = settings;
}

UrlClientSettings GetUrlClientSettings() {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  return g_settings;
}

bool SendRequest(const std::string& url, std::shared_ptr<IUrlCallback> callback) {
  if (url.empty() || !callback || !CurlReady() || !CheckUrl(url)) return false;
  const bool blocking = callback->IsBlocking();
  // Only this thread could deliver the completion it would be waiting for.
  if (blocking && IoThread::Instance().OnThread()) return false;
  auto* c = new RequestContext();
  c->url = url;
  if (const ByteRange* range = callback->GetRange()) c->range = *range;
  // {0, 0} asks for one byte and {-1, -1} for everything; {5, -1} and {10, 9} are refused.
  if (c->range.start != -1 || c->range.end != -1) {
    if (c->range.start < 0 || c->range.end < c->range.start) {
      delete c;
      return false;
    }
  }
  const int32_t timeout = callback->GetTimeout();
  c->timeoutMs = timeout > 0 ? timeout : kDefaultTimeoutMs;
  c->wantsBody = callback->WantsBody();
  if (!Prepare(c, *callback)) {
    delete c;
    return false;
  }
  c->callback = callback;
  if (!IoThread::Instance().Submit(c)) {
    c->callback.reset();
    delete c;
    return false;
  }
  // The context may be gone by now, so only the local callback is touched.
  if (blocking) callback->Wait();
  // True says that the request was taken on, not that it succeeded; the outcome is what OnComplete
  // was given.
  return true;
}

int32_t ResultForHttpStatus(int32_t status) {
  if (status >= 200 && status <= 299) return URL_SUCCESS;
  switch (status) {
    case 304:
      return URL_NOT_MODIFIED;
    case 400:
      return URL_BAD_REQUEST;
    case 403:
      return URL_FORBIDDEN;
    case 404:
      return URL_NOT_FOUND;
    default:
      // Server errors land here, as does a redirect that was not followed, such as 302 with
      // redirects switched off.
      return URL_FAILURE;
  }
}

int32_t ResultForTransferCode(int code) {
  switch (code) {
    case CURLE_OK:
      return URL_SUCCESS;
    case CURLE_OPERATION_TIMEDOUT:
      return URL_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return URL_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return URL_CANNOT_CONNECT;
    case CURLE_PARTIAL_FILE:
      return URL_SHORT_BODY;
    default:
      return URL_FAILURE;
  }
}

// Not for good: the next SendRequest starts a new thread.
void ShutdownUrlClient() { IoThread::Instance().Shutdown(false); }

}  // namespace Halvorn::URL
