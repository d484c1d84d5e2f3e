// The downloader engine: downloads handed in, fetches started on the hosts a set chooses, the
// pending list for downloads without a host for now, the tick, server readiness, cancel and
// shutdown.
#include "net/downloader/standard_downloader_impl.h"

#include <algorithm>
#include <cstring>

#include "net/base/util.h"
#include "net/downloader/active_download.h"
#include "net/downloader/download_server_set.h"

namespace tzl {

namespace {

// The floor for the tick's interval; the constructor raises smaller values to it.
constexpr uint64_t kMinUpdateInterval = 10000000ull;  // 10 ms
constexpr uint32_t kMaxMinHosts = 4;

std::string SizeText(uint64_t size) { return size == kDownloadSizeUnknown ? "-1" : std::to_string(size); }

// Shuts the fetchers down one after another, then runs the completion.
struct ShutdownFetchers : std::enable_shared_from_this<ShutdownFetchers> {
  std::vector<std::shared_ptr<Fetcher>> fetchers;
  Action completion;

  // Takes one fetcher off the list and shuts it down, with the next Step as its completion. The
  // captured self keeps this object alive between the steps. With an empty list the caller's
  // completion runs at once.
  void Step() {
    if (fetchers.empty()) {
      completion.Invoke();
      return;
    }
    // The fetcher leaves the list before its Shutdown is called, so a completion that runs inside
    // that call already finds the shortened list.
    std::shared_ptr<Fetcher> next = std::move(fetchers.front());
    fetchers.erase(fetchers.begin());
    auto self = shared_from_this();
    next->Shutdown(MakeAction([self] { self->Step(); }));
  }
};

}  // namespace

StandardDownloaderImpl::StandardDownloaderImpl(const DownloaderParams& params, Services services)
    : m_params(params),
      m_services(std::move(services)),
      m_analyzer((params.fetchEventAnalysis & 1) != 0, this),
      m_tickFreeList(new ActionFreeList<1>()) {
  // Brings the two values into range: an interval of 1 ms becomes 10 ms, and a minHosts of 9
  // becomes 4.
  m_params.updateInterval = std::max(m_params.updateInterval, kMinUpdateInterval);
  m_params.minHosts = std::min(m_params.minHosts, kMaxMinHosts);
  if (m_params.listener) m_listeners.push_back(m_params.listener);
  // The engine keeps its services in m_services; the copy keeps only the values.
  m_params.listener.reset();
  m_params.network.reset();
  m_params.proxyInfoService.reset();
  m_estimator.Reset(MonotonicNow());
}

StandardDownloaderImpl::~StandardDownloaderImpl() {
  EmitFallbackSummary();
  // Downloads still listed when the engine goes (released without a shutdown, or after its
  // network stopped running) end with a failure here, so that no caller waits for ever.
  for (DownloadList* list : {&m_activeDownloads, &m_pendingDownloads}) {
    // The list is moved away and cleared before any download ends, so whatever Abandon sets off
    // cannot disturb this walk. The downloads no longer sit in a list, hence Where::kNone.
    DownloadList downloads = std::move(*list);
    list->clear();
    for (auto& d : downloads) {
      d->where = ActiveDownload::Where::kNone;
      d->Abandon(DOWNLOAD_ERR_FAILURE);
    }
  }
}

// Until the first tick has stored the dispatcher's thread the id is empty, and any thread passes.
bool StandardDownloaderImpl::OnNetworkThread() const {
  const std::thread::id id = m_dispatcherThreadId.load(std::memory_order_relaxed);
  return id == std::thread::id() || id == std::this_thread::get_id();
}

// Returns a copy taken under the lock, so callers can walk the sets without holding m_mutex.
std::vector<std::shared_ptr<StandardDownloadServerSet>> StandardDownloaderImpl::Sets() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_serverSets;
}

// A matching entry has its fetcher replaced, so a scheme does not collect several. Fetches already
// handed to the old fetcher are not touched here.
void StandardDownloaderImpl::AddFetcher(const char* scheme, std::shared_ptr<Fetcher> fetcher) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& entry : m_fetchers) {
    if (entry.first == scheme) {
      entry.second = std::move(fetcher);
      return;
    }
  }
  m_fetchers.emplace_back(scheme, std::move(fetcher));
}

std::shared_ptr<Fetcher> StandardDownloaderImpl::GetFetcher(const char* scheme) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& entry : m_fetchers) {
    if (entry.first == scheme) return entry.second;
  }
  return nullptr;
}

// Null and a listener already in the list are ignored, so one listener is not told twice of the
// same event.
void StandardDownloaderImpl::AddListener(std::shared_ptr<DownloadListener> listener) {
  if (!listener) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end()) {
    m_listeners.push_back(std::move(listener));
  }
}

// The callers notify from this copy, without m_mutex held for the calls, so a listener may call
// back into AddListener or GetServerSet without a deadlock.
std::vector<std::shared_ptr<DownloadListener>> StandardDownloaderImpl::Listeners() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_listeners;
}

