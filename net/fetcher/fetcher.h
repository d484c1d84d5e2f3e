// The fetcher interface: one byte range of one resource at a time, handed over with a sink
// that receives it, ending with exactly one result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/async/action.h"
#include "net/async/atomic_ref_count.h"
#include "net/fetcher/fetch_types.h"
#include "net/net/network.h"

namespace tzl {

// Receives one fetch. Init is called on the caller's thread by Fetch; everything else on the
// network thread, in the order Issue, Begin, Content..., End. End comes exactly once.
class FetchSink : public hvz::atomic_ref_count_base<FetchSink> {
 public:
  virtual void Init(uint64_t fetchId, const FetchRequest* request) = 0;
  // The request is about to be sent (again after a redirect).
  virtual void Issue(uint64_t fetchId, const FetchResource* resource) = 0;
  // The response is good: offset, size and total size as the server sent them. False refuses.
  virtual bool Begin(uint64_t fetchId, const FetchResource* resource) = 0;
  // Body bytes at their position in the resource. False refuses the rest.
  virtual bool Content(uint64_t fetchId, const uint8_t* data, uint64_t offset, uint32_t size) = 0;
  virtual void End(uint64_t fetchId, FetchResult result) = 0;
};

struct HTTPFetcherParams {
  HTTPFetcherParams();

  uint32_t maxConnectionsPerHost = 2;             // connections of a host reached directly
  uint32_t maxConnections = 10;                   // the scheduler's bound; the limit of a proxy host
  std::shared_ptr<Network> network;               // required
  bool keepAlive = true;                          // "Connection: keep-alive", else "close"
  uint64_t connectionIdleTimeout = 500000000ull;  // ns; an idle connection older is dropped
  uint32_t pipelineMaxBytes = 4096;         // a connection takes more requests while its queue expects at most this
  uint32_t pipelineMaxRequests = 3;         // ... and holds at most this many
  uint64_t updateInterval = 1000000000ull;  // ns; period of the periodic update
  uint64_t connectTimeout = 2000000000ull;  // ns; a connect still in progress after this is closed
  uint32_t maxConnectAttempts = 2;          // connects in a row for a host without connections, then its requests fail
  // A connection with requests on it that has neither sent nor received for this long fails its
  // front request with FETCH_ERR_TIMED_OUT (0: no limit). Longer than the downloader's own data
  // time-outs, so that it only bounds fetches nobody else watches.
  uint64_t transferTimeout = 60000000000ull;
  // Statistics dump rewritten after every scheduler run; default: $DL2_HTTP_STAT_FILE or none.
  std::string statFile;
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Starts a fetch; returns its ID (from 1, shared by all fetchers of the process). The result
  // slot is written only on failure, so the caller sets FETCH_OK ahead; the completion runs
  // once, on the network thread, when the fetch ends.
  virtual uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchResult* result, Action completion) = 0;
  // Ends a fetch with FETCH_CANCELED; an unknown or finished ID is ignored.
  virtual void Cancel(uint64_t fetchId) = 0;
  // Ends a fetch as Cancel does, but with another result (a caller's time-out:
  // FETCH_ERR_TIMED_OUT), so that it counts as a failure of the host.
  virtual void Abort(uint64_t fetchId, FetchResult result) = 0;
  // Cancels every fetch; the completion runs once that is done.
  virtual void Shutdown(Action completion) = 0;
  virtual void Shutdown() = 0;
  virtual const HTTPFetcherParams* GetParams() = 0;
};

}  // namespace tzl
