// The callback side of the URL client: what a request asks for (range, headers, cookie, body,
// time-out, verb) and where its events go (response started, status, length, data, completion).
// HttpCallback is the ordinary form: it keeps the body in a shared download buffer, cuts it to
// the asked range, and lets the sender wait for the completion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/event.h"

namespace Halvorn::URL {

// Result codes of a request, delivered by OnComplete.
enum UrlResult : int32_t {
  URL_SUCCESS = 0,
  URL_FAILURE = 1,         // any other error, a failed read, any other status outside 2xx
  URL_TIMEOUT = 2,         // no connection or no bytes within the time-out
  URL_NOT_FOUND = 3,       // HTTP 404
  URL_NOT_MODIFIED = 4,    // HTTP 304
  URL_REFUSED_DATA = 5,    // the callback refused data
  URL_FORBIDDEN = 6,       // HTTP 403
  URL_NOT_RESOLVED = 7,    // the host name did not resolve
  URL_CANNOT_CONNECT = 8,  // the connection was refused or failed
  URL_STOPPED = 9,         // ShouldStop became true (also once the asked range is complete)
  URL_BAD_REQUEST = 10,    // HTTP 400
  URL_SHORT_BODY = 12,     // the body ended short of its Content-Length
};

// Where a response body goes.
class IDownloadBuffer {
 public:
  virtual ~IDownloadBuffer() = default;
  virtual uint64_t GetSize() = 0;
  virtual void Reserve(uint64_t size) = 0;
  virtual bool Append(const void* data, uint64_t length) = 0;
  virtual void Unused() {}
  virtual void Clear() = 0;
};

// A body kept as text.
class StringBuffer : public IDownloadBuffer {
 public:
  uint64_t GetSize() override { return m_text.size(); }
  void Reserve(uint64_t size) override { m_text.reserve(size); }
  bool Append(const void* data, uint64_t length) override {
    m_text.append(static_cast<const char*>(data), length);
    return true;
  }
  void Clear() override { m_text.clear(); }
  const std::string& text() const { return m_text; }

 private:
  std::string m_text;
};

// The most a buffer reserves for an announced length when no range was asked (the body may
// still grow past it as bytes come): a server's announcement alone never claims more memory.
inline constexpr uint64_t kMaxReservation = 64ull << 20;

// A byte range, both ends inclusive; {-1, -1} is no range.
struct ByteRange {
  int64_t start = -1;
  int64_t end = -1;
};

// A cookie sent with the request when both texts are non-empty.
struct Cookie {
  const char* name = nullptr;
  const char* value = nullptr;
};

using HeaderMap = std::map<std::string, std::string>;

// What the client asks of a request and tells it. Events come on the client's IO thread.
class IUrlCallback {
 public:
  virtual ~IUrlCallback() = default;
  // 1 is a direct connection; any other value takes the proxy from the environment.
  virtual uint8_t GetAccessType() = 0;
  virtual const ByteRange* GetRange() = 0;
  virtual const Cookie* GetCookie() = 0;
  virtual const HeaderMap* GetHeaders() = 0;
  virtual const char* GetContentType() = 0;
  // A body makes the request carry Content-Type and Content-Length.
  virtual const char* GetBody() = 0;
  // Milliseconds for connecting and for each wait on bytes.
  virtual int32_t GetTimeout() = 0;
  virtual const char* GetVerb() = 0;
  // The last event of a request that was sent.
  virtual void OnComplete(int32_t result) = 0;
  virtual void OnResponseStarted() = 0;
  virtual void OnContentLength(uint64_t length) = 0;
  virtual void OnStatus(int32_t code) = 0;
  // False stops the request with URL_REFUSED_DATA.
  virtual bool OnData(const void* data, uint64_t length) = 0;
  // The sender waits for the completion.
  virtual bool IsBlocking() = 0;
  // Polled while a request runs; true stops it with URL_STOPPED.
  virtual bool ShouldStop() = 0;
  // Read the body of a 2xx response.
  virtual bool WantsBody() = 0;
  // Blocks until OnComplete.
  virtual void Wait() = 0;
};

class HttpCallback : public IUrlCallback {
 public:
  explicit HttpCallback(int32_t timeout) : m_timeout(timeout) {}

  uint8_t GetAccessType() override { return m_accessType; }
  const ByteRange* GetRange() override { return &m_range; }
  const Cookie* GetCookie() override { return &m_cookie; }
  const HeaderMap* GetHeaders() override { return &m_headers; }
  const char* GetContentType() override { return nullptr; }
  const char* GetBody() override { return nullptr; }
  int32_t GetTimeout() override { return m_timeout; }
  const char* GetVerb() override { return m_verb.c_str(); }
  void OnComplete(int32_t result) override;
  void OnResponseStarted() override {}
  // Reserves the announced length, cut to the asked range (or to kMaxReservation).
  void OnContentLength(uint64_t length) override;
  void OnStatus(int32_t code) override { m_status = code; }
  // Appends to the buffer; bytes past the asked range are dropped and end the request.
  bool OnData(const void* data, uint64_t length) override;
  bool IsBlocking() override { return m_blocking; }
  bool ShouldStop() override { return m_rangeDone; }
  bool WantsBody() override { return m_wantsBody; }
  void Wait() override { m_done.Wait(); }

  // Ready for another attempt: no result, status or range state, an empty buffer.
  void Reset();

  void SetRange(int64_t start, int64_t end) { m_range = {start, end}; }
  void SetCookie(const char* name, const char* value) { m_cookie = {name, value}; }
  void SetHeader(const std::string& name, const std::string& value) { m_headers[name] = value; }
  void SetVerb(std::string verb) { m_verb = std::move(verb); }
  void SetAccessType(uint8_t type) { m_accessType = type; }
  void SetBlocking(bool blocking) { m_blocking = blocking; }
  void SetWantsBody(bool wants) { m_wantsBody = wants; }
  void SetBuffer(std::shared_ptr<IDownloadBuffer> buffer) { m_buffer = std::move(buffer); }

  int32_t status() const { return m_status; }
  int32_t result() const { return m_result; }
  bool completed() const { return m_completed; }
  const std::shared_ptr<IDownloadBuffer>& buffer() const { return m_buffer; }

 protected:
  bool m_blocking = true;
  uint8_t m_accessType = 0;
  bool m_rangeDone = false;
  bool m_completed = false;
  bool m_wantsBody = true;
  int32_t m_status = 0;
  int32_t m_result = 0;
  ByteRange m_range;
  HeaderMap m_headers;
  Cookie m_cookie;
  int32_t m_timeout;
  std::string m_verb = "GET";
  std::shared_ptr<IDownloadBuffer> m_buffer;
  platform::Event m_done{platform::Event::Reset::kAuto};
};

// A GET with the time-out whose body goes into the buffer.
std::shared_ptr<HttpCallback> CreateGetRequest(std::shared_ptr<IDownloadBuffer> buffer, int32_t timeout);

}  // namespace Halvorn::URL