// Finds the set or creates it on first use; null stands for "default". Search and creation happen
// under one lock, so two threads asking for the same name get the same set. The engine must be
// owned by a shared_ptr, since the new set gets one from shared_from_this.
std::shared_ptr<DownloadServerSet> StandardDownloaderImpl::GetServerSet(const char* name) {
  const char* n = name ? name : "default";
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& set : m_serverSets) {
    if (std::strcmp(set->GetName(), n) == 0) return set;
  }
  StandardDownloadServerSetParams p;
  p.name = n;
  p.impl = shared_from_this();
  auto set = StandardDownloadServerSet::Create(p);
  m_serverSets.push_back(set);
  ServerAdded();
  return set;
}

// Unlike GetServerSet this never creates a set, so a download for an unknown name is refused
// instead of waiting on an empty set.
std::shared_ptr<StandardDownloadServerSet> StandardDownloaderImpl::FindSet(const char* name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& set : m_serverSets) {
    if (std::strcmp(set->GetName(), name) == 0) return set;
  }
  return nullptr;
}

// Runs on the caller's thread: it assigns the id, tells the sink and checks the request, then
// posts the real start to the dispatcher. The id is returned for a refused request as well; the
// failure arrives through the sink, the result slot and the completion.
uint64_t StandardDownloaderImpl::Download(const DownloadRequest& request, DownloadSink* sink, DownloadResult* result,
                                          Action completion) {
  const uint64_t id = m_nextDownloadId.fetch_add(1, std::memory_order_relaxed);
  char flags[64];
  TZL_LOG(DIAG_DEBUG, nullptr, "download request for set '%s', path '%s', offset %d, size %s, priority %d, flags %s",
          request.SetName(), request.url, request.offset, SizeText(request.size), request.priority,
          DownloadFlagsToString(request.flags, flags, sizeof flags));
  if (!TZL_CHECK(sink != nullptr)) return id;
  sink->OnStart(id, request);
  // A zero size is refused only for GET. A size request does not use the field.
  if (request.type == DOWNLOAD_REQ_GET && request.size == 0) {
    TZL_LOG(DIAG_ERROR, nullptr, "zero size download request");
    PostRefusal(id, sink, result, std::move(completion));
    return id;
  }
  std::shared_ptr<StandardDownloadServerSet> set = FindSet(request.SetName());
  if (!set) {
    TZL_LOG(DIAG_ERROR, nullptr, "invalid server set '%s' in download request", request.SetName());
    PostRefusal(id, sink, result, std::move(completion));
    return id;
  }
  hvz::intrusive_ptr<ActiveDownload> download(
      new ActiveDownload(id, request, sink, result, std::move(completion), weak_from_this(), set));
  // The posted action refers to the engine weakly, so a start still in the queue does not keep the
  // engine alive.
  std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
  if (!m_services.dispatcher->Post(MakeAction([weak, download] {
        if (auto engine = weak.lock()) engine->StartDownload(download);
      }))) {
    // The network runs no more: the download fails now, on this thread, instead of never.
    TZL_LOG(DIAG_ERROR, nullptr, "download ID %d not started: the network has shut down", id);
    download->Abandon(DOWNLOAD_ERR_FAILURE);
  }
  return id;
}

// Reports a refused request the way a download would end: OnInfo, then the result and OnComplete,
// then the caller's completion. They go through the dispatcher, so the sink hears of the failure
// after Download's own checks and not from within them.
void StandardDownloaderImpl::PostRefusal(uint64_t id, DownloadSink* sink, DownloadResult* result, Action completion) {
  // This reference keeps the sink alive until the posted actions have run.
  hvz::intrusive_ptr<DownloadSink> held(sink);
  Dispatcher* d = m_services.dispatcher.get();
  // The first Post also shows whether the dispatcher still takes work. If it does not, the whole
  // sequence runs on this thread.
  if (!d->Post(MakeAction([held, id] { held->OnInfo(id, DownloadResourceInfo()); }))) {
    FailDownloadAtOnce(id, sink, result, std::move(completion), DOWNLOAD_ERR_INVALID_ARGUMENT);
    return;
  }
  d->Post(MakeAction([held, id, result] {
    if (result) *result = DOWNLOAD_ERR_INVALID_ARGUMENT;
    held->OnComplete(id, DOWNLOAD_ERR_INVALID_ARGUMENT);
  }));
  d->Post(std::move(completion));
}

// The same sequence as in PostRefusal, but within the call. The result is written before
// OnComplete and the completion, so both can read it.
void StandardDownloaderImpl::FailDownloadAtOnce(uint64_t id, DownloadSink* sink, DownloadResult* result,
                                                Action completion, DownloadResult failure) {
  sink->OnInfo(id, DownloadResourceInfo());
  if (result) *result = failure;
  sink->OnComplete(id, failure);
  completion.Invoke();
}

// The download enters the active list and is marked kActive before it is serviced, because
// StartFetch moves a download to the pending list only from that state. It has no fetch yet, so
// ServiceDownload starts the first one.
void StandardDownloaderImpl::StartDownload(const hvz::intrusive_ptr<ActiveDownload>& download) {
  m_activeDownloads.push_back(download);
  download->where = ActiveDownload::Where::kActive;
  ServiceDownload(download.get(), MonotonicNow());
}

