// A loopback stand-in for the patch service: it serves, per product, the "versions", "cdns",
// "blobs" and "blob/..." files of a content network tree (what testing/content-network writes
// under <tree>/<product>/) at "/<product>/<name>", and misbehaves on chosen paths as tests ask:
// a stall, a body cut short, another status or body, a product configuration whose bytes no
// longer match the MD5 in "blobs", a table without one of its rows, refused connections.
//
// It answers plain HTTP/1.1 on 127.0.0.1, on a free port, for any host name: clients reach it as
// "<region>.localhost:<port>" (names under "localhost" are the loopback address). It is the
// loopback collector underneath (testing/collector) and shares no code with the program: the
// tables are served as the files hold them, and rows are dropped by their first field.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/collector/collector.h"

namespace patchservice {

class PatchService {
 public:
  // Serves the product folders of the tree (each sub-folder that holds a "versions" file).
  explicit PatchService(std::string tree);
  ~PatchService();
  PatchService(const PatchService&) = delete;
  PatchService& operator=(const PatchService&) = delete;

  uint16_t port() const { return server_.port(); }
  // "http://<region>.localhost:<port>": the base URL a client is given.
  std::string BaseUrl(const std::string& region = "us") const;
  // The products found in the tree, in name order.
  std::vector<std::string> Products() const;

  // Reads the tree's files again (after another build was written into it); the misbehaviours
  // set so far stay.
  void Reload();

  // Misbehaviours of one path ("/agent/versions"); each replaces what was set for the path.
  // Reads the request and never answers (until the service is destroyed).
  void Stall(const std::string& path);
  // Announces the whole body and sends its first half (at least one byte less), then closes.
  void CutShort(const std::string& path);
  // Answers with this status and an empty body.
  void Status(const std::string& path, int status);
  // Answers 200 with this body.
  void Serve(const std::string& path, std::string body);
  // The tree's file again.
  void Restore(const std::string& path);

  // "/<product>/blob/game" with a blank added (the same JSON, another MD5); "blobs" still names
  // the real MD5.
  void CorruptBlob(const std::string& product);
  // The product's table ("versions" or "cdns") without the rows whose first field is `name`.
  void WithoutRow(const std::string& product, const std::string& table, const std::string& name);
  // Every new connection is refused (the port stays reserved); false serves again.
  void Refuse(bool refuse);

  // What arrived, in order; and the requests for one path.
  std::vector<collector::Request> Requests() const { return server_.Requests(); }
  size_t RequestCount(const std::string& path) const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    return server_.WaitForRequests(n, timeout);
  }

  // The tree's file for a path, as served without misbehaviour ("" when there is none).
  std::string FileBody(const std::string& path) const;

 private:
  void Load();
  void Apply(const std::string& path);

  std::string tree_;
  collector::Collector server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;                            // path → the tree's bytes
  std::map<std::string, std::unique_ptr<collector::Reply>> overrides_;  // path → misbehaviour
};

// The text without the lines whose first '|'-separated field equals `name` (the header line's
// first field is "Name!TYPE:N", so it never matches); "## " attribute lines are kept.
std::string DropRows(const std::string& table, const std::string& name);

}  // namespace patchservice
