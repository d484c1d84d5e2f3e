// Download server sets: named groups of servers that serve the same resources. Each server is a
// URL prefix; the set asks the proxy service which proxies to use for it (or resolves its host
// name) and keeps one host record per network address found. For every fetch the downloader
// asks the set for hosts: the highest priority level with usable hosts, unmeasured hosts first
// (to learn their speed) or else the fastest measured one, hosts that recently failed or
// answered "not found" for the same resource kept away, penalised hosts let back in only when
// too few are left. The set also counts its traffic, holds an optional throughput limit and
// reports every host's performance when the hosts go away.
//
// Threads: AddServer, the limit slots, GetName, AllServersInitialised, CountFallbackServers,
// CopyServers and UpdateHosts may be called on any thread. Initialisation, address updates,
// host lists, records, selection and penalties belong to the network thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "net/downloader/downloader.h"
#include "net/fetcher/throughput_estimator.h"

namespace tzl {

class StandardDownloaderImpl;
class StandardDownloadServerSet;

namespace detail {

class DlServerInfo;

// A range of a resource a host answered "not found" for, or served to a retry download.
struct DlResourceRecord {
  URL url;  // path and query of the request
  uint64_t offset = 0;
  uint64_t size = kDownloadSizeUnknown;
  uint64_t expiry = 0;

  // Same path (the record must have one), the same query or none on both, and overlapping
  // ranges (a whole-resource record overlaps every range).
  bool Matches(const DownloadRequest& request) const;
};

// Penalties in a row of one host.
struct DlPenalty {
  uint64_t until = 0;  // no penalty at or after this time
  uint32_t count = 0;
  uint64_t lastError = 0;

  // Restarts the count once resetWindow has passed since the last error.
  bool InPenalty(const PenaltyParams& params, uint64_t now);
  void Apply(double multiplier, const PenaltyParams& params, uint64_t now);
};

// One network address of one server.
struct DlHost {
  DlServerInfo* server = nullptr;
  NetworkAddress address;
  ThroughputEstimator estimator;
  DlPenalty penalty;
  bool enabled = false;                    // among the server's maxHosts newest current addresses
  bool proxy = false;                      // the address is a proxy's (the server's URL is then sent in absolute form)
  std::vector<DlResourceRecord> notFound;  // resources answered "not found" or "access denied"
  std::vector<DlResourceRecord> served;    // ranges delivered to retry downloads
  uint32_t numFetch = 0;                   // the downloader's fetches on this host now
  uint32_t numFetchCount = 0;              // recount of the engine's consistency check
  uint64_t id = 0;                         // process-wide, from 1
  uint32_t sortKey = 0;                    // position in the current candidate ordering

  void Update(uint64_t bytes, uint64_t interval, uint64_t now) { estimator.Update(bytes, interval, now); }
  bool InPenalty(const PenaltyParams& params, uint64_t now) { return penalty.InPenalty(params, now); }
  void ApplyPenalty(double multiplier, const PenaltyParams& params, uint64_t now) {
    penalty.Apply(multiplier, params, now);
  }
  // The request's path and query, the whole resource.
  void AddNotFound(const DownloadRequest& request, uint64_t expiry);
  // The request's path and query with its range.
  void AddServed(const DownloadRequest& request, uint64_t expiry);
  // Drops records with expiry <= now; true when any went.
  bool RemoveExpired(uint64_t now);
  // Two seconds of transfer measured.
  bool Measured() const { return estimator.totalTime >= kThroughputWarmUpNs; }
  // "%s<%d>": the address text and the host ID.
  std::string Text() const;
};

// One server of a set: its description and its hosts.
class DlServerInfo : public DownloadServerInfo, public hvz::atomic_ref_count_base<DlServerInfo> {
 public:
  DlServerInfo(const DownloadServerInfo& info, std::shared_ptr<Fetcher> fetcher,
               std::weak_ptr<StandardDownloadServerSet> set);
  // Every host reports its performance.
  ~DlServerInfo() override;

