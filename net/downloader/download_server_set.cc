// Server sets: registration, initialisation through proxy lookup and name resolution, address
// updates, host records, penalties, the traffic count and the throughput limit. Host selection
// is in host_selection.cc.
#include "net/downloader/download_server_set.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "net/base/util.h"
#include "net/downloader/standard_downloader_impl.h"
#include "net/proxy/proxy_info_service.h"

namespace tzl {

namespace {

// Shared by all sets in the process, so a host id is unique across servers and sets. Only
// uniqueness matters, which is why relaxed increments are enough.
std::atomic<uint64_t> g_nextHostId{1};

// The set's estimator takes a sample at most this often.
constexpr uint64_t kSetSampleInterval = 500000000ull;

// The smallest fetch the throughput limit hands out.
constexpr uint64_t kMinThroughputChunk = 1000;

// No query and an empty one are the same.
const char* QueryOf(const URL& url) {
  const char* q = url.query();
  return q && *q ? q : nullptr;
}

// Comparing position - offset with size avoids forming offset + size, which could wrap. For offset
// 100 and size 50, position 149 gives false and 150 gives true. A range of unknown size has no
// end, and a position before offset gives false.
bool RangeEnds(uint64_t offset, uint64_t size, uint64_t position) {
  // True when position lies at or after the end of [offset, offset + size).
  return size != kDownloadSizeUnknown && position >= offset && position - offset >= size;
}

}  // namespace

namespace detail {

// The host part of the URL plays no role: a record belongs to one host already, so path, query and
// byte range decide.
bool DlResourceRecord::Matches(const DownloadRequest& request) const {
  const char* mine = url.path();
  const char* theirs = request.url.path();
  if (!mine || !theirs || std::strcmp(mine, theirs) != 0) return false;
  const char* q = QueryOf(url);
  const char* rq = QueryOf(request.url);
  if ((q == nullptr) != (rq == nullptr) || (q && std::strcmp(q, rq) != 0)) return false;
  if (offset == 0 && size == kDownloadSizeUnknown) return true;  // the whole resource
  // Two ranges overlap unless the one that starts first ends before the other begins. With a
  // record of [100, 150), a request at offset 120 matches, while a request of 50 bytes at offset
  // 50 ends exactly at 100 and does not.
  if (request.offset >= offset ? RangeEnds(offset, size, request.offset)
                               : RangeEnds(request.offset, request.size, offset)) {
    return false;
  }
  return true;
}

// This query also changes state: once resetWindow has passed since the last error, the error count
// is cleared and a penalty still running ends with it. A time before lastError is handled the same
// way, which also keeps the unsigned subtraction from wrapping.
bool DlPenalty::InPenalty(const PenaltyParams& params, uint64_t now) {
  if (count > 0 && (now < lastError || now - lastError >= params.resetWindow)) {
    count = 0;
    lastError = until = now;
    return false;
  }
  return now < until;
}

// The delay starts at base and doubles for each error already counted, up to max. With base 1 s
// and max 10 s, successive errors give 1, 2, 4, 8 and 10 s. The multiplier is applied after the
// cap, so a value above 1 can exceed max; zero or less gives no delay, but the error still counts.
void DlPenalty::Apply(double multiplier, const PenaltyParams& params, uint64_t now) {
  if (count > 0 && (now < lastError || now - lastError >= params.resetWindow)) count = 0;
  uint64_t delay = params.base;
  // Comparing with half of max before doubling keeps the multiplication from overflowing.
  for (uint32_t i = 0; i < count && delay < params.max; ++i) delay = delay > params.max / 2 ? params.max : delay * 2;
  if (delay > params.max) delay = params.max;
  count += 1;
  lastError = now;
  const double scaled = static_cast<double>(delay) * (multiplier > 0 ? multiplier : 0);
  // The end time saturates at the largest 64-bit value instead of wrapping to a time in the past,
  // which would cancel the penalty.
  const double room = static_cast<double>(~0ull - now);
  until = now + (scaled >= room ? ~0ull - now : static_cast<uint64_t>(scaled));
}

// A miss is stored for the whole resource, whatever range was asked for, so Matches accepts any
// later range of the same path and query.
void DlHost::AddNotFound(const DownloadRequest& request, uint64_t expiry) {
  DlResourceRecord r;
  r.url = URL(request.url, URL::kPath | URL::kQuery);
  r.offset = 0;
  r.size = kDownloadSizeUnknown;
  r.expiry = expiry;
  notFound.push_back(std::move(r));
}

// Unlike a miss, this keeps the requested range, so only requests that overlap it match.
void DlHost::AddServed(const DownloadRequest& request, uint64_t expiry) {
  DlResourceRecord r;
  r.url = URL(request.url, URL::kPath | URL::kQuery);
  r.offset = request.offset;
  r.size = request.size;
  r.expiry = expiry;
  served.push_back(std::move(r));
}

bool DlHost::RemoveExpired(uint64_t now) {
  auto prune = [now](std::vector<DlResourceRecord>& list) {
    const size_t before = list.size();
    // A record whose expiry equals now is already expired.
    std::erase_if(list, [now](const DlResourceRecord& r) { return r.expiry <= now; });
    return list.size() != before;
  };
  // Both lists are pruned before the results are combined; calling prune inside the || would skip
  // the second list whenever the first one changed.
  const bool a = prune(notFound);
  const bool b = prune(served);
  return a || b;
}

// The id tells apart hosts that share an address, such as the same address listed under two
// servers.
std::string DlHost::Text() const {
  char text[80];
  address.ToText(text, sizeof text);
  return std::string(text) + "<" + std::to_string(id) + ">";
}

DlServerInfo::DlServerInfo(const DownloadServerInfo& info, std::shared_ptr<Fetcher> f,
                           std::weak_ptr<StandardDownloadServerSet> s)
    : DownloadServerInfo(info), fetcher(std::move(f)), set(std::move(s)) {}

// The measurements of a host end with its server, so one summary record per host is written here
// when the diagnostic level admits it.
DlServerInfo::~DlServerInfo() {
  for (auto& h : hosts) {
    if (DiagIsAdmitted(DIAG_INFO)) {
      char address[64];
      h->address.ToText(address, sizeof address);
      DiagAnalyticRecord record(DIAG_INFO, "tzl_downloader", __FILE__, __LINE__, "|summary=performance%s%s%s%s");
      DiagAppendKeyValue(&record, "hostname", url.host() ? url.host() : "");
      DiagAppendKeyValue(&record, "hostip", address);
      {
        // The inner scope destroys the value writer before the next key is appended to the same
        // record.
        DiagKeyValue kv(&record, "avgthroughput");
        kv.AppendDouble(h->estimator.Average());
      }
      DiagAppendKeyValue(&record, "totalbytes", h->estimator.totalBytes);
      record.Flush();
    }
    h->notFound.clear();
    h->served.clear();
  }
}

}  // namespace detail

// One initialisation (proxy lookup, then name resolution) or address update of a server. Every
// slot the proxy service and the resolver write lives here, held by the Actions they post.
struct StandardDownloadServerSet::ServerInit {
  // A lookup that yields proxy addresses goes from kProxyLookup straight to kDone; otherwise
  // kResolve comes between. Address updates start at kResolve.
  enum State { kProxyLookup, kResolve, kDone };
  bool update = false;
  State state = kProxyLookup;
  // A strong reference, so the set outlives the callbacks still pending. The server itself refers
  // back to the set only weakly, which avoids an ownership cycle.
  std::shared_ptr<StandardDownloadServerSet> set;
  hvz::intrusive_ptr<detail::DlServerInfo> server;
  uint32_t* hostCount = nullptr;
  DownloadResult* resultSlot = nullptr;
  Action completion;
  DownloadResult result = DOWNLOAD_OK;
  ProxyInfo proxyInfo;
  FetchResult proxyResult = FETCH_OK;
  std::vector<ResolvedAddress> resolved;
  NetworkResult resolveResult = NET_OK;
};

// Penalty parameters must come from somewhere, either the engine or the caller. The result has to
// be owned by a shared_ptr because AddServer and UpdateHosts call shared_from_this.
std::shared_ptr<StandardDownloadServerSet> StandardDownloadServerSet::Create(
    const StandardDownloadServerSetParams& params) {
  if (!TZL_CHECK(params.impl != nullptr || params.penaltyParams != nullptr)) return nullptr;
  return std::shared_ptr<StandardDownloadServerSet>(new StandardDownloadServerSet(params));
}

StandardDownloadServerSet::StandardDownloadServerSet(const StandardDownloadServerSetParams& p)
    : m_name(p.name),
      m_engine(p.impl),
      m_dispatcher(p.dispatcher),
      m_proxyInfoService(p.proxyInfoService),
      m_resolver(p.resolver),
      m_minHosts(p.minHosts),
      m_raceThreshold(p.raceThreshold),
      m_maxFetchesPerHost(p.maxFetchesPerHost),
      m_meterMaxAge(p.meterMaxAge),
      m_noExploration(p.noExploration) {
  if (p.penaltyParams) m_penaltyParams = *p.penaltyParams;
  // With an engine, its services and settings replace those passed in p, penalty parameters
  // included; the name and the exploration switch still come from p.
  if (p.impl) {
    const DownloaderParams& e = p.impl->params();
    m_dispatcher = p.impl->dispatcher();
    m_proxyInfoService = p.impl->proxyInfoService();
    m_resolver = p.impl->resolver();
    m_minHosts = e.minHosts;
    m_raceThreshold = e.raceThreshold;
    m_maxFetchesPerHost = e.maxFetchesPerHost;
    m_meterMaxAge = e.meterMaxAge;
    m_penaltyParams = e.penaltyParams;
  }
  // The candidate ordering is seeded from the clock, in 100 ns ticks.
  const auto ticks = std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(100);
  m_rng.seed(static_cast<uint32_t>(ticks));
  m_estimator.Reset(MonotonicNow());
}

StandardDownloadServerSet::~StandardDownloadServerSet() = default;

// The return value tells whether the server was accepted; the outcome of its initialisation
// arrives through result and completion. Both output pointers may be null, but otherwise must stay
// valid until completion runs, which can happen inside this call or later on a callback.
DownloadResult StandardDownloadServerSet::AddServer(const DownloadServerInfo& info, uint32_t* hostCount,
                                                    DownloadResult* result, Action completion) {
  std::shared_ptr<Fetcher> fetcher;
  std::shared_ptr<StandardDownloaderImpl> engine = m_engine.lock();
  if (engine) {
    // A URL without a scheme is fetched as http. If the engine is already gone, the server is
    // registered with a null fetcher.
    fetcher = engine->GetFetcher(info.url.scheme() ? info.url.scheme() : "http");
    if (!fetcher) {
      if (result) *result = DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED;
      completion.Invoke();
      return DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED;
    }
  }
  std::shared_ptr<ServerInit> init;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (result) *result = DOWNLOAD_OK;
    if (hostCount) *hostCount = 0;
    for (auto& s : m_servers) {
      if (!(s->url == info.url)) continue;
      // The same prefix: only the description changes (the URL is equal already).
      s->priority = info.priority;
      s->fallback = info.fallback;
      s->maxHosts = info.maxHosts;
      // The first registration may still be resolving, so this count can be 0 although the
      // caller's completion is about to run.
      if (hostCount) *hostCount = s->HostCount();
      known = true;
      break;
    }
    if (!known) {
      init = std::make_shared<ServerInit>();
      init->set = std::static_pointer_cast<StandardDownloadServerSet>(shared_from_this());
      init->server = new detail::DlServerInfo(info, std::move(fetcher), init->set);
      init->hostCount = hostCount;
      init->resultSlot = result;
      init->completion = std::move(completion);
      m_servers.push_back(init->server);
      // Raised under the same lock that publishes the server, and lowered once its initialisation
      // ends, by FinishInit or by the failure path below.
      ++m_pendingInits;
      if (engine) engine->ServerAdded();
    }
  }
  // The completion runs after m_mutex is released, because the mutex is not recursive and the
  // completion may call back into the set.
  if (known) {
    completion.Invoke();
    return DOWNLOAD_OK;
  }
  std::shared_ptr<Dispatcher> dispatcher = m_dispatcher.lock();
  if (dispatcher && dispatcher->Post(MakeAction([init] { init->set->RunInit(init); }))) return DOWNLOAD_OK;
  // The network takes no more work: the server is done, without hosts.
  TZL_LOG(DIAG_ERROR, nullptr, "server initialisation not started: the network has shut down");
  init->result = DOWNLOAD_ERR_FAILURE;
  init->state = ServerInit::kDone;
  {
    // No callback will follow on this path, so completeness, the pending count and the result are
    // settled here. The host count keeps the 0 written above.
    std::lock_guard<std::mutex> lock(m_mutex);
    init->server->complete = true;
    --m_pendingInits;
  }
  if (init->resultSlot) *init->resultSlot = init->result;
  init->completion.Invoke();
  return DOWNLOAD_OK;
}