// Checks the fetches of one download against the soft and hard timeouts and starts another fetch
// where needed. A soft timeout marks a fetch as slow and may start a race with a further host; a
// hard one ends the fetch. Returns true when at least one fetch was examined and none of them is
// still within its soft limit, which OnTick uses to detect a stall.
bool StandardDownloaderImpl::ServiceDownload(ActiveDownload* download, uint64_t now) {
  // CancelFetch and StartFetch can end the download and take it off its list; this reference keeps
  // the object valid until the return.
  hvz::intrusive_ptr<ActiveDownload> hold(download);
  CheckThread();
  const DownloaderParams& p = m_params;
  const bool dynamic = (download->m_request.flags & DOWNLOAD_FLAG_DYNAMIC) != 0;
  bool stalled = true;
  bool examined = false;
  // Set by any fetch that is not canceled, even one not issued yet. If it stays false, nothing is
  // working for the download and a new fetch is due.
  bool live = false;
  bool race = false;
  bool healthy = false;  // a healthy fetch was met earlier in the walk
  auto hardTimeout = [&](ActiveFetch& f) {
    // Ended as timed out, not canceled: the fetch uses its attempt and its host is penalised
    // like a network error, so a host that never answers is given up on.
    f.canceled = true;
    download->CancelFetch(f.fetchId, FETCH_ERR_TIMED_OUT);
  };
  for (size_t i = 0; i < download->m_fetch.size(); ++i) {
    ActiveFetch& f = download->m_fetch[i];
    if (f.canceled) continue;
    live = true;
    // Without an issue time there is nothing to measure, so the fetch counts as live but not as
    // examined.
    if (f.issued == 0) continue;
    examined = true;
    if (f.begun) {
      // The times are unsigned. A last arrival later than now counts as no idle time instead of
      // wrapping round to a huge one.
      const uint64_t idle = now > f.lastData ? now - f.lastData : 0;
      // Not raised again while dataTimeout is set, so a slow fetch is logged and considered for a
      // race once, not on every tick.
      const bool soft = !f.dataTimeout && idle > p.dataSoftTimeout;
      const bool hard = idle > p.dataHardTimeout;
      // When both limits have passed by the time of this look, the soft one is handled first and
      // the fetch is canceled on the next pass. Dynamic downloads skip the soft step and know only
      // the hard limit.
      if (soft && !dynamic) {
        TZL_LOG(DIAG_DEBUG, nullptr, "fetch ID %d of download %d failed deliver data (soft timeout)", f.fetchId,
                download->id);
        f.dataTimeout = true;
        TZL_CHECK(download->m_started);
        if (!healthy && !download->m_complete) race = true;
      } else if (hard) {
        TZL_LOG(DIAG_DEBUG, nullptr, "fetch ID %d of download %d failed deliver data (hard timeout), cancel operation",
                f.fetchId, download->id);
        hardTimeout(f);
      } else if (!f.dataTimeout) {
        // One delivering fetch is enough: it withdraws a race asked for earlier in this walk and,
        // through healthy, prevents one later. With fetch 1 idle past the limit and fetch 2
        // delivering, race is set and then cleared.
        healthy = true;
        race = false;
      }
      ActiveFetch& g = download->m_fetch[i];
      if (g.dataTimeout) {
        // An idle fetch counts against its host's throughput.
        if (now > g.lastSample) g.host->Update(0, now - g.lastSample, now);
        // Moving the mark makes the next sample cover only the new idle time: with passes at 10 s
        // and 12 s the second one charges 2 s.
        g.lastSample = now;
      } else {
        stalled = false;
      }
    } else {
      // Before a fetch has begun, the time runs from its issue, against the start limits instead
      // of the data limits.
      const uint64_t waited = now > f.issued ? now - f.issued : 0;
      const bool soft = !f.startTimeout && waited > p.startSoftTimeout;
      const bool hard = waited > p.startHardTimeout;
      if (soft && !dynamic) {
        TZL_LOG(DIAG_DEBUG, nullptr, "fetch ID %d of download %d failed to start (soft timeout)", f.fetchId,
                download->id);
        f.startTimeout = true;
        // A slow start leads to a race only while no fetch of the download has started. Later a
        // slow extra fetch does no harm, as data already arrives elsewhere.
        if (!download->m_started && !healthy && TZL_CHECK(!download->m_complete)) race = true;
      } else if (hard) {
        TZL_LOG(DIAG_DEBUG, nullptr, "fetch ID %d of download %d failed to start (hard timeout), cancel operation",
                f.fetchId, download->id);
        hardTimeout(f);
      }
      // A fetch that is still within its time to start keeps the download from counting as
      // stalled.
      if (!download->m_fetch[i].startTimeout) stalled = false;
    }
  }
  // Without this a download with no issued fetch would report a stall, as stalled begins as true.
  if (!examined) stalled = false;
  // Also the way a download gets its first fetch, and a new one after its last live fetch was
  // canceled. A complete download gets none.
  if (race || (!live && !download->m_complete)) StartFetch(download, now);
  return stalled;
}