  uint32_t HostCount() const { return m_hostCount.load(std::memory_order_acquire); }

  std::shared_ptr<Fetcher> fetcher;            // the fetcher of the URL's scheme at registration
  bool proxy = false;                          // some hosts are the proxies named by the proxy service
  bool complete = false;                       // the first initialisation has finished
  bool bad = false;                            // selected as a bad server; cleared when its records run out
  std::vector<std::unique_ptr<DlHost>> hosts;  // in order of addition; never removed
  std::weak_ptr<StandardDownloadServerSet> set;
  uint32_t order = 0;   // random rank in the current candidate ordering
  uint32_t placed = 0;  // hosts placed in the current ordering

 private:
  friend class tzl::StandardDownloadServerSet;
  std::atomic<uint32_t> m_hostCount{0};
};

}  // namespace detail

struct StandardDownloadServerSetParams {
  std::string name;
  // The engine; when given, every value below comes from it.
  std::shared_ptr<StandardDownloaderImpl> impl;
  // Used when there is no engine.
  std::weak_ptr<Dispatcher> dispatcher;
  std::weak_ptr<ProxyInfoService> proxyInfoService;
  std::weak_ptr<NetworkResolver> resolver;
  uint32_t minHosts = 2;
  uint32_t raceThreshold = 16384;
  uint32_t maxFetchesPerHost = 3;
  uint64_t meterMaxAge = 86400000000000ull;
  const PenaltyParams* penaltyParams = nullptr;
  bool noExploration = false;
};

// The hosts chosen for the fetches of one download.
struct HostSelection {
  static constexpr uint32_t kMaxHosts = 4;
  detail::DlHost* hosts[kMaxHosts] = {};
  uint32_t numHosts = 0;
  // Hosts that could serve the request (candidates, busy and usable measured ones).
  uint32_t numHostsAvailable = 0;
};

class StandardDownloadServerSet : public DownloadServerSet {
 public:
  // Needs an engine or penalty parameters; none otherwise.
  static std::shared_ptr<StandardDownloadServerSet> Create(const StandardDownloadServerSetParams& params);
  ~StandardDownloadServerSet() override;

  using DownloadServerSet::AddServer;
  DownloadResult AddServer(const DownloadServerInfo& info, uint32_t* hostCount, DownloadResult* result,
                           Action completion) override;
  const char* GetName() const override { return m_name.c_str(); }
  bool SetThroughputLimit(double bytesPerSecond) override;
  double GetThroughputLimit() override;
  void ClearThroughputLimit() override;

  // Hosts for a fetch of the request (network thread). maxHosts is at most 4; tierTwo offers
  // the fallback servers instead of the others; the excluded hosts (those the download already
  // fetches from) are skipped. DOWNLOAD_OK with no host means "not now" (hosts busy, servers
  // initialising or hosts excluded); DOWNLOAD_ERR_NOT_AVAILABLE means none at all.
  DownloadResult SelectHosts(const DownloadRequest& request, uint64_t now, HostSelection* out, uint32_t maxHosts,
                             bool tierTwo, const detail::DlHost* const* exclusions, size_t numExclusions);

  // Every server has finished its first initialisation (true without servers).
  bool AllServersInitialised();
  uint32_t CountFallbackServers();
  // Servers and their hosts, for the engine's readiness notice.
  DownloadServerCounts CountServersAndHosts();
  // Posts an address update for the servers that qualify: with bypass those behind a proxy (or
  // every server unless proxyOnly), without bypass those without a proxy.
  void UpdateHosts(bool bypass, bool proxyOnly);
  std::vector<hvz::intrusive_ptr<detail::DlServerInfo>> CopyServers();
  // The servers with their descriptions as they stand (taken under the set's mutex), for the
  // statistics file.
  struct ServerDescription {
    hvz::intrusive_ptr<detail::DlServerInfo> server;
    URL url;
    int32_t priority;
    bool fallback;
    bool proxy;
    bool complete;
  };
  std::vector<ServerDescription> DescribeServers();

