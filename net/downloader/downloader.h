// The downloader's public face: the records a caller hands in and gets back, the interfaces it
// implements (sink, listener) or receives (downloader, server set), the result codes with their
// names, and the parameter block of StandardDownloader::Create.
//
// A caller creates a network, creates the downloader on it, registers servers with a server
// set, starts downloads with a sink and a completion, and pumps the network's dispatcher until
// the completion has run. Every sink call except OnStart, every listener call and every
// completion runs on the thread that pumps that dispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/async/action.h"
#include "net/async/atomic_ref_count.h"
#include "net/base/diag_log.h"
#include "net/downloader/download_flags.h"
#include "net/fetcher/fetcher.h"
#include "net/net/network.h"
#include "net/net/network_address.h"
#include "net/net/url.h"

namespace tzl {

class ProxyInfoService;

// Sizes and offsets of all ones mean "to the end" or "not known".
constexpr uint64_t kDownloadSizeUnknown = ~0ull;

enum DownloadRequestType : uint32_t {
  DOWNLOAD_REQ_NONE = 0,
  DOWNLOAD_REQ_GET = 1,   // download a byte range
  DOWNLOAD_REQ_SIZE = 2,  // only learn the size; completes on the first response
};

// "DOWNLOAD_REQ_NONE", "DOWNLOAD_REQ_GET", "DOWNLOAD_REQ_SIZE"; "DOWNLOAD_REQ_NONE" for others.
const char* DownloadRequestTypeName(uint32_t type);

enum DownloadResult : uint32_t {
  DOWNLOAD_OK = 0,
  DOWNLOAD_CANCELED = 1,
  DOWNLOAD_ERR_FAILURE = 2,
  DOWNLOAD_ERR_INVALID_ARGUMENT = 3,
  DOWNLOAD_ERR_REJECTED = 4,
  DOWNLOAD_ERR_BAD_URL = 5,
  DOWNLOAD_ERR_NAME_RESOLUTION_FAILED = 6,
  DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED = 7,
  DOWNLOAD_ERR_NOT_AVAILABLE = 8,
};

// "DOWNLOAD_OK" ... "DOWNLOAD_ERR_NOT_AVAILABLE"; any other value "NET_ERR_<unknown>", the
// text the network result names use for a value outside their table.
const char* DownloadResultName(uint32_t result);
inline void DiagAppend(DiagFormatter& f, DownloadResult r) { f.AppendString(DownloadResultName(r)); }

// One download as the caller asks for it; the downloader keeps a copy.
struct DownloadRequest {
  DownloadRequestType type = DOWNLOAD_REQ_GET;
  std::string setName;  // the server set; empty means "default"
  // The resource: its path and query are joined to each server's URL prefix.
  URL url;
  uint64_t offset = 0;                   // first byte wanted
  uint64_t size = kDownloadSizeUnknown;  // bytes wanted (all ones: to the end; 0 is refused for a GET)
  int32_t priority = 0;                  // handed to the fetcher (above 0: a priority request)
  uint32_t flags = 0;                    // DownloadFlags