// Advances one initialisation through its states. Each asynchronous step returns after starting
// its operation, and the callback stores the outcome and carries on, by calling this method again
// after a proxy lookup or FinishInit after name resolution.
void StandardDownloadServerSet::RunInit(const std::shared_ptr<ServerInit>& init) {
  if (init->state == ServerInit::kProxyLookup) {
    if (std::shared_ptr<ProxyInfoService> proxies = m_proxyInfoService.lock()) {
      proxies->GetProxyInfo(init->server->url, &init->proxyInfo, &init->proxyResult, MakeAction([init] {
                              StandardDownloadServerSet* set = init->set.get();
                              // A failed lookup and one without proxies are treated alike: the
                              // server is contacted directly, so neither sets an error in
                              // init->result.
                              if (init->proxyResult != FETCH_OK || init->proxyInfo.proxyAddresses.empty()) {
                                init->state = ServerInit::kResolve;
                              } else {
                                {
                                  std::lock_guard<std::mutex> lock(set->m_mutex);
                                  TZL_CHECK(!init->server->complete);
                                  init->server->proxy = true;
                                }
                                // AddAddresses locks m_mutex itself, so the block that sets the
                                // proxy flag has to close first.
                                set->AddAddresses(init->server.get(), init->proxyInfo.proxyAddresses, true);
                                init->state = ServerInit::kDone;
                              }
                              set->RunInit(init);
                            }));
      return;
    }
    // Without a proxy service the initialisation goes on with name resolution in the same call.
    init->state = ServerInit::kResolve;
  }
  if (init->state == ServerInit::kResolve) {
    Resolve(init);
    return;
  }
  FinishInit(init);
}

