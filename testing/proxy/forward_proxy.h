// A forward HTTP proxy on 127.0.0.1 for tests: it serves absolute-form requests
// ("GET http://host:port/path HTTP/1.1") by relaying them, rewritten to the origin form, to the
// target, and opens tunnels for "CONNECT host:port". Targets must be on this machine
// (localhost, *.localhost or 127.x.y.z); others are refused with 403, so nothing leaves it.
// It records what it was asked, can refuse tunnels with a chosen status, and stops when
// destroyed. Written on plain sockets: it shares no code with the network library.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testproxy {

struct Seen {
  std::string request_line;  // as it arrived: "CONNECT localhost:8443 HTTP/1.1", "GET http://..."
  std::string target;        // "host:port" the proxy connected to (empty when refused)
  int status = 0;            // what the proxy answered itself (200 for an open tunnel, 0 when relayed)
};

class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  uint16_t port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:PORT"

  // Tunnels are answered with this status instead of 200 (407: the proxy wants credentials).
  void RefuseTunnels(int status) { refuse_status_ = status; }

  std::vector<Seen> Requests() const;
  // Bytes relayed from targets to clients, over all connections.
  uint64_t BytesToClients() const { return to_clients_; }

 private:
  void AcceptLoop();
  void Serve(int client);
  void Record(const Seen& s);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> refuse_status_{0};
  std::atomic<uint64_t> to_clients_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testproxy