// Chooses hosts for the next fetch. An ordinary download leaves the choice to its set and leaves
// out the hosts it already uses; a retry download gets one host at a time and stays with the host
// that first answered.
DownloadResult StandardDownloaderImpl::SelectHosts(ActiveDownload* download, StandardDownloadServerSet* set,
                                                   uint64_t now, HostSelection* out) {
  uint32_t maxHosts = HostSelection::kMaxHosts;
  if (download->retry) {
    if (download->m_started && download->m_retryHost) {
      // After the first response only the host that gave it is used.
      detail::DlHost* host = download->m_retryHost;
      // Without a fetcher, or without a positive limit in its parameters, one fetch per host is
      // assumed.
      const HTTPFetcherParams* fp = host->server->fetcher ? host->server->fetcher->GetParams() : nullptr;
      const uint32_t perHost = fp && fp->maxConnectionsPerHost > 0 ? fp->maxConnectionsPerHost : 1;
      // A busy host gives zero hosts with DOWNLOAD_OK: at a limit of 2 with 2 fetches running,
      // StartFetch makes the download wait instead of failing it. numHostsAvailable stays 1
      // because the host is only occupied.
      out->numHosts = host->numFetch < perHost ? 1 : 0;
      out->hosts[0] = host;
      out->numHostsAvailable = 1;
      return DOWNLOAD_OK;
    }
    maxHosts = 1;
  }
  std::vector<const detail::DlHost*> exclusions;
  exclusions.reserve(download->m_fetch.size());
  // Hosts of canceled fetches are left out too, as long as those fetches are still listed.
  for (const ActiveFetch& f : download->m_fetch) exclusions.push_back(f.host);
  return set->SelectHosts(download->m_request, now, out, maxHosts, download->tierTwo, exclusions.data(),
                          exclusions.size());
}