// Looks up the host name of the URL prefix. A missing resolver or host name finishes the
// initialisation at once with an error; otherwise the resolver's callback finishes it.
void StandardDownloadServerSet::Resolve(const std::shared_ptr<ServerInit>& init) {
  const DownloadResult missing = DOWNLOAD_ERR_INVALID_ARGUMENT;
  std::shared_ptr<NetworkResolver> resolver = m_resolver.lock();
  const URL& url = init->server->url;
  if (!resolver) {
    TZL_LOG(DIAG_ERROR, nullptr, "missing network address resolver");
    init->result = missing;
  } else if (!url.host() || !*url.host()) {
    TZL_LOG(DIAG_ERROR, nullptr, "missing host name in server URL prefix");
    init->result = missing;
  } else {
    ResolveRequest request;
    request.family = NET_ADDR_NONE;
    request.hostName = url.host();
    // Port 0 means the URL names none, so the scheme decides: https gives "443" and everything
    // else "80". An explicit 8443 is passed on as "8443".
    if (url.port() != 0) {
      request.service = std::to_string(url.port());
    } else {
      request.service = url.scheme() && std::strcmp(url.scheme(), "https") == 0 ? "443" : "80";
    }
    init->resolved.clear();
    resolver->Resolve(request, &init->resolved, &init->resolveResult, MakeAction([init] {
                        StandardDownloadServerSet* set = init->set.get();
                        if (init->resolveResult != NET_OK) {
                          TZL_LOG(DIAG_ERROR, nullptr, "name resolution failed for server URL prefix '%s': %s",
                                  init->server->url, init->resolveResult);
                          init->result = DOWNLOAD_ERR_NAME_RESOLUTION_FAILED;
                        } else {
                          std::vector<NetworkAddress> addresses;
                          addresses.reserve(init->resolved.size());
                          for (const ResolvedAddress& a : init->resolved) addresses.push_back(a.address);
                          // An answer with no addresses is not an error: the result stays
                          // DOWNLOAD_OK and a new server ends up with no hosts.
                          set->AddAddresses(init->server.get(), addresses, false);
                        }
                        init->state = ServerInit::kDone;
                        set->FinishInit(init);
                      }));
    return;
  }
  init->state = ServerInit::kDone;
  FinishInit(init);
}

