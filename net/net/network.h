// The library's asynchronous TCP network: sockets behind a socket-network interface, a poll
// set that other threads can wake, connections and acceptors, a name resolver thread, and
// the engine that its owner pumps with RunOnce/PollOnce on one thread of its own choosing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/async/atomic_ref_count.h"
#include "net/async/dispatcher.h"
#include "net/net/network_address.h"

namespace tzl {

using Socket = int;
constexpr Socket NET_INVALID_SOCKET = -1;

// Readiness of sockets. Event bits: 1 readable, 2 writable, 4 error.
class SocketPollSet : public hvz::atomic_ref_count_base<SocketPollSet> {
 public:
  struct Event {
    Socket socket;
    uint32_t events;
  };
  static constexpr uint32_t kReadable = 1, kWritable = 2, kError = 4, kAll = 7;

  virtual void Add(Socket socket, uint32_t events) = 0;
  virtual NetworkResult Remove(Socket socket, uint32_t events) = 0;
  // Waits up to timeout nanoseconds (negative: no limit, 0: no wait). The reported pairs
  // stay valid until the next Poll.
  virtual NetworkResult Poll(const Event** events, uint32_t* count, int64_t timeout) = 0;
  // Wakes a running Poll, or makes the next one return at once.
  virtual void Notify() = 0;
};

// The socket layer under the engine: system calls with their errors mapped to results.
class SocketNetwork {
 public:
  virtual ~SocketNetwork() = default;
  virtual NetworkResult CreateSocket(Socket* out, NetworkAddressFamily family) = 0;
  virtual NetworkResult CloseSocket(Socket socket) = 0;
  virtual NetworkResult ShutdownSocket(Socket socket, int how) = 0;
  virtual NetworkResult Connect(Socket socket, const NetworkAddress& address, const std::string& hostName) = 0;
  virtual NetworkResult Bind(Socket socket, const NetworkAddress& address) = 0;
  virtual NetworkResult Listen(Socket socket) = 0;
  virtual NetworkResult GetSocketAddress(Socket socket, NetworkAddress* out) = 0;
  virtual NetworkResult Accept(Socket listener, Socket* out, NetworkAddress* peer) = 0;
  virtual NetworkResult Recv(Socket socket, void* buffer, uint32_t* size) = 0;
  virtual NetworkResult Send(Socket socket, const void* buffer, uint32_t* size) = 0;
  virtual NetworkResult SetBlocking(Socket socket, bool blocking) = 0;
  virtual NetworkResult GetPendingError(Socket socket) = 0;
  virtual NetworkResult CreatePollSet(hvz::intrusive_ptr<SocketPollSet>* out) = 0;
};

// Start-up of the system's socket layer. POSIX sockets need none, so they are always started.
class SocketResources {
 public:
  bool started() const { return true; }
};

// BSD sockets: every socket non-blocking and close-on-exec, every send without SIGPIPE.
std::shared_ptr<SocketNetwork> CreateStandardSocketNetwork();

class NetworkConnection {
 public:
  virtual ~NetworkConnection() = default;
  // Each operation writes its result (and size) into the caller's slots, then runs or posts
  // the Action on the network thread.
  virtual void Connect(NetworkResult* result, Action action) = 0;
  virtual void Recv(void* buffer, uint32_t* size, NetworkResult* result, Action action) = 0;
  virtual void Send(const void* buffer, uint32_t* size, NetworkResult* result, Action action) = 0;
  virtual NetworkResult ShutdownRead() = 0;
  virtual NetworkResult ShutdownWrite() = 0;
  virtual NetworkResult Shutdown() = 0;
  virtual NetworkResult Close() = 0;

  const NetworkAddress& remoteAddress() const { return m_remoteAddress; }
  const std::string& hostName() const { return m_hostName; }

 protected:
  NetworkAddress m_remoteAddress;
  std::string m_hostName;
};

class NetworkAcceptor {
 public:
  virtual ~NetworkAcceptor() = default;
  // Binds and listens on the first call; then waits for one connection.
  virtual void Accept(std::shared_ptr<NetworkConnection>* connection, NetworkResult* result, Action action) = 0;
  const NetworkAddress& localAddress() const { return m_localAddress; }

 protected:
  NetworkAddress m_localAddress;
};

struct ResolveRequest {
  NetworkAddressFamily family = NET_ADDR_NONE;
  std::string hostName;
  std::string service;  // the port as decimal text
};

struct ResolvedAddress {
  NetworkAddress address;
  std::string canonicalName;
};

// Resolves one request on the resolver thread (getaddrinfo, or a substitute in tests).
using ResolveFunction = std::function<NetworkResult(const ResolveRequest&, std::vector<ResolvedAddress>*)>;

class NetworkResolver {
 public:
  virtual ~NetworkResolver() = default;
  virtual void SetDispatcher(const std::shared_ptr<Dispatcher>& dispatcher) = 0;
  // Answers on the completion dispatcher, always (NET_CANCELED once shut down).
  virtual void Resolve(const ResolveRequest& request, std::vector<ResolvedAddress>* list, NetworkResult* result,
                       Action action) = 0;
  virtual void Shutdown() = 0;
  virtual void ShutdownAndWait() = 0;
};

// The system's resolver; "localhost" and names ending in ".localhost" are answered with the
// loopback address without asking it.
NetworkResult SystemResolve(const ResolveRequest& request, std::vector<ResolvedAddress>* list);
std::shared_ptr<NetworkResolver> CreateSimpleNetworkResolver(ResolveFunction resolve = nullptr);

class Network {
 public:
  virtual ~Network() = default;
  virtual NetworkResult CreateConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress& remote,
                                         const std::string& hostName) = 0;
  virtual NetworkResult CreateAcceptor(std::shared_ptr<NetworkAcceptor>* out, const NetworkAddress& local) = 0;
  // A connection through the HTTP proxy at proxy to targetHost:targetPort: its Connect asks
  // the proxy for a tunnel ("CONNECT") and then speaks over it as this network's connections
  // do. Networks that do not tunnel answer NET_ERR_NOT_IMPLEMENTED.
  virtual NetworkResult CreateTunnelConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress& proxy,
                                               const std::string& targetHost, uint16_t targetPort) {
    (void)out, (void)proxy, (void)targetHost, (void)targetPort;
    return NET_ERR_NOT_IMPLEMENTED;
  }
  virtual Dispatcher* GetDispatcher() = 0;
  virtual std::shared_ptr<Dispatcher> GetDispatcherShared() = 0;
  virtual NetworkResolver* GetResolver() = 0;
  virtual TimerService* GetTimerService() = 0;
  virtual void Shutdown() = 0;
  virtual void ShutdownAndWait() = 0;
};

struct StandardNetworkParams {
  void* reserved = nullptr;
  std::shared_ptr<SocketNetwork> socketNetwork;  // none: BSD sockets
  ResolveFunction resolve;                       // none: the system's resolver
};

class StandardNetwork {
 public:
  static NetworkResult Create(std::shared_ptr<Network>* out, const StandardNetworkParams& params = {});
};

}  // namespace tzl