  // The set name as the downloader uses it.
  const char* SetName() const { return setName.empty() ? "default" : setName.c_str(); }
};

// What OnInfo tells about a download before any of its content.
struct DownloadResourceInfo {
  uint64_t downloadId = 0;
  uint64_t offset = 0;                        // the download's first byte (the request offset)
  uint64_t size = 0;                          // bytes the download will deliver; all ones: not known
  uint64_t totalSize = kDownloadSizeUnknown;  // the whole resource; all ones: not known
};

// One piece of a download's data, in order, without gaps or repeats.
struct DownloadContent {
  const uint8_t* data = nullptr;  // valid only during the call
  uint32_t size = 0;
  uint64_t offset = 0;     // position of the first byte in the resource
  NetworkAddress address;  // the host that sent it
  URL url;                 // the URL prefix of that host's server
};

struct DownloaderStatistics {
  double averageThroughput = 0;  // bytes per second over the whole measured time
  double currentThroughput = 0;  // bytes per second, smoothed
  uint64_t totalBytes = 0;       // bytes received since creation or the last reset
};

// A server of a set: a URL prefix (scheme, host, optional port and path).
struct DownloadServerInfo {
  URL url;
  // Among the servers of a set the highest priority with a usable host is used.
  int32_t priority = 0;
  // A fallback server is used only by downloads that have switched to the fallback servers.
  bool fallback = false;
  // Only the most recently added this many of the server's addresses are used; -1: all.
  int32_t maxHosts = -1;
};

// Reads the server options of a server URL's query ("fallback=1" sets fallback, "maxhosts=N"
// sets maxHosts, 0 when it has no digits) and drops the query from the URL.
void ReadServerUrlOptions(DownloadServerInfo* info);

// Receives one download. Counted: the downloader holds one reference while the download runs.
class DownloadSink : public hvz::atomic_ref_count_base<DownloadSink> {
 public:
  // Synchronously inside Download, on the caller's thread, ahead of every other call.
  virtual void OnStart(uint64_t downloadId, const DownloadRequest& request) = 0;
  // Once, ahead of any content; false refuses the download (DOWNLOAD_ERR_REJECTED).
  virtual bool OnInfo(uint64_t downloadId, const DownloadResourceInfo& info) = 0;
  // The data in order; false refuses the rest.
  virtual bool OnContent(uint64_t downloadId, const DownloadContent& content) = 0;
  // Exactly once, last.
  virtual void OnComplete(uint64_t downloadId, DownloadResult result) = 0;
};

struct DownloadServerCounts {
  uint32_t servers = 0;
  uint32_t hosts = 0;
};

// Told about the downloader's servers and stalls, on the network thread.
class DownloadListener {
 public:
  virtual ~DownloadListener() = default;
  // A server's name resolution (first or later) failed.
  virtual void OnServerError(const URL& /*serverUrlPrefix*/, DownloadResult /*result*/) {}
  // Every server of every set has finished its first initialisation.
  virtual void OnServersReady(DownloadServerCounts /*counts*/) {}
  // Every active download has been without a healthy fetch this long (ns).
  virtual void OnStalled(uint64_t /*duration*/) {}
  virtual void OnStallEnded() {}
};

namespace detail {

// The completion of AddServer with the two slots it writes: it owns them, so a caller that
// does not want the outcome can hand them in all the same.
class AddServerFn : public Action::ImplBase {
 public:
  using Function = std::function<void(DownloadResult result, uint32_t hostCount)>;
  explicit AddServerFn(Function fn = nullptr) : m_fn(std::move(fn)) {}

  void Invoke() override {
    if (!TZL_CHECK(!m_called)) return;
    m_called = true;
    if (m_fn) m_fn(m_result, m_hostCount);
  }

  DownloadResult* resultSlot() { return &m_result; }
  uint32_t* hostCountSlot() { return &m_hostCount; }

 private:
  Function m_fn;
  DownloadResult m_result = DOWNLOAD_OK;
  uint32_t m_hostCount = 0;
};

}  // namespace detail

// A named group of servers that serve the same resources.
class DownloadServerSet : public std::enable_shared_from_this<DownloadServerSet> {
 public:
  virtual ~DownloadServerSet() = default;

  // Registers a server, or updates the one with an equal URL prefix. The completion runs once
  // the server's first name resolution has finished (at once for a known server or a refusal),
  // with the result and the number of hosts written into the slots. The immediate result is
  // DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED when no fetcher serves the URL's scheme, else DOWNLOAD_OK.
  virtual DownloadResult AddServer(const DownloadServerInfo& info, uint32_t* hostCount, DownloadResult* result,
                                   Action completion) = 0;
  virtual const char* GetName() const = 0;
  // Bytes per second for the whole set (0 or less: the smallest pieces only). Always true.
  virtual bool SetThroughputLimit(double bytesPerSecond) = 0;
  // The limit; 0 when none is set.
  virtual double GetThroughputLimit() = 0;
  virtual void ClearThroughputLimit() = 0;

  // The same without slots: the outcome of the name resolution is seen only by listeners and
  // in the log.
  DownloadResult AddServer(const DownloadServerInfo& info);
  // The same with a function that gets the outcome on the network thread.
  DownloadResult AddServer(const DownloadServerInfo& info, detail::AddServerFn::Function done);
};

// The downloader. All operations may be called from any thread.
class Downloader : public std::enable_shared_from_this<Downloader> {
 public:
  virtual ~Downloader() = default;