  // Counts received bytes; the set's estimator is sampled at most every 500 ms.
  void AddBytes(uint64_t bytes, uint64_t now);

  // The throughput limit as the engine applies it when it starts fetches: the most bytes each
  // of numHosts new fetches may ask for now (kDownloadSizeUnknown without a limit, 0 when no
  // fetch may start). Each started fetch is then charged with ChargeThroughput.
  uint64_t ThroughputChunkLimit(uint32_t numHosts, uint64_t updateInterval, uint64_t now);
  void ChargeThroughput(uint64_t bytes);

  // The set's estimator (under the throughput lock), for statistics.
  ThroughputEstimator EstimatorSnapshot();
  const PenaltyParams& penaltyParams() const { return m_penaltyParams; }
  uint32_t pendingInits();

  // Tests: the seed of the candidate ordering (normally the clock).
  void SeedRandom(uint32_t seed) { m_rng.seed(seed); }

 private:
  struct ServerInit;
  struct Offered {
    detail::DlServerInfo* server;
    int32_t priority;
  };
  struct Collected {
    int32_t priority;
    uint32_t good, busy, penalised;
    std::vector<detail::DlHost*>* candidates;
    detail::DlHost* bestHost;
    double bestHostScore;
  };

  explicit StandardDownloadServerSet(const StandardDownloadServerSetParams& params);

  void RunInit(const std::shared_ptr<ServerInit>& init);
  void Resolve(const std::shared_ptr<ServerInit>& init);
  void FinishInit(const std::shared_ptr<ServerInit>& init);
  void AddAddresses(detail::DlServerInfo* server, const std::vector<NetworkAddress>& addresses, bool proxy);

  void Collect(const DownloadRequest& request, int32_t limit, uint64_t now, const detail::DlHost* const* exclusions,
               size_t numExclusions, bool ignorePenalty, bool hasFallback, Collected* out);
  double Score(detail::DlHost* host, uint64_t now, bool lastResort);
  void OrderCandidates(std::vector<detail::DlHost*>& candidates, detail::DlServerInfo* bestServer);
  void ReportBrokenData(const DownloadRequest& request);

  mutable std::mutex m_mutex;  // servers, their descriptions and flags, pendingInits
  const std::string m_name;
  std::vector<hvz::intrusive_ptr<detail::DlServerInfo>> m_servers;
  uint32_t m_pendingInits = 0;

  std::weak_ptr<StandardDownloaderImpl> m_engine;
  std::weak_ptr<Dispatcher> m_dispatcher;
  std::weak_ptr<ProxyInfoService> m_proxyInfoService;
  std::weak_ptr<NetworkResolver> m_resolver;
  uint32_t m_minHosts;
  uint32_t m_raceThreshold;
  uint32_t m_maxFetchesPerHost;
  uint64_t m_meterMaxAge;
  PenaltyParams m_penaltyParams;
  bool m_noExploration;

  std::mutex m_throughputMutex;  // the limit, the estimator and its sampling
  bool m_hasLimit = false;
  double m_limit = 0;
  ThroughputEstimator m_estimator;
  uint64_t m_lastSample = 0;
  uint64_t m_pendingBytes = 0;
  uint64_t m_windowStart = 0;  // the update interval whose bytes are being granted
  uint64_t m_windowBytes = 0;  // bytes granted to fetches in it

  // Selection scratch, network thread only (kept to avoid allocations per choice).
  std::mt19937 m_rng;
  std::vector<Offered> m_offered;
  std::vector<detail::DlHost*> m_candidates;
  std::vector<uint32_t> m_permutation;
  bool m_collectFound = false;  // the last Collect found a server at or below its limit
};

}  // namespace tzl
