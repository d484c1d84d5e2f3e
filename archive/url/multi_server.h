// A request spread over the servers of a list: it starts on the best-scored server not used yet
// and starts the next one whenever the previous attempt has not answered within one second.
// Attempts given up are detached from the caller: they still run to their end and still feed
// the server statistics, but no byte of theirs reaches the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "archive/url/server_list.h"
#include "archive/url/url_callback.h"

namespace Halvorn::URL {

// How long an attempt has to answer before the next server is started.
inline constexpr uint32_t kAnswerWaitMs = 1000;

// One attempt on one server, forwarding to the caller's callback while attached.
class MultiServerCallback final : public HttpCallback {
 public:
  MultiServerCallback(std::shared_ptr<IUrlCallback> inner, std::string serverUrl, std::string host,
                      Halvorn::Lock::RefCountedPtr<ServerList> list);

  uint8_t GetAccessType() override;
  const ByteRange* GetRange() override;
  const Cookie* GetCookie() override;
  const HeaderMap* GetHeaders() override { return &m_headers; }
  const char* GetContentType() override;
  const char* GetBody() override;
  int32_t GetTimeout() override;
  const char* GetVerb() override;
  void OnComplete(int32_t result) override;
  void OnResponseStarted() override;
  void OnContentLength(uint64_t length) override;
  void OnStatus(int32_t code) override;
  bool OnData(const void* data, uint64_t length) override;
  bool ShouldStop() override;
  bool WantsBody() override;

  // Waits up to kAnswerWaitMs for the attempt to answer: false when it did. Otherwise it is
  // detached (its server's time-outs grow by one) and the answer is true.
  bool WaitForAnswer(uint32_t milliseconds = kAnswerWaitMs);

 private:
  std::shared_ptr<IUrlCallback> Inner();

  std::mutex m_innerLock;
  std::shared_ptr<IUrlCallback> m_inner;  // null once detached
  platform::Event m_answeredEvent{platform::Event::Reset::kAuto};
  bool m_answered = false;
  std::string m_serverUrl;
  std::string m_host;
  Halvorn::Lock::RefCountedPtr<ServerList> m_list;
  uint64_t m_startTime;
  uint64_t m_bytesReceived = 0;
};

// The request on the servers of the list, or SendRequest when there is no list, no server, or
// the URL is absolute ("http://" or "https://", compared ignoring case). Server URLs and the
// request URL are joined as paths.
bool SendMultiServerRequest(ServerList* list, const std::string& url, std::shared_ptr<IUrlCallback> callback);

}  // namespace Halvorn::URL