// Common end of initialisations and updates. The server is marked complete and the caller's slots
// are filled before the completion runs, so the completion can read them. An update has no caller
// waiting and only informs the engine.
void StandardDownloadServerSet::FinishInit(const std::shared_ptr<ServerInit>& init) {
  if (!init->update) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      init->server->complete = true;
    }
    if (init->hostCount) *init->hostCount = init->server->HostCount();
    if (init->resultSlot) *init->resultSlot = init->result;
    init->completion.Invoke();
    // Lowered only after the completion has returned, so while that runs this initialisation still
    // counts as pending.
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_pendingInits;
  }
  if (std::shared_ptr<StandardDownloaderImpl> engine = m_engine.lock()) {
    engine->OnServerReady(init->server.get(), init->result);
  }
}

// Starts a fresh name resolution for the chosen servers. Without bypass these are the servers that
// use no proxy; with bypass they are all servers, or just the proxied ones if proxyOnly is set.
// For a proxied server this adds direct addresses beside its proxy hosts.
void StandardDownloadServerSet::UpdateHosts(bool bypass, bool proxyOnly) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::shared_ptr<Dispatcher> dispatcher = m_dispatcher.lock();
  if (!dispatcher) return;
  for (auto& s : m_servers) {
    const bool qualifies = bypass ? (s->proxy || !proxyOnly) : !s->proxy;
    if (!qualifies) continue;
    auto update = std::make_shared<ServerInit>();
    update->update = true;
    update->state = ServerInit::kResolve;
    update->set = std::static_pointer_cast<StandardDownloadServerSet>(shared_from_this());
    update->server = s;
    // The work is posted because m_mutex is held here and AddAddresses locks it again.
    dispatcher->Post(MakeAction([update] { update->set->RunInit(update); }));
  }
}

