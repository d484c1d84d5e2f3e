// nginx on a loopback address, on a free port, with its own configuration, temporary and log
// folders: the real static-file server of the network tests and benchmarks. It is started by
// the constructor, stopped by the destructor, and dies with the process that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace netbench {

struct NginxOptions {
  std::string root{};                 // the folder served at "/" (required)
  std::string server_config{};        // more directives inside server { }: locations, return, add_header...
  std::string http_config{};          // more directives inside http { }
  bool access_log = true;             // one AccessEntry line per request (off for benchmarks)
  std::string address = "127.0.0.1";  // 127.0.0.N makes another "host" on the same machine
  // HTTPS with this certificate and key (PEM files made at test time); empty: plain HTTP.
  std::string tls_cert{};
  std::string tls_key{};
};

// One line of the access log.
struct AccessEntry {
  std::string remote;   // the client's address
  std::string request;  // "GET /f HTTP/1.1"
  int status = 0;
  uint64_t bytes = 0;                // body bytes sent
  std::string range;                 // the Range header, "-" when absent
  std::string cache_control;         // the Cache-Control header, "-" when absent
  std::string connection_header;     // the Connection header, "-" when absent
  uint64_t connection = 0;           // serial number of the connection: equal means reused
  uint64_t connection_requests = 0;  // the request's 1-based number on its connection
};

class Nginx {
 public:
  // Throws std::runtime_error (with nginx's error log) when it cannot start.
  explicit Nginx(NginxOptions options);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // False when no nginx program is installed (tests skip then).
  static bool Available();

  uint16_t port() const { return port_; }
  const std::string& address() const { return options_.address; }
  std::string BaseUrl() const;  // "http://ADDRESS:PORT" ("https://" with a certificate)
  // Its own folder: nginx.conf, access.log, error.log and the temporary folders.
  const std::string& prefix() const { return prefix_; }

  std::vector<AccessEntry> AccessLog() const;
  // Waits until the access log holds at least n lines (nginx writes a line once the response
  // is sent, so a client may see the response first).
  bool WaitForAccessLog(size_t n, std::chrono::milliseconds timeout) const;
  std::string ErrorLog() const;

  // Stops nginx (also done by the destructor).
  void Stop();

 private:
  bool StartOnce(std::string* why);

  NginxOptions options_;
  std::string prefix_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

}  // namespace netbench