// Starts fetches for one download on as many hosts as the selection returns. The checks come in a
// fixed order: hosts, throughput, attempts, then the byte range. Lack of a host or of throughput
// makes the download wait, while a selection error or used-up attempts can fail it. An attempt is
// counted only when a fetch is about to be issued.
void StandardDownloaderImpl::StartFetch(ActiveDownload* download, uint64_t now) {
  hvz::intrusive_ptr<ActiveDownload> hold(download);
  const DownloadRequest& request = download->m_request;
  FetchRequest fetch;
  fetch.type = FETCH_REQ_GET;
  fetch.priority = 0;
  // A retry asks for fresh data, past the caches that may have supplied the first answer.
  fetch.flags = download->retry ? uint32_t{FETCH_FLAG_NO_CACHE} : 0u;
  {
    std::lock_guard<std::mutex> lock(m_countermeasureMutex);
    // The table is filled by EnableTierTwoNoCache; a request without a path is looked up as the
    // empty string.
    auto it = m_countermeasures.find(request.url.path() ? request.url.path() : "");
    if (it != m_countermeasures.end()) fetch.flags |= it->second;
  }
  std::shared_ptr<StandardDownloadServerSet> set = download->serverSet();
  if (!set) return;
  // Both bits of 6 must be set: flags of 2 alone give 2, not 6. The set must also have a fallback
  // server, since a tier-two selection offers nothing else.
  download->tierTwo = (fetch.flags & 6) == 6 && set->CountFallbackServers() > 0;

  HostSelection selection;
  const DownloadResult error = SelectHosts(download, set.get(), now, &selection);
  TZL_CHECK(selection.numHosts <= selection.numHostsAvailable || error != DOWNLOAD_OK);
  if (error != DOWNLOAD_OK) {
    TZL_LOG(DIAG_ERROR, nullptr, "failed to select host for download %d: %s", download->id, error);
    download->Fail(error);
    return;
  }
  uint32_t numHosts = selection.numHosts;
  uint64_t chunkLimit = kDownloadSizeUnknown;
  if (numHosts > 0) {
    chunkLimit = set->ThroughputChunkLimit(numHosts, m_params.updateInterval, now);
    // Zero means that the set allows no bytes at present and is treated like having no host.
    // kDownloadSizeUnknown means no limit.
    if (chunkLimit == 0) {
      numHosts = 0;
    } else if (chunkLimit != kDownloadSizeUnknown) {
      TZL_LOG(DIAG_NOISE, nullptr, "download ID %d: limiting throughput to %f kb/s per selected host", download->id,
              static_cast<double>(chunkLimit) / 1000.0);
    }
  }
  // With other fetches still listed the download simply goes on with them. Without any it moves
  // from the active to the pending list, where ResumePending finds it; hold keeps it alive between
  // the two lists.
  if (numHosts == 0) {
    if (!download->m_fetch.empty()) {
      TZL_LOG(DIAG_NOISE, nullptr, "no additional hosts available for download %d", download->id);
    } else if (download->where == ActiveDownload::Where::kActive) {
      Remove(m_activeDownloads, download);
      m_pendingDownloads.push_back(hold);
      download->where = ActiveDownload::Where::kPending;
      TZL_LOG(DIAG_DEBUG, nullptr, "no host available for download %d, moved to pending", download->id);
    }
    return;
  }
  // The limit grows with the available hosts. With maxFetchAttempts 10, fetchAttemptsPerHost 2 and
  // 3 hosts it is 6, with 8 hosts it is 10. No available host counts as one, and a retry download
  // gets the attempts of a single host.
  const uint32_t attemptLimit =
      std::min(m_params.maxFetchAttempts,
               m_params.fetchAttemptsPerHost * (download->retry ? 1 : std::max(1u, selection.numHostsAvailable)));
  if (download->attempts >= attemptLimit || download->limitExceeded) {
    TZL_LOG(DIAG_INFO, nullptr, "fetch limit exceeded for download ID %d (%d/%d attempts)", download->id,
            download->attempts, attemptLimit);
    // The mark stays set, so a later call ends here even if more hosts have raised the limit by
    // then. The download fails only once its last fetch is gone, as one still running may yet
    // deliver.
    download->limitExceeded = true;
    if (download->m_fetch.empty()) {
      TZL_LOG(DIAG_ERROR, nullptr, "failing download ID %d: fetch limit exceeded", download->id);
      download->Fail(DOWNLOAD_ERR_NOT_AVAILABLE);
    } else {
      TZL_LOG(DIAG_NOISE, nullptr, "failed download ID %d: pending fetch operations:", download->id);
      for (const ActiveFetch& f : download->m_fetch) {
        TZL_LOG(DIAG_NOISE, nullptr, "failed download ID %d: pending fetch ID %d", download->id, f.fetchId);
      }
    }
    return;
  }
  if (request.type == DOWNLOAD_REQ_GET) {
    // Bytes of two dynamic responses need not belong together, so a new fetch starts from the
    // beginning of the request instead of continuing at m_offset.
    if ((request.flags & DOWNLOAD_FLAG_DYNAMIC) && download->m_offset != request.offset) {
      download->m_offset = request.offset;
      TZL_LOG(DIAG_NOISE, nullptr, "dynamic content, restarting at offset %d", request.offset);
    }
    // The expected size, once known, takes precedence over the requested one.
    const uint64_t s = download->expectedSize != kDownloadSizeUnknown ? download->expectedSize : request.size;
    uint64_t offset = request.offset;
    uint64_t size = s;
    // Continues after the bytes already received: for offset 100, size 50 and m_offset 120, 20
    // bytes are done, so the fetch asks for 30 from offset 120. If neither size is known, the
    // remainder stays unknown too.
    if (download->m_offset > request.offset) {
      offset = download->m_offset;
      const uint64_t done = download->m_offset - request.offset;
      if (request.size == kDownloadSizeUnknown && download->expectedSize == kDownloadSizeUnknown) {
        size = kDownloadSizeUnknown;
      } else {
        TZL_CHECK(done <= size);
        // Stops at 0 rather than wrapping round when more has arrived than the size says.
        size = size > done ? size - done : 0;
      }
    }
    if (size == 0) {
      // Everything the download expects has arrived (its size became known after the bytes):
      // nothing is left to fetch.
      TZL_LOG(DIAG_DEBUG, nullptr, "download ID %d has all its bytes", download->id);
      download->CompleteWithoutFetch();
      return;
    }
    // A throughput limit shortens this fetch only: with 1000000 bytes left and a limit of 400000
    // it asks for 400000.
    size = std::min(size, chunkLimit);
    fetch.resource.offset = offset;
    fetch.resource.size = size;
  } else if (request.type == DOWNLOAD_REQ_SIZE) {
    // A size request concerns the whole resource, so offset and remaining size play no part.
    fetch.type = FETCH_REQ_SIZE;
    fetch.resource.offset = 0;
    fetch.resource.size = kDownloadSizeUnknown;
  } else {
    download->Fail(DOWNLOAD_ERR_INVALID_ARGUMENT);
    return;
  }
  fetch.priority = request.priority;
  // Keeps only the first host of the selection, even if the set offered several to race.
  if ((request.flags & (DOWNLOAD_FLAG_DISABLE_HOST_RACING | DOWNLOAD_FLAG_DYNAMIC)) && numHosts > 1) {
    TZL_LOG(DIAG_INFO, nullptr, "download %d restricted to one fetch operation", download->id);
    numHosts = 1;
  }
  for (uint32_t i = 0; i < numHosts; ++i) {
    detail::DlHost* host = selection.hosts[i];
    // A copy for each host, so that one host's URL, address and proxy flag do not carry over to
    // the next.
    FetchRequest r = fetch;
    r.resource.url = host->server->url;
    // The server's URL supplies the base, and the request contributes only its path and query.
    r.resource.url.Resolve(URL(request.url, URL::kPath | URL::kQuery));
    // Checked again for each host, because a race uses one attempt per host. With a limit of 3, 2
    // attempts used and 2 hosts chosen, the first fetch is issued and the second is not.
    if (download->attempts >= attemptLimit) {
      download->limitExceeded = true;
      TZL_LOG(DIAG_WARNING, nullptr,
              "fetch attempt limit reached for download request ID %d, (%s, offset %s, size %s, %d/%d attempts)",
              download->id, r.resource.url, std::to_string(request.offset), SizeText(request.size), download->attempts,
              attemptLimit);
      break;
    }
    ++download->attempts;
    r.resource.address = host->address;
    if (host->proxy) {
      const URL& u = r.resource.url;
      // A proxy needs the absolute URL including its scheme, so a URL without one is given http.
      if (!u.scheme())
        r.resource.url = URL("http", u.userinfo(), u.host(), u.port(), u.path(), u.query(), u.fragment());
      r.flags |= FETCH_FLAG_PROXY;
    }
    if (host->server->fallback) {
      ++m_fallbackCalls;
      TZL_LOG(DIAG_INFO, nullptr, "Download by using fallback server: %s(%s), offset=%d, size=%d", host->address,
              r.resource.url, r.resource.offset, r.resource.size);
    }
    TZL_LOG(DIAG_NOISE, nullptr, "requesting resource '%s' from host address %s, %s, offset=%d, size=%d",
            r.resource.url, host->address, FetchRequestTypeName(r.type), r.resource.offset, r.resource.size);
    // An unknown size is charged as 0, since there is no number to charge in advance.
    set->ChargeThroughput(r.resource.size == kDownloadSizeUnknown ? 0 : r.resource.size);
    std::shared_ptr<Fetcher> fetcher = host->server->fetcher;
    // The host is announced just before Fetch and withdrawn right after it, so the download can
    // tell which host a fetch belongs to even when the fetcher calls back before returning the id.
    download->ExpectFetch(host);
    // No result slot: End reports each fetch's result, and a slot shared by the download's
    // fetches would hand one fetch's failure to the next.
    const uint64_t fetchId = fetcher ? fetcher->Fetch(r, download, nullptr, Action()) : 0;
    download->ExpectFetch(nullptr);
    // An id of 0 means that the fetch was not started, also when the server has no fetcher. The
    // whole download fails, and the remaining hosts are not tried.
    if (fetchId == 0) {
      TZL_LOG(DIAG_ERROR, nullptr, "failed to start fetch operation for download %d", download->id);
      download->Fail(DOWNLOAD_ERR_FAILURE);
      return;
    }
  }
}