// Merges one answer into the server's host list. Hosts are appended or switched on and off but not
// removed, so their ids and measurements survive an address that disappears and comes back.
void StandardDownloadServerSet::AddAddresses(detail::DlServerInfo* server, const std::vector<NetworkAddress>& addresses,
                                             bool proxy) {
  int32_t maxHosts;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Read under the lock because AddServer can change the limit of a server that is already
    // known.
    maxHosts = server->maxHosts;
  }
  // An answer without addresses tells nothing about the ones known.
  if (addresses.empty()) return;
  auto& hosts = server->hosts;
  // Runs parallel to hosts and marks the entries this answer named, so both vectors must grow
  // together.
  std::vector<bool> current(hosts.size(), false);
  for (const NetworkAddress& a : addresses) {
    // Address and proxy flag together identify a host, so one address can exist once as a proxy
    // and once as a direct host. An address repeated in the answer finds the entry added for its
    // first occurrence.
    size_t i = 0;
    while (i < hosts.size() && !(hosts[i]->proxy == proxy && hosts[i]->address == a)) ++i;
    if (i < hosts.size()) {
      current[i] = true;
      continue;
    }
    auto host = std::make_unique<detail::DlHost>();
    host->server = server;
    host->address = a;
    host->proxy = proxy;
    host->id = g_nextHostId.fetch_add(1, std::memory_order_relaxed);
    host->estimator.Reset(MonotonicNow());
    TZL_LOG(DIAG_INFO, nullptr, "adding %snetwork address %s for server %s", proxy ? "proxy " : "", a, server->url);
    hosts.push_back(std::move(host));
    current.push_back(true);
  }
  // Only the newest maxHosts of the addresses this answer named are used: an address the
  // resolver no longer returns is not used again (its record stays, with its measurements).
  int32_t enabled = 0;
  // New hosts are appended, so walking backwards meets the newest first. With hosts A, B, C, an
  // answer of B, C, D and maxHosts 2, D and C are enabled while B and A are not. A negative
  // maxHosts means no limit.
  for (size_t i = hosts.size(); i-- > 0;) {
    detail::DlHost& h = *hosts[i];
    // Hosts of the other kind keep their state: a direct answer says nothing about proxies, and
    // the reverse.
    if (h.proxy != proxy) continue;
    h.enabled = current[i] && (maxHosts < 0 || enabled < maxHosts);
    if (h.enabled) ++enabled;
  }
  // Counts disabled hosts too. The release store comes last, so a reader that loads the count with
  // acquire order also sees the entries written before it.
  server->m_hostCount.store(static_cast<uint32_t>(hosts.size()), std::memory_order_release);
}

