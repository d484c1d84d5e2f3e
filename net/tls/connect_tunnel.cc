#include "net/tls/connect_tunnel.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "net/base/diag_log.h"
#include "net/fetcher/http_format.h"

namespace tzl {

namespace {

constexpr const char* kChannel = "Network";

class ConnectTunnel : public NetworkConnection, public std::enable_shared_from_this<ConnectTunnel> {
 public:
  ConnectTunnel(std::shared_ptr<NetworkConnection> inner, std::shared_ptr<Dispatcher> dispatcher,
                const std::string& targetHost, uint16_t targetPort)
      : m_inner(std::move(inner)), m_dispatcher(std::move(dispatcher)), m_targetPort(targetPort) {
    m_remoteAddress = m_inner->remoteAddress();
    m_hostName = targetHost;
  }

  ~ConnectTunnel() override {
    if (m_connecting) Finish(NET_CANCELED);
  }

  void Connect(NetworkResult* result, Action action) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connecting || m_open) {
      *result = NET_ERR_IN_PROGRESS;
      m_dispatcher->Post(std::move(action));
      return;
    }
    m_connecting = true;
    m_result = result;
    m_action = std::move(action);
    m_response.clear();
    std::string authority = m_hostName;
    if (authority.find(':') != std::string::npos && authority.front() != '[') authority = "[" + authority + "]";
    authority += ":" + std::to_string(m_targetPort);
    m_request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    m_sent = 0;
    std::weak_ptr<ConnectTunnel> weak = weak_from_this();
    m_inner->Connect(&m_stepResult, MakeAction([weak] {
      if (auto self = weak.lock()) self->Connected();
    }));
  }

  void Recv(void* buffer, uint32_t* size, NetworkResult* result, Action action) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Bytes the proxy sent behind its answer belong to the target's stream.
      if (m_open && !m_early.empty() && *size > 0) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(*size, m_early.size()));
        std::memcpy(buffer, m_early.data(), n);
        m_early.erase(0, n);
        *size = n;
        *result = NET_OK;
        m_dispatcher->Post(std::move(action));
        return;
      }
      if (!m_open) {
        *result = NET_ERR_NOT_CONNECTED;
        m_dispatcher->Post(std::move(action));
        return;
      }
    }
    m_inner->Recv(buffer, size, result, std::move(action));
  }

  void Send(const void* buffer, uint32_t* size, NetworkResult* result, Action action) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_open) {
        *result = NET_ERR_NOT_CONNECTED;
        m_dispatcher->Post(std::move(action));
        return;
      }
    }
    m_inner->Send(buffer, size, result, std::move(action));
  }

  NetworkResult ShutdownRead() override { return m_inner->ShutdownRead(); }
  NetworkResult ShutdownWrite() override { return m_inner->ShutdownWrite(); }
  NetworkResult Shutdown() override {
    Cancel();
    return m_inner->Shutdown();
  }
  NetworkResult Close() override {
    Cancel();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_open = false;
    }
    return m_inner->Close();
  }

 private:
  void Cancel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connecting) Finish(NET_CANCELED);
  }

  // Under the mutex: ends the user's connect.
  void Finish(NetworkResult result) {
    m_connecting = false;
    *m_result = result;
    m_dispatcher->Post(std::move(m_action));
  }

  void Connected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connecting) return;
    if (m_stepResult != NET_OK) {
      TZL_LOG(DIAG_ERROR, kChannel, "connection to the proxy at %s failed: %s", m_remoteAddress, m_stepResult);
      Finish(m_stepResult);
      return;
    }
    SendRequest();
  }

  void SendRequest() {
    m_stepSize = static_cast<uint32_t>(m_request.size() - m_sent);
    std::weak_ptr<ConnectTunnel> weak = weak_from_this();
    m_inner->Send(m_request.data() + m_sent, &m_stepSize, &m_stepResult, MakeAction([weak] {
                    if (auto self = weak.lock()) self->Sent();
                  }));
  }

  void Sent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connecting) return;
    if (m_stepResult != NET_OK || m_stepSize == 0) {
      Finish(m_stepResult != NET_OK ? m_stepResult : NET_ERR_CONNECTION_RESET);
      return;
    }
    m_sent += m_stepSize;
    if (m_sent < m_request.size()) {
      SendRequest();
      return;
    }
    Receive();
  }

  void Receive() {
    m_buffer.resize(kMaxTunnelResponseSize - m_response.size());
    m_stepSize = static_cast<uint32_t>(m_buffer.size());
    std::weak_ptr<ConnectTunnel> weak = weak_from_this();
    m_inner->Recv(m_buffer.data(), &m_stepSize, &m_stepResult, MakeAction([weak] {
                    if (auto self = weak.lock()) self->Received();
                  }));
  }

  void Received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connecting) return;
    if (m_stepResult != NET_OK) {
      Finish(m_stepResult);
      return;
    }
    if (m_stepSize == 0) {
      TZL_LOG(DIAG_ERROR, kChannel, "the proxy at %s closed the connection before answering", m_remoteAddress);
      Finish(NET_ERR_NOT_CONNECTED);
      return;
    }
    m_response.append(m_buffer.data(), m_stepSize);
    const int end = FindHeaderEnd(m_response.data(), m_response.size());
    if (end == 0 && m_response.size() < kMaxTunnelResponseSize) {
      Receive();
      return;
    }
    uint32_t major = 0, minor = 0;
    HTTPStatus status = HTTP_NONE;
    if (end <= 0 || ParseStatusLine(m_response.data(), static_cast<size_t>(end), &major, &minor, &status) == 0) {
      TZL_LOG(DIAG_ERROR, kChannel, "the proxy at %s gave no valid answer to the tunnel request", m_remoteAddress);
      Finish(NET_ERR_PROTOCOL);
      return;
    }
    if (status < 200 || status > 299) {
      TZL_LOG(DIAG_ERROR, kChannel, "the proxy at %s refused the tunnel to %s:%d (status %d)", m_remoteAddress,
              m_hostName, static_cast<uint32_t>(m_targetPort), status);
      Finish(status == 407 || status == 403 ? NET_ERR_ACCESS_DENIED : NET_ERR_PROTOCOL);
      return;
    }
    m_early = m_response.substr(static_cast<size_t>(end));
    m_open = true;
    Finish(NET_OK);
  }

  std::mutex m_mutex;
  std::shared_ptr<NetworkConnection> m_inner;
  std::shared_ptr<Dispatcher> m_dispatcher;
  uint16_t m_targetPort;
  bool m_connecting = false;
  bool m_open = false;
  NetworkResult* m_result = nullptr;
  Action m_action;
  std::string m_request;
  size_t m_sent = 0;
  std::string m_response;
  std::vector<char> m_buffer;
  std::string m_early;
  NetworkResult m_stepResult = NET_OK;
  uint32_t m_stepSize = 0;
};

}  // namespace

std::shared_ptr<NetworkConnection> CreateConnectTunnel(std::shared_ptr<NetworkConnection> inner,
                                                       std::shared_ptr<Dispatcher> dispatcher,
                                                       const std::string& targetHost, uint16_t targetPort) {
  return std::make_shared<ConnectTunnel>(std::move(inner), std::move(dispatcher), targetHost, targetPort);
}

}  // namespace tzl