// Takes a download off the active list. With keep it moves to the retired list, where its
// remaining fetches still count in CheckFetchCounts until DropRetired removes it.
void StandardDownloaderImpl::RetireDownload(ActiveDownload* download, bool keep) {
  hvz::intrusive_ptr<ActiveDownload> hold(download);
  if (download->where == ActiveDownload::Where::kActive) Remove(m_activeDownloads, download);
  if (keep) {
    m_retiredDownloads.push_back(hold);
    download->where = ActiveDownload::Where::kRetired;
  } else if (download->where == ActiveDownload::Where::kActive) {
    download->where = ActiveDownload::Where::kNone;
  }
}

void StandardDownloaderImpl::DropRetired(ActiveDownload* download) {
  hvz::intrusive_ptr<ActiveDownload> hold(download);
  if (TZL_CHECK(Remove(m_retiredDownloads, download))) download->where = ActiveDownload::Where::kNone;
}

// Returns whether the download was in the list. Erasing the entry may drop the last reference, so
// callers that go on using the pointer must hold one of their own.
bool StandardDownloaderImpl::Remove(DownloadList& list, ActiveDownload* download) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->get() == download) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

// Gives each waiting download one more try. One that still finds no host is put at the back of the
// pending list again by StartFetch.
void StandardDownloaderImpl::ResumePending(uint64_t now) {
  CheckFetchCounts();
  // The count is taken before the loop, so downloads that return to the list are not tried twice
  // in one pass, which would never end while all hosts are busy. The second condition covers a
  // list that shrinks meanwhile.
  for (size_t n = m_pendingDownloads.size(); n > 0 && !m_pendingDownloads.empty(); --n) {
    hvz::intrusive_ptr<ActiveDownload> d = m_pendingDownloads.front();
    m_pendingDownloads.pop_front();
    m_activeDownloads.push_back(d);
    d->where = ActiveDownload::Where::kActive;
    ServiceDownload(d.get(), now);
  }
  WriteStatFile();
}

// Recounts the running fetches per host from the download lists and compares the result with the
// counters kept along the way. The servers are copied first, which keeps their hosts alive during
// the count.
void StandardDownloaderImpl::CheckFetchCounts() {
  std::vector<std::shared_ptr<StandardDownloadServerSet>> sets = Sets();
  std::vector<hvz::intrusive_ptr<detail::DlServerInfo>> servers;
  for (auto& set : sets) {
    std::vector<hvz::intrusive_ptr<detail::DlServerInfo>> some = set->CopyServers();
    servers.insert(servers.end(), some.begin(), some.end());
  }
  for (auto& server : servers) {
    for (auto& host : server->hosts) host->numFetchCount = 0;
  }
  // Retired downloads are included because their fetches still occupy their hosts.
  for (const DownloadList* list : {&m_activeDownloads, &m_pendingDownloads, &m_retiredDownloads}) {
    for (const auto& d : *list) {
      for (const ActiveFetch& f : d->m_fetch) {
        if (TZL_CHECK(f.host != nullptr)) ++f.host->numFetchCount;
      }
    }
  }
  for (auto& server : servers) {
    for (auto& host : server->hosts) TZL_CHECK(host->numFetchCount == host->numFetch);
  }
}