// Complete means finished, not successful: a server whose resolution failed counts as initialised,
// and an empty set gives true.
bool StandardDownloadServerSet::AllServersInitialised() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& s : m_servers) {
    if (!s->complete) return false;
  }
  return true;
}

uint32_t StandardDownloadServerSet::CountFallbackServers() {
  std::lock_guard<std::mutex> lock(m_mutex);
  uint32_t n = 0;
  for (auto& s : m_servers) n += s->fallback ? 1 : 0;
  return n;
}

DownloadServerCounts StandardDownloadServerSet::CountServersAndHosts() {
  std::lock_guard<std::mutex> lock(m_mutex);
  DownloadServerCounts c;
  c.servers = static_cast<uint32_t>(m_servers.size());
  for (auto& s : m_servers) c.hosts += s->HostCount();
  return c;
}

// The copied pointers hold references, so a caller can walk the servers without the lock.
std::vector<hvz::intrusive_ptr<detail::DlServerInfo>> StandardDownloadServerSet::CopyServers() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_servers;
}

// Copies the changeable fields under the lock, so callers need not read them from a server that
// AddServer or an initialisation may be modifying.
std::vector<StandardDownloadServerSet::ServerDescription> StandardDownloadServerSet::DescribeServers() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<ServerDescription> out;
  out.reserve(m_servers.size());
  for (auto& s : m_servers) out.push_back({s, s->url, s->priority, s->fallback, s->proxy, s->complete});
  return out;
}

uint32_t StandardDownloadServerSet::pendingInits() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pendingInits;
}

