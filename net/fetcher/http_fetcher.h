// The HTTP/1.1 fetcher: requests grouped by server (address and host name), persistent and
// pipelined connections per server, name resolution for requests without an address, connect
// and transfer time-outs. It asks the network it was given for its connections, so the same
// fetcher serves "http" over the plain network and "https" over a TLS network.
//
// Everything it does runs on the thread that pumps the network's dispatcher; Fetch, Cancel,
// Abort and Shutdown may be called from any thread (they post to it).
#pragma once

#include <cstddef>
#include <memory>

#include "net/fetcher/fetcher.h"

namespace tzl {

class HTTPFetcherImpl;

class HTTPFetcher : public Fetcher, public std::enable_shared_from_this<Fetcher> {
 public:
  // Always 0: the fetcher is made or the program has run out of memory.
  static int Create(const HTTPFetcherParams& params, std::shared_ptr<Fetcher>* out);

  ~HTTPFetcher() override;
  uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchResult* result, Action completion) override;
  void Cancel(uint64_t fetchId) override;
  void Abort(uint64_t fetchId, FetchResult result) override;
  void Shutdown(Action completion) override;
  void Shutdown() override;
  const HTTPFetcherParams* GetParams() override;

  // Requests that still exist (waiting, in flight, or held by a completion not yet run).
  size_t LiveRequestCount() const;

 private:
  HTTPFetcher() = default;
  std::shared_ptr<HTTPFetcherImpl> m_impl;
};

}  // namespace tzl