void StandardDownloaderImpl::ScheduleTick() {
  uint32_t expected = 0;
  // Changes 0 to 1 or gives up, so at most one tick is outstanding however often this is called.
  if (!m_tickPending.compare_exchange_strong(expected, 1)) return;
  std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
  m_services.timerService->Schedule(MonotonicNow() + m_params.updateInterval,
                                    MakeAction(ActionFreeListAllocator<1>(m_tickFreeList.get()), [weak] {
                                      if (auto engine = weak.lock()) {
                                        // Must come before OnTick: that ends with ScheduleTick,
                                        // which would return at once while the mark is still 1,
                                        // and the ticking would stop.
                                        engine->m_tickPending.fetch_sub(1);
                                        engine->OnTick();
                                      }
                                    }));
}

// The periodic round on the dispatcher: services the active downloads, reports stalls, updates
// hosts and statistics, and then schedules the next round. The interval therefore runs from the
// end of this work.
void StandardDownloaderImpl::OnTick() {
  const uint64_t now = MonotonicNow();
  std::thread::id none;
  // Succeeds on the first tick only; from then on OnNetworkThread compares with this id.
  m_dispatcherThreadId.compare_exchange_strong(none, std::this_thread::get_id());
  CheckThread();
  CheckFetchCounts();
  // Services every active download; a download may leave the list meanwhile.
  std::vector<hvz::intrusive_ptr<ActiveDownload>> active(m_activeDownloads.begin(), m_activeDownloads.end());
  bool anyStalled = false;
  for (auto& d : active) {
    // ServiceDownload stands on the left of the or, so it runs for every download even after one
    // has stalled. The state is checked because servicing one download may have taken another off
    // the list.
    if (d->where == ActiveDownload::Where::kActive) anyStalled = ServiceDownload(d.get(), now) || anyStalled;
  }
  if (anyStalled) {
    // Zero means that no stall is running. Listeners hear of a stall once it has lasted
    // stallDelay, then again on each tick with the growing duration, and once when it ends.
    if (m_stallStart == 0) {
      m_stallStart = now;
    } else if (now - m_stallStart >= m_params.stallDelay) {
      m_stallNotified = true;
      for (auto& l : Listeners()) l->OnStalled(now - m_stallStart);
    }
  } else {
    m_stallStart = 0;
    if (m_stallNotified) {
      m_stallNotified = false;
      for (auto& l : Listeners()) l->OnStallEnded();
    }
  }
  // Off when the interval is 0, and before the first server has reported, since OnServerReady is
  // what first sets m_lastHostUpdate.
  if (m_params.hostUpdateInterval != 0 && m_lastHostUpdate != 0 &&
      now - m_lastHostUpdate >= m_params.hostUpdateInterval) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& set : m_serverSets) {
      if (!set->AllServersInitialised()) continue;
      TZL_LOG(DIAG_DEBUG, nullptr, "running periodic host update (proxyBypass = %s)",
              m_params.proxyBypass ? "true" : "false");
      set->UpdateHosts(m_params.proxyBypass, false);
    }
    m_lastHostUpdate = now;
  }
  UpdateStatistics(now);
  // With no download active, the tick itself gives the waiting ones another try.
  if (m_activeDownloads.empty() && !m_pendingDownloads.empty()) ResumePending(now);
  WriteStatFile();
  ScheduleTick();
}

// Called when a server's initialisation has ended, well or badly. It reports an error, announces
// that all servers are ready once they are, and retries the waiting downloads.
void StandardDownloaderImpl::OnServerReady(detail::DlServerInfo* server, DownloadResult result) {
  const uint64_t now = MonotonicNow();
  std::vector<std::shared_ptr<DownloadListener>> listeners = Listeners();
  if (result != DOWNLOAD_OK) {
    for (auto& l : listeners) l->OnServerError(server->url, result);
  }
  if (!AllSetsReady()) {
    // Read before the count, so a generation that changes meanwhile is noticed and these numbers
    // are not announced. The exchange further down returns the earlier value, so only the first
    // caller for a generation gets through.
    const uint64_t generation = m_setsGeneration.load(std::memory_order_acquire);
    bool ready = true;
    DownloadServerCounts counts;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (auto& set : m_serverSets) {
        ready = ready && set->AllServersInitialised();
        const DownloadServerCounts c = set->CountServersAndHosts();
        counts.servers += c.servers;
        counts.hosts += c.hosts;
      }
    }
    // Announced once per generation of servers: nothing added since the count began.
    if (ready && m_setsGeneration.load(std::memory_order_acquire) == generation &&
        m_readyGeneration.exchange(generation, std::memory_order_acq_rel) != generation) {
      // The listeners are called outside the lock, which is taken again only for the host update.
      for (auto& l : listeners) l->OnServersReady(counts);
      if (m_params.proxyBypass) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& set : m_serverSets) set->UpdateHosts(true, true);
      }
    }
  }
  m_lastHostUpdate = now;
  // Done after a failure too: a download that waited for this server can then find another host or
  // receive its error.
  ResumePending(now);
}

void StandardDownloaderImpl::Cancel(uint64_t downloadId) {
  std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
  m_services.dispatcher->Post(MakeAction([weak, downloadId] {
    if (auto engine = weak.lock()) engine->CancelDownload(downloadId);
  }));
}