// Gathers bytes until more than the sample interval has passed, then feeds them to the estimator
// as one sample. With 1 MB reported at 1000, 1300 and 1600 ms, the first call starts the clock and
// the third yields 3 MB over 600 ms.
void StandardDownloadServerSet::AddBytes(uint64_t bytes, uint64_t now) {
  std::lock_guard<std::mutex> lock(m_throughputMutex);
  if (m_lastSample == 0) m_lastSample = now;
  m_pendingBytes += bytes;
  // The first comparison keeps the unsigned subtraction from wrapping when a caller brings a time
  // older than the last sample.
  if (now > m_lastSample && now - m_lastSample > kSetSampleInterval) {
    m_estimator.Update(m_pendingBytes, now - m_lastSample, now);
    m_lastSample = now;
    m_pendingBytes = 0;
  }
}

ThroughputEstimator StandardDownloadServerSet::EstimatorSnapshot() {
  std::lock_guard<std::mutex> lock(m_throughputMutex);
  return m_estimator;
}

// Zero or a negative value sets a limit of 0, which is not the same as no limit;
// ClearThroughputLimit removes it.
bool StandardDownloadServerSet::SetThroughputLimit(double bytesPerSecond) {
  std::lock_guard<std::mutex> lock(m_throughputMutex);
  m_limit = bytesPerSecond > 0 ? bytesPerSecond : 0;
  m_hasLimit = true;
  return true;
}

// Returns 0 both for a limit of 0 and when no limit is set.
double StandardDownloadServerSet::GetThroughputLimit() {
  std::lock_guard<std::mutex> lock(m_throughputMutex);
  return m_limit;
}

void StandardDownloadServerSet::ClearThroughputLimit() {
  std::lock_guard<std::mutex> lock(m_throughputMutex);
  m_hasLimit = false;
  m_limit = 0;
}

// Returns how many bytes each host may fetch next: kDownloadSizeUnknown means unlimited and 0
// means wait. At 1,000,000 bytes/s with a 100 ms interval and 4 hosts, an empty window gives
// 25,000 each; after 60,000 bytes are charged it gives 10,000, and after 100,000 it gives 0.
uint64_t StandardDownloadServerSet::ThroughputChunkLimit(uint32_t numHosts, uint64_t updateInterval, uint64_t now) {
  std::lock_guard<std::mutex> lock(m_throughputMutex);
  if (!m_hasLimit) return kDownloadSizeUnknown;
  if (numHosts == 0 || updateInterval == 0) return 0;
  // The rate that counts is what has been handed to fetches in the current update interval:
  // the smoothed estimator lags by seconds, and fetches started on it overshoot the limit
  // many times over on a fast network. Intervals stay on one grid, so the long-run rate is
  // the limit.
  if (m_windowStart == 0 || now < m_windowStart) {
    m_windowStart = now;
    m_windowBytes = 0;
  } else if (now - m_windowStart >= updateInterval) {
    // Moves the start by whole intervals only: with a start of 1000, an interval of 100 and now at
    // 1350, it becomes 1300. Allowance left over from earlier intervals is not carried along.
    m_windowStart += (now - m_windowStart) / updateInterval * updateInterval;
    m_windowBytes = 0;
  }
  const double seconds = static_cast<double>(updateInterval) / 1e9;
  const double current = static_cast<double>(m_windowBytes) / seconds;
  // An empty window passes even when the limit is 0, so a minimum chunk is still handed out in
  // each interval instead of downloads stopping for good.
  if (m_windowBytes > 0 && current >= m_limit) return 0;
  const double perHost = (m_limit - current) / numHosts;
  const double chunk = perHost * seconds;
  // The lower bound avoids tiny fetches, at the price that a window can go somewhat over a very
  // low limit.
  return chunk < static_cast<double>(kMinThroughputChunk) ? kMinThroughputChunk : static_cast<uint64_t>(chunk);
}

// ThroughputChunkLimit only reads the window, so bytes handed to a fetch must be charged here or
// the next call offers the same allowance again.
void StandardDownloadServerSet::ChargeThroughput(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_throughputMutex);
  if (m_hasLimit) m_windowBytes += bytes;
}

}  // namespace tzl
