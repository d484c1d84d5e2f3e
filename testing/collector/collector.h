// A loopback HTTP/HTTPS server that stands in for the collection services, the redirect service
// and other small HTTP peers in tests. It records every request exactly as it arrived and
// answers per path with a chosen status, headers, body and delay, or misbehaves on purpose.
//
// It is written on plain sockets and OpenSSL and shares no code with the program it tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace collector {

using Header = std::pair<std::string, std::string>;

// One request as it arrived.
struct Request {
  std::string request_line;     // the first line, without its line end
  std::string method;           // first word of the request line
  std::string target;           // second word: origin form, absolute form or authority form
  std::string path;             // the target's path without query; "" for CONNECT
  std::vector<Header> headers;  // in arrival order, duplicates kept, names as sent
  std::string body;             // the body bytes (a chunked body already joined)
  int connection = 0;           // 1-based number of the connection it came on
  bool tls = false;
  std::string sni;  // the server name the TLS client asked for, if any
  std::chrono::steady_clock::time_point received;
  // With Reply::gather: how many further requests had arrived on the connection before this
  // one was answered (-1 without gather).
  int ahead = -1;

  // The first value of a header (name compared without case), or "" when absent.
  std::string HeaderValue(const std::string& name) const;
  size_t HeaderCount(const std::string& name) const;
};

// What the collector does with a request for one path.
struct Reply {
  enum class Action {
    kAnswer,  // send the response after the delay
    kStall,   // read the request, then never answer (until the collector is destroyed)
    kClose,   // read the request, then close the connection without answering
  };
  // What follows the response on its connection.
  enum class Then {
    kServe,  // read the next request (unless the request asked for "close")
    kClose,  // close the connection
    kStall,  // neither read nor answer any more (until the collector is destroyed)
    kReset,  // close with a reset (SO_LINGER 0)
  };
  Reply(int status_code = 200, std::vector<Header> reply_headers = {}, std::string reply_body = {})
      : status(status_code), headers(std::move(reply_headers)), body(std::move(reply_body)) {}
  static Reply Stall() { return WithAction(Action::kStall); }
  static Reply Close() { return WithAction(Action::kClose); }
  static Reply Delayed(std::chrono::milliseconds d, int status_code = 200) {
    Reply r(status_code);
    r.delay = d;
    return r;
  }
  // Exactly these bytes as the response, for broken ones (wrong lengths, bad chunking, interim
  // responses, endless headers, a body cut short), then `then`.
  static Reply Raw(std::string bytes, Then then_do = Then::kServe) {
    Reply r;
    r.raw = std::move(bytes);
    r.then = then_do;
    return r;
  }

  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  std::vector<Header> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  Action action = Action::kAnswer;
  std::string raw;  // non-empty: sent in place of the response built from the fields above
  Then then = Then::kServe;
  // Answer only once this many requests (this one included) have arrived on the connection,
  // or after gather_wait: shows whether a client pipelines (see Request::ahead).
  int gather = 0;
  std::chrono::milliseconds gather_wait{5000};

 private:
  static Reply WithAction(Action a) {
    Reply r;
    r.action = a;
    return r;
  }
};

// Behaviour for every new connection, before any request is read.
enum class Misbehaviour {
  kNone,              // serve requests
  kRefuse,            // the port stays reserved but refuses connections
  kCloseAfterAccept,  // accept, then close at once
  kStallAfterAccept,  // accept, then never read nor answer
  kUnanswered,        // connections are never completed: a connect waits as for a lost host
};

struct ConnectionInfo {
  int number = 0;
  std::chrono::steady_clock::time_point opened;
  std::chrono::steady_clock::time_point closed;  // valid when is_closed
  bool is_closed = false;
};

// Certificate and key of an HTTPS collector (PEM files).
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

class Collector {
 public:
  // Plain HTTP on 127.0.0.1, on a free port.
  Collector();
  // HTTPS on 127.0.0.1, on a free port.
  explicit Collector(const TlsFiles& tls);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  uint16_t port() const { return port_; }
  bool tls() const { return tls_ != nullptr; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string BaseUrl() const;

  // The reply for requests whose path is exactly `path`; others get the default reply
  // (200 with an empty body unless set).
  void SetReply(const std::string& path, Reply reply);
  void SetDefaultReply(Reply reply);
  // Takes effect for connections accepted after the call returns.
  void SetMisbehaviour(Misbehaviour m);

  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  std::vector<ConnectionInfo> Connections() const;
  // Waits until at least `n` requests (connections) have been recorded.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout) const;
  void ClearRecords();

 private:
  struct Tls;
  struct Conn;

  void Start();
  void AcceptLoop();
  void Serve(int number, int fd);
  bool ServeOne(Conn& conn, int number, std::string& buffered);
  int GatherAhead(Conn& conn, std::string& buffered, int want, std::chrono::milliseconds wait);
  Reply ReplyFor(const std::string& path) const;
  bool Sleep(std::chrono::milliseconds d);  // false when the collector stops meanwhile
  void WaitForStop();
  void Apply(Misbehaviour from, Misbehaviour to);
  void Wake();

  std::unique_ptr<Tls> tls_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int filler_fd_ = -1;  // the connection that keeps the backlog full while kUnanswered

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  Misbehaviour misbehaviour_ = Misbehaviour::kNone;
  Misbehaviour applied_misbehaviour_ = Misbehaviour::kNone;
  std::map<std::string, Reply> replies_;
  Reply default_reply_;
  std::vector<Request> requests_;
  std::vector<ConnectionInfo> connections_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A throw-away certificate authority and a server certificate it signed, for 127.0.0.1 and
// localhost, written as PEM files into a folder. Keys are made fresh on every call.
struct TestPki {
  std::string ca_file;    // the authority's certificate: what a client trusts
  std::string cert_file;  // the server's certificate
  std::string key_file;   // the server's private key
};
// Writes DIR/NAME-ca.pem, DIR/NAME-cert.pem and DIR/NAME-key.pem. Throws on failure.
TestPki MakeTestPki(const std::string& dir, const std::string& name);
// The same files, but the certificate it issues (cert_file, key_file) is a code signer's:
// O=organization and the extended key usage codeSigning, for signing executables with
// testing/sign.
TestPki MakeCodeSigningPki(const std::string& dir, const std::string& name, const std::string& organization);

// Server certificates of every kind a TLS client must tell apart, under one fresh authority:
// good (DNS:localhost and IP:127.0.0.1), ip_only (IP:127.0.0.1), other_name (DNS:other.test),
// expired (DNS:localhost, ended yesterday), self_signed (DNS:localhost, its own issuer) and
// wildcard (DNS:*.example.test and the partial DNS:w*.partial.test). Writes DIR/NAME-KIND-cert.pem and
// -key.pem, and DIR/NAME-ca.pem. Throws on failure.
struct TlsTestCertificates {
  struct Leaf {
    std::string cert_file;
    std::string key_file;
  };
  std::string ca_file;
  Leaf good, ip_only, other_name, expired, self_signed, wildcard;
};
TlsTestCertificates MakeTlsTestCertificates(const std::string& dir, const std::string& name);

// One request as a line of JSON: {"connection":N,"line":"...","headers":[["Name","value"],...],
// "body":"..."}; bytes outside printable ASCII are written as \u00XX, one per byte, so that
// binary bodies survive unchanged. The program's --log writes these lines.
std::string JsonLine(const Request& request);

}  // namespace collector
