// The engine behind the downloader facade: it turns a download request (a path, a byte range
// and flags addressed to a named server set) into fetches of that range from hosts the set
// chooses, through the fetcher registered for the server's scheme, and completes each download
// exactly once through its sink and completion.
//
// The engine starts no thread. Apart from the first half of Download (on the caller's thread),
// its work runs on the thread that pumps the network's dispatcher: operations post Actions
// there, and a periodic tick runs from the network's timer service.
//
// Lock order: m_mutex before a server set's mutex; m_statsMutex is never held with another.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/downloader/downloader.h"
#include "net/downloader/event_analyzer.h"
#include "net/fetcher/throughput_estimator.h"
#include "net/proxy/proxy_info_service.h"

namespace tzl {

class ActiveDownload;
class StandardDownloadServerSet;

namespace detail {
class DlServerInfo;
}

class StandardDownloaderImpl : public std::enable_shared_from_this<StandardDownloaderImpl>,
                               public IStandardCountermeasure {
 public:
  // What the engine takes from the network and the proxy service.
  struct Services {
    std::shared_ptr<Network> network;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<NetworkResolver> resolver;
    std::shared_ptr<ProxyInfoService> proxyInfoService;  // none: no proxy lookups
    std::shared_ptr<TimerService> timerService;
  };

  StandardDownloaderImpl(const DownloaderParams& params, Services services);
  // Emits the fallback summary; a download still listed ends with DOWNLOAD_ERR_FAILURE.
  ~StandardDownloaderImpl() override;
  StandardDownloaderImpl(const StandardDownloaderImpl&) = delete;
  StandardDownloaderImpl& operator=(const StandardDownloaderImpl&) = delete;

  // Facade operations (any thread).
  void AddFetcher(const char* scheme, std::shared_ptr<Fetcher> fetcher);
  std::shared_ptr<Fetcher> GetFetcher(const char* scheme);
  void AddListener(std::shared_ptr<DownloadListener> listener);
  std::shared_ptr<DownloadServerSet> GetServerSet(const char* name);
  uint64_t Download(const DownloadRequest& request, DownloadSink* sink, DownloadResult* result, Action completion);
  void Cancel(uint64_t downloadId);
  void CancelServerSetDownloads(const char* setName);
  void GetStatistics(DownloaderStatistics* out);
  void ResetStatistics();
  bool Shutdown(Action completion);
  // The countermeasure of the fetch-event analyzer (any thread).
  void EnableTierTwoNoCache(const std::string& path) override;
  // Schedules the next tick unless one is pending.
  void ScheduleTick();

  // Server sets (any thread): a server or a set was added, so not every set is ready.
  void ServerAdded() { m_setsGeneration.fetch_add(1, std::memory_order_acq_rel); }
  // Network thread: a server's first initialisation or an address update has finished.
  void OnServerReady(detail::DlServerInfo* server, DownloadResult result);
  // True when every set had all its servers initialised at the last check and nothing was
  // added since.
  bool AllSetsReady() const {
    return m_readyGeneration.load(std::memory_order_acquire) == m_setsGeneration.load(std::memory_order_acquire);
  }

  // The parameters as the engine uses them (minHosts at most 4, updateInterval at least 10 ms).
  const DownloaderParams& params() const { return m_params; }
  std::shared_ptr<Dispatcher> dispatcher() const { return m_services.dispatcher; }
  std::shared_ptr<NetworkResolver> resolver() const { return m_services.resolver; }
  std::shared_ptr<ProxyInfoService> proxyInfoService() const { return m_services.proxyInfoService; }

  // Network thread, for the active downloads.
  // The watchdog of one download: soft time-outs race another host, hard ones end the fetch as
  // timed out; starts fetches where needed. Returns whether the download is stalled (it has
  // fetches, and every one it examined has timed out).
  bool ServiceDownload(ActiveDownload* download, uint64_t now);
  void StartFetch(ActiveDownload* download, uint64_t now);
  void ResumePending(uint64_t now);
  void OnTick();
  // Counts received bytes for the statistics.
  void CountBytes(uint64_t bytes, uint64_t now);
  // Moves a completed download out of the active list; into the retired list while it still
  // has fetches.
  void RetireDownload(ActiveDownload* download, bool keep);
  // A retired download whose last fetch has gone.
  void DropRetired(ActiveDownload* download);
  StandardEventAnalyzer& analyzer() { return m_analyzer; }
  // Every host's fetch count must equal the fetches the downloads hold on it.
  void CheckFetchCounts();
  // Once the network thread is known (the first tick), engine work runs on it only.
  bool OnNetworkThread() const;
  void CheckThread() const { TZL_CHECK(OnNetworkThread()); }
  // Statistics file (when one is named): rewritten in full.
  void WriteStatFile();
  // The statistics file's text.
  std::string StatText(uint64_t now);
  uint64_t fallbackCalls() const { return m_fallbackCalls; }

 private:
  using DownloadList = std::list<hvz::intrusive_ptr<ActiveDownload>>;

  void StartDownload(const hvz::intrusive_ptr<ActiveDownload>& download);
  void PostRefusal(uint64_t id, DownloadSink* sink, DownloadResult* result, Action completion);
  DownloadResult SelectHosts(ActiveDownload* download, StandardDownloadServerSet* set, uint64_t now,
                             struct HostSelection* out);
  void CancelDownload(uint64_t id);
  void CancelSetDownloads(const std::string& name);
  void DoShutdown(Action completion);
  void UpdateStatistics(uint64_t now);
  void EmitFallbackSummary();
  void FailDownloadAtOnce(uint64_t id, DownloadSink* sink, DownloadResult* result, Action completion,
                          DownloadResult failure);
  std::vector<std::shared_ptr<StandardDownloadServerSet>> Sets();
  std::shared_ptr<StandardDownloadServerSet> FindSet(const char* name);
  std::vector<std::shared_ptr<DownloadListener>> Listeners();
  static bool Remove(DownloadList& list, ActiveDownload* download);

  DownloaderParams m_params;
  Services m_services;

  std::mutex m_mutex;  // listeners, fetchers, server sets
  std::vector<std::shared_ptr<DownloadListener>> m_listeners;
  std::vector<std::pair<std::string, std::shared_ptr<Fetcher>>> m_fetchers;
  std::vector<std::shared_ptr<StandardDownloadServerSet>> m_serverSets;
  // Every set was ready at the last check when the two are equal: a server or set added since
  // moves the first on. Atomic, since servers are added under a set's mutex, which must not
  // be held when the engine's mutex is taken.
  std::atomic<uint64_t> m_setsGeneration{1};
  std::atomic<uint64_t> m_readyGeneration{0};

  // Network thread.
  DownloadList m_activeDownloads;
  DownloadList m_pendingDownloads;
  DownloadList m_retiredDownloads;
  std::map<std::string, uint32_t> m_countermeasures;  // path -> fetch flags
  uint64_t m_lastHostUpdate = 0;
  uint64_t m_fallbackCalls = 0;  // fetches started on fallback servers
  uint64_t m_stallStart = 0;     // start of the current stall; 0: none
  bool m_stallNotified = false;  // the listeners were told of it
  std::atomic<std::thread::id> m_dispatcherThreadId{};
  StandardEventAnalyzer m_analyzer;

  std::atomic<uint64_t> m_nextDownloadId{1};
  std::atomic<uint32_t> m_tickPending{0};
  hvz::intrusive_ptr<ActionFreeList<1>> m_tickFreeList;
  std::mutex m_countermeasureMutex;  // m_countermeasures (the analyzer may call from any thread)

  std::mutex m_statsMutex;
  ThroughputEstimator m_estimator;
  uint64_t m_lastStatsUpdate = 0;
  uint64_t m_bytesSinceUpdate = 0;
};

}  // namespace tzl