// Looks through the active list, then the pending one; an unknown or finished id is ignored. The
// loops return right after the match, because Fail can change the list they are walking.
void StandardDownloaderImpl::CancelDownload(uint64_t id) {
  for (auto& d : m_activeDownloads) {
    if (d->id != id) continue;
    hvz::intrusive_ptr<ActiveDownload> hold = d;
    hold->Fail(DOWNLOAD_CANCELED);
    return;
  }
  for (auto it = m_pendingDownloads.begin(); it != m_pendingDownloads.end(); ++it) {
    if ((*it)->id != id) continue;
    hvz::intrusive_ptr<ActiveDownload> hold = *it;
    // Removed by hand, as RetireDownload takes a download only off the active list.
    m_pendingDownloads.erase(it);
    hold->where = ActiveDownload::Where::kNone;
    // StartFetch moves a download to pending only when it has no fetches, so none can be left
    // here.
    TZL_CHECK(hold->m_fetch.empty());
    hold->Fail(DOWNLOAD_CANCELED);
    return;
  }
}

void StandardDownloaderImpl::CancelServerSetDownloads(const char* setName) {
  std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
  // The name is copied because the action runs later, when the caller's text may be gone.
  std::string name = setName ? setName : "default";
  m_services.dispatcher->Post(MakeAction([weak, name] {
    if (auto engine = weak.lock()) engine->CancelSetDownloads(name);
  }));
}

void StandardDownloaderImpl::CancelSetDownloads(const std::string& name) {
  std::shared_ptr<StandardDownloadServerSet> set = FindSet(name.c_str());
  if (!set) return;
  std::vector<hvz::intrusive_ptr<ActiveDownload>> active(m_activeDownloads.begin(), m_activeDownloads.end());
  for (auto& d : active) {
    // The walk uses a copy, so the state is checked again: canceling one download may already have
    // ended another.
    if (d->where == ActiveDownload::Where::kActive && d->serverSet() == set) d->Fail(DOWNLOAD_CANCELED);
  }
  for (auto it = m_pendingDownloads.begin(); it != m_pendingDownloads.end();) {
    hvz::intrusive_ptr<ActiveDownload> d = *it;
    if (d->serverSet() != set) {
      ++it;
      continue;
    }
    // The entry is erased before Fail, and d keeps the download alive after that.
    it = m_pendingDownloads.erase(it);
    d->where = ActiveDownload::Where::kNone;
    d->Fail(DOWNLOAD_CANCELED);
  }
}

// Returns whether the dispatcher accepted the request; the work itself follows in DoShutdown on
// its thread.
bool StandardDownloaderImpl::Shutdown(Action completion) {
  TZL_LOG(DIAG_DEBUG, nullptr, "shutdown request");
  std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
  return m_services.dispatcher->Post(MakeAction([weak, completion = std::move(completion)]() mutable {
    if (auto engine = weak.lock()) engine->DoShutdown(std::move(completion));
  }));
}

// Cancels the active downloads, then the pending ones, and shuts the fetchers down last, so the
// downloads can still cancel their fetches through them.
void StandardDownloaderImpl::DoShutdown(Action completion) {
  TZL_LOG(DIAG_NOISE, nullptr, "shutdown: canceling %d active downloads", m_activeDownloads.size());
  std::vector<hvz::intrusive_ptr<ActiveDownload>> active(m_activeDownloads.begin(), m_activeDownloads.end());
  for (auto& d : active) {
    if (d->where == ActiveDownload::Where::kActive) d->Fail(DOWNLOAD_CANCELED);
  }
  TZL_LOG(DIAG_NOISE, nullptr, "shutdown: canceling %d pending downloads", m_pendingDownloads.size());
  // Emptied in advance, so the loop works on a list of its own.
  DownloadList pending = std::move(m_pendingDownloads);
  m_pendingDownloads.clear();
  for (auto& d : pending) {
    d->where = ActiveDownload::Where::kNone;
    d->Fail(DOWNLOAD_CANCELED);
  }
  TZL_LOG(DIAG_NOISE, nullptr, "shutdown: fetcher shutdown");
  auto shutdown = std::make_shared<ShutdownFetchers>();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The fetchers leave the table under the lock, after which GetFetcher finds none. Step runs
    // without the lock, since a fetcher's shutdown may call back into the engine.
    for (auto& entry : m_fetchers) shutdown->fetchers.push_back(std::move(entry.second));
    m_fetchers.clear();
  }
  shutdown->completion = std::move(completion);
  shutdown->Step();
}

// Marks a path so that StartFetch adds both bits of 6 to its later fetches; fetches already
// running stay as they are. The table has its own mutex, separate from the one for sets and
// listeners.
void StandardDownloaderImpl::EnableTierTwoNoCache(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_countermeasureMutex);
  auto it = m_countermeasures.find(path);
  if (it == m_countermeasures.end()) {
    m_countermeasures.emplace(path, 6u);
    // The path text is a URL's path component (kept without its leading "/").
    URL url;
    url.AssignPath(path.c_str());
    TZL_LOG(DIAG_INFO, nullptr, "Enabled Tier two no cache method: %s", url);
  } else {
    // Adds the bits to those already recorded for the path, so repeating the call changes nothing.
    it->second |= 6u;
  }
}

}  // namespace tzl