  // Registers (or replaces) the fetcher of a URL scheme. A server keeps the fetcher it was
  // registered with.
  virtual void AddFetcher(const char* scheme, std::shared_ptr<Fetcher> fetcher) = 0;
  // Adds a listener unless it is there already.
  virtual void AddListener(std::shared_ptr<DownloadListener> listener) = 0;
  // The named set, created on first use; a null name is "default".
  virtual std::shared_ptr<DownloadServerSet> GetServerSet(const char* name) = 0;
  // Starts a download and returns its ID (from 1, never reused). It never fails here: a bad
  // request is reported through the sink and the completion. The result is written into the
  // slot (when there is one) just ahead of the sink's OnComplete; the completion runs after it.
  virtual uint64_t Download(const DownloadRequest& request, DownloadSink* sink, DownloadResult* result,
                            Action completion) = 0;
  // Ends that download with DOWNLOAD_CANCELED (on the network thread).
  virtual void Cancel(uint64_t downloadId) = 0;
  // Ends every download of that set with DOWNLOAD_CANCELED.
  virtual void CancelServerSetDownloads(const char* setName) = 0;
  virtual void GetStatistics(DownloaderStatistics* out) = 0;
  virtual void ResetStatistics() = 0;
  // Cancels every download and shuts the fetchers down; the completion runs when that is done.
  // False (and the completion dropped unrun) when the network no longer takes work.
  virtual bool Shutdown(Action completion) = 0;
  virtual bool Shutdown() = 0;

  uint64_t Download(const DownloadRequest& request, DownloadSink* sink, Action completion) {
    return Download(request, sink, nullptr, std::move(completion));
  }
};

// Offered by the downloader to the fetch-event analyzer.
class IStandardCountermeasure {
 public:
  virtual ~IStandardCountermeasure() = default;
  // From now on fetches for that path carry the cache-busting flags, and when its server set
  // has fallback servers the path's downloads use only those.
  virtual void EnableTierTwoNoCache(const std::string& path) = 0;
};

// How long a failing host is kept out: base x 2^count (at most max) times the error's
// multiplier; count restarts after resetWindow without errors.
struct PenaltyParams {
  uint64_t base = 5000000000ull;           // 5 s
  uint64_t max = 120000000000ull;          // 120 s
  uint64_t resetWindow = 900000000000ull;  // 900 s
};

// The parameter block of StandardDownloader::Create; the constructor sets the defaults.
struct DownloaderParams {
  DownloaderParams();

  std::shared_ptr<ProxyInfoService> proxyInfoService;  // none: the standard one for the network
  bool noProxy = false;                                // no proxy lookups at all
  std::shared_ptr<Network> network;                    // required
  uint32_t protocols = 0;                              // 1: "http"; 2: "https"
  uint32_t fetchEventAnalysis = 0;                     // bit 0: the fetch-event analysis
  uint64_t updateInterval = 1000000000ull;             // tick period (never below 10 ms)
  // Racing data overlapping the received data by more than this is refused; hosts are explored
  // only for requests larger than this.
  uint32_t raceThreshold = 16384;
  uint64_t startSoftTimeout = 5000000000ull;      // no response this long: race another host
  uint64_t startHardTimeout = 15000000000ull;     // ... this long: the fetch is canceled
  uint64_t dataSoftTimeout = 3000000000ull;       // a begun fetch without data this long: race
  uint64_t dataHardTimeout = 30000000000ull;      // ... this long: canceled
  double serverErrorPenalty = 10.0;               // multiplier for FETCH_ERR_SERVER
  double protocolErrorPenalty = 2.0;              // FETCH_ERR_PROTOCOL
  double notFoundPenalty = 5.0;                   // FETCH_ERR_NOT_FOUND, FETCH_ERR_ACCESS_DENIED
  double networkErrorPenalty = 1.0;               // FETCH_ERR_NETWORK, FETCH_ERR_NAME, FETCH_ERR_TIMED_OUT
  uint64_t notFoundHoldTime = 10000000000ull;     // a "not found" host is avoided this long for the resource
  uint64_t servedHoldTime = 10000000000ull;       // a host's served range is remembered this long (retry)
  uint32_t maxFetchesPerHost = 3;                 // more active fetches than this: the host is busy
  uint64_t meterMaxAge = 86400000000000ull;       // a measurement older than this may be taken afresh
  uint32_t minHosts = 2;                          // fewer usable hosts than this lets penalised ones in (at most 4)
  uint32_t maxFetchAttempts = 5;                  // attempt limit of a download
  uint32_t fetchAttemptsPerHost = 5;              // attempts per available host
  uint64_t stallDelay = 5000000000ull;            // a stall this long is reported to the listeners
  bool proxyBypass = false;                       // servers reached through a proxy also get their own addresses
  uint64_t hostUpdateInterval = 300000000000ull;  // period of the host update; 0: none
  PenaltyParams penaltyParams;
  std::shared_ptr<DownloadListener> listener;  // the first listener
  std::string statFile;                        // statistics file; default: $DL2_STAT_FILE or none
};

}  // namespace tzl
