// The fetcher's facade and engine: requests enter through name resolution or straight onto
// their host's pending list; the scheduler keeps connections open, dropped and assigned; the
// periodic update ends connects and transfers that take too long.
#include "net/fetcher/http_fetcher.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "net/base/util.h"
#include "net/fetcher/http_fetcher_impl.h"

namespace tzl {

namespace {

// Fetch IDs are shared by every fetcher of the process; the first fetch gets 1.
std::atomic<uint64_t> g_nextFetchId{1};

// The service to resolve a URL's host with: its port, or the scheme's when it names none.
std::string ServiceFor(const URL& url) {
  // Port 0 means that the URL names none. A URL with port 8080 gives "8080" whatever its scheme.
  if (url.port() != 0) return std::to_string(url.port());
  // A missing scheme counts as plain HTTP and gives "80".
  return url.scheme() && std::strcmp(url.scheme(), "https") == 0 ? "443" : "80";
}

}  // namespace

// The environment replaces the statistics file only when the variable is set; otherwise the member
// keeps its default. Code that fills in the parameters afterwards still has the last word.
HTTPFetcherParams::HTTPFetcherParams() {
  if (const char* file = std::getenv("DL2_HTTP_STAT_FILE")) statFile = file;
}

// ---------------------------------------------------------------------------------------------
// Facade

int HTTPFetcher::Create(const HTTPFetcherParams& params, std::shared_ptr<Fetcher>* out) {
  std::shared_ptr<HTTPFetcher> facade(new HTTPFetcher());
  auto engine = std::make_shared<HTTPFetcherImpl>(params);
  // Being weak, this link does not keep the facade alive. Notify reads its expiry as the sign that
  // the user has let go of the fetcher, and then posts no more scheduler passes.
  engine->facade = facade;
  facade->m_impl = engine;
  // Init takes a weak reference to the engine itself, which works only once a shared pointer owns
  // it. It therefore cannot move into the engine's constructor.
  engine->Init();
  *out = std::move(facade);
  return 0;
}

HTTPFetcher::~HTTPFetcher() = default;

// Does no network work itself: it builds the request, tells the sink its ID and posts the rest to
// the dispatcher. Hosts, queues and connections are then touched by the posted work and not by the
// caller.
uint64_t HTTPFetcher::Fetch(const FetchRequest& request, FetchSink* sink, FetchResult* result, Action completion) {
  // Relaxed order is enough, since the counter only has to give distinct numbers and publishes no
  // other data.
  const uint64_t id = g_nextFetchId.fetch_add(1, std::memory_order_relaxed);
  HTTPFetcherImpl* e = m_impl.get();
  auto r = std::make_shared<HTTPFetcherRequest>(e->requests.get(), id, m_impl, e->network, request, sink, result,
                                                std::move(completion));
  // This comes before the post, so the sink knows its ID before the engine can make any call for
  // this fetch.
  if (sink) sink->Init(id, &request);
  if (!TZL_CHECK(e->network != nullptr)) return id;
  std::weak_ptr<HTTPFetcherImpl> weak = m_impl;
  // The action holds the request strongly and the engine weakly. A queued fetch stays alive until
  // its turn but does not prolong the engine's life.
  e->network->GetDispatcher()->Post(MakeAction(ActionFreeListAllocator<4>(e->m_fetchFreeList.get()), [weak, r] {
    if (auto engine = weak.lock()) engine->EnqueueRequest(r);
  }));
  return id;
}

void HTTPFetcher::Cancel(uint64_t fetchId) { Abort(fetchId, FETCH_CANCELED); }

// Only posts the abort, so the fetch may still complete before it runs. An ID that is unknown or
// already finished is then not found and nothing happens.
void HTTPFetcher::Abort(uint64_t fetchId, FetchResult result) {
  // Without a network Fetch queues nothing, so there is nothing to abort.
  if (!m_impl->network) return;
  std::weak_ptr<HTTPFetcherImpl> weak = m_impl;
  m_impl->network->GetDispatcher()->Post(MakeAction([weak, fetchId, result] {
    if (auto engine = weak.lock()) engine->CancelById(fetchId, result);
  }));
}

void HTTPFetcher::Shutdown(Action completion) {
  TZL_LOG(DIAG_INFO, nullptr, "HTTP: shutdown requested");
  if (!m_impl->network) return;
  std::weak_ptr<HTTPFetcherImpl> weak = m_impl;
  // The completion is invoked after the shutdown work, and also when the engine is already gone by
  // then, so a caller waiting for it is not left hanging.
  m_impl->network->GetDispatcher()->Post(MakeAction([weak, completion = std::move(completion)]() mutable {
    if (auto engine = weak.lock()) engine->DoShutdown();
    completion.Invoke();
  }));
}

void HTTPFetcher::Shutdown() { Shutdown(Action()); }

// The pointer leads into the engine and must not be kept beyond its life.
const HTTPFetcherParams* HTTPFetcher::GetParams() { return &m_impl->params; }

size_t HTTPFetcher::LiveRequestCount() const { return m_impl->requests->live(); }

// ---------------------------------------------------------------------------------------------
// Engine

HTTPFetcherImpl::HTTPFetcherImpl(const HTTPFetcherParams& p)
    : params(p),
      m_fetchFreeList(new ActionFreeList<4>()),
      m_schedulerFreeList(new ActionFreeList<2>()),
      m_headerRecvFreeList(new ActionFreeList<4>()),
      m_bodyRecvFreeList(new ActionFreeList<4>()),
      m_sendFreeList(new ActionFreeList<4>()),
      requests(new HTTPFetcherRequestContainer()),
      network(p.network) {}

namespace {

// What an engine released without a shutdown leaves: requests and connections that refer to
// each other while a request is linked. The links are cut where this is destroyed: on the
// network thread, or here when the network no longer takes work.
struct EngineLeftovers {
  std::deque<HTTPFetcherHostPtr> hosts;
  ~EngineLeftovers() {
    for (auto& host : hosts) {
      for (auto& c : host->connections) {
        // Both directions of the cycle are cut: each request drops its connection, then the list
        // drops its requests. Clearing comes after the inner loop because that loop is still
        // walking the list.
        for (auto* list : {&c->m_sendList, &c->m_recvList}) {
          for (auto& r : *list) r->SetConnection(nullptr);
          list->clear();
        }
      }
    }
  }
};

}  // namespace

HTTPFetcherImpl::~HTTPFetcherImpl() {
  // After a shutdown the host list is empty and no cycle is left to break.
  if (hosts.empty() || !network) return;
  auto leftovers = std::make_shared<EngineLeftovers>();
  // The swap moves the hosts out of the dying engine, so they can outlive it until the posted
  // action lets go of them.
  leftovers->hosts.swap(hosts);
  network->GetDispatcher()->Post(MakeAction([leftovers]() mutable { leftovers.reset(); }));
}

// Passes on any thread until the first scheduler pass has recorded its own. From then on, engine
// work on another thread fails the check and the callers return without touching anything.
bool HTTPFetcherImpl::CheckThread() {
  return TZL_CHECK(m_dispatcherThreadId == std::thread::id() || m_dispatcherThreadId == std::this_thread::get_id());
}

void HTTPFetcherImpl::Init() {
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: initializing periodic update");
  if (!network) return;
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  network->GetDispatcher()->Post(MakeAction([weak] {
    if (auto e = weak.lock()) {
      e->PeriodicUpdate();
      e->ScheduleUpdate();
    }
  }));
}

// The timer fires once, and each update arms the next. The delay counts from the end of the
// update, so a slow one postpones its successor instead of letting them pile up. A shutdown does
// not stop the chain; it ends when the weak reference finds no engine.
void HTTPFetcherImpl::ScheduleUpdate() {
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  network->GetTimerService()->Schedule(MonotonicNow() + params.updateInterval, MakeAction([weak] {
                                         if (auto e = weak.lock()) {
                                           e->PeriodicUpdate();
                                           e->ScheduleUpdate();
                                         }
                                       }));
}

// Finds the host by address, name and tunnel port, or adds one. The returned pointer is not
// owning: the list owns the host, and later additions do not move it, because the list holds
// pointers.
HTTPFetcherHost* HTTPFetcherImpl::GetOrCreateHost(const NetworkAddress& address, const URL& url, bool isProxy) {
  const uint16_t tunnel = TunnelPort(url, isProxy);
  for (auto& h : hosts) {
    if (h->Matches(address, url.host(), tunnel)) return h.get();
  }
  hosts.push_back(HTTPFetcherHostPtr(new HTTPFetcherHost(address, URL(url, URL::kHost), isProxy, tunnel)));
  return hosts.back().get();
}

void HTTPFetcherImpl::EnqueueRequest(const HTTPFetcherRequestPtr& request) {
  if (!CheckThread()) return;
  const FetchRequest& req = request->m_request;
  const FetchResource& res = req.resource;
  // What no server can answer is refused here, before anything is sent.
  const bool badType = req.type != FETCH_REQ_GET && req.type != FETCH_REQ_SIZE;
  // A size of 0 asks for nothing, and an end beyond the number range wraps to less than the
  // offset: in 64 bits, offset 2^64 - 10 plus size 20 gives 10. The unknown size stands for an
  // open range and is left out of the sum.
  const bool badRange = req.type == FETCH_REQ_GET &&
                        (res.size == 0 || (res.size != kFetchSizeUnknown && res.offset + res.size < res.offset));
  if (badType || badRange) {
    TZL_LOG(DIAG_ERROR, nullptr, "HTTP: fetch ID %d: invalid request (%s, offset %d, size %s)", request->fetchId(),
            FetchRequestTypeName(req.type), res.offset, res.size);
    request->Fail(FETCH_ERR_INVALID_ARGUMENT);
    return;
  }
  if (res.address.family == NET_ADDR_NONE) {
    m_nameResolution.push_back(request);
    // Names are resolved one at a time. Only a request that found the queue empty starts its own
    // resolution; a later one is started when those ahead of it leave.
    if (m_nameResolution.size() == 1) IssueNextResolution();
    return;
  }
  HTTPFetcherHost* host = GetOrCreateHost(res.address, res.url, (req.flags & FETCH_FLAG_PROXY) != 0);
  host->pending.push_back(request);
  Notify();
}

// Issues the resolution of the queue's front; a front that fails at once leaves the queue and
// the next one is tried.
void HTTPFetcherImpl::IssueNextResolution() {
  while (!m_nameResolution.empty()) {
    HTTPFetcherRequestPtr r = m_nameResolution.front();
    if (StartResolution(r)) return;
    m_nameResolution.pop_front();
  }
}

// Returns true when an answer will arrive through NameResolved. False means that the request has
// already been failed, and the caller only has to remove it from the queue.
bool HTTPFetcherImpl::StartResolution(const HTTPFetcherRequestPtr& request) {
  TZL_CHECK(!request->m_canceled);
  const URL& url = request->m_request.resource.url;
  if (!url.host() || !*url.host()) {
    TZL_LOG(DIAG_ERROR, nullptr, "HTTP: fetch ID %d: no host name in '%s'", request->fetchId(), url);
    request->Fail(FETCH_ERR_INVALID_ARGUMENT);
    return false;
  }
  ResolveRequest rr;
  rr.family = NET_ADDR_NONE;
  rr.hostName = url.host();
  rr.service = ServiceFor(url);
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: fetch ID %d: issuing name resolution request for host '%s', service '%s'",
          request->fetchId(), rr.hostName, rr.service);
  // The resolver gets plain pointers to these slots. The action holds them too, so they exist
  // until the answer is handled, even if the request is canceled and released meanwhile.
  auto slots = std::make_shared<HTTPFetcherResolveSlots>();
  // The request remembers which slots are its current ones, and NameResolved ignores an answer
  // that comes with others.
  request->m_resolve = slots;
  std::weak_ptr<HTTPFetcherImpl> weakEngine = weak_from_this();
  std::weak_ptr<HTTPFetcherRequest> weakRequest = request;
  network->GetResolver()->Resolve(rr, &slots->list, &slots->result, MakeAction([weakEngine, weakRequest, slots] {
                                    if (auto e = weakEngine.lock()) e->NameResolved(weakRequest, slots);
                                  }));
  return true;
}

void HTTPFetcherImpl::NameResolved(const std::weak_ptr<HTTPFetcherRequest>& weak,
                                   const std::shared_ptr<HTTPFetcherResolveSlots>& slots) {
  if (!CheckThread()) return;
  HTTPFetcherRequestPtr r = weak.lock();
  // A late answer for a front that was canceled and removed meanwhile changes nothing.
  if (!r || m_nameResolution.empty() || m_nameResolution.front() != r || r->m_resolve != slots) return;
  r->m_resolve.reset();
  FetchResult outcome = FETCH_OK;
  const URL& url = r->m_request.resource.url;
  if (r->m_canceled) {
    outcome = FETCH_CANCELED;
    r->Fail(outcome);
  } else if (slots->result != NET_OK) {
    TZL_LOG(DIAG_ERROR, nullptr, "HTTP: name resolution failed for '%s': %s", url, slots->result);
    outcome = FETCH_ERR_NAME;
    r->Fail(outcome);
  } else if (slots->list.empty()) {
    TZL_LOG(DIAG_ERROR, nullptr, "HTTP: name resolution found no address for '%s'", url);
    outcome = FETCH_ERR_NAME;
    r->Fail(outcome);
  } else {
    // The first address is the one used; the rest of the list is not kept.
    NetworkAddress address = slots->list.front().address;
    // A port given by the resolver wins. Only port 0 is filled in from the URL, for example 443
    // for https without an explicit port.
    if (address.port == 0) address.port = static_cast<uint16_t>(std::atoi(ServiceFor(url).c_str()));
    r->m_request.resource.address = address;
    TZL_LOG(DIAG_NOISE, nullptr, "HTTP: fetch ID %d: name resolution complete, using address %s", r->fetchId(),
            address);
  }
  // Reached after failures too, because the request still stands at the front of the queue and
  // would block the names behind it.
  NameResolutionDone(r, outcome);
}

void HTTPFetcherImpl::NameResolutionDone(const HTTPFetcherRequestPtr& request, FetchResult result) {
  auto it = std::find(m_nameResolution.begin(), m_nameResolution.end(), request);
  // Taken before the erase, which invalidates the iterator. With an empty queue begin and end are
  // equal and this is true, which does no harm: issuing the next resolution then finds nothing to
  // do.
  const bool wasFront = it == m_nameResolution.begin();
  if (it != m_nameResolution.end()) m_nameResolution.erase(it);
  if (result == FETCH_OK) {
    const FetchRequest& req = request->m_request;
    HTTPFetcherHost* host =
        GetOrCreateHost(req.resource.address, req.resource.url, (req.flags & FETCH_FLAG_PROXY) != 0);
    host->pending.push_back(request);
    Notify();
  }
  // Only the front has a resolution under way. Starting the next one after removing any other
  // entry would run two at once.
  if (wasFront) IssueNextResolution();
}

// Merges wake-ups: ten requests enqueued before the scheduler runs post a single pass. Callers may
// therefore notify after each change without counting.
void HTTPFetcherImpl::Notify() {
  if (m_run) {
    TZL_LOG(DIAG_NOISE, nullptr, "HTTP: notification: scheduler already posted");
    return;
  }
  if (facade.expired()) {
    TZL_LOG(DIAG_WARNING, nullptr, "HTTP fetcher notification dropped, shutting down");
    return;
  }
  m_run = true;
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: notification: posting scheduler");
  std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
  network->GetDispatcher()->Post(MakeAction(ActionFreeListAllocator<2>(m_schedulerFreeList.get()), [weak] {
    if (auto e = weak.lock()) e->Scheduler();
  }));
}

void HTTPFetcherImpl::Scheduler() {
  TZL_CHECK(m_run);
  // Cleared before the work, so a notification raised during this pass posts another one instead
  // of being lost.
  m_run = false;
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: scheduler");
  if (m_dispatcherThreadId == std::thread::id()) m_dispatcherThreadId = std::this_thread::get_id();
  if (!CheckThread()) return;
  // Connections are sorted out before requests are assigned, so a connection idle for too long is
  // dropped before a request could be put on it.
  ManageConnections();
  AssignRequests();
  ++iteration;
  WriteStatFile();
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: scheduler done");
}

void HTTPFetcherImpl::ManageConnections() {
  const uint64_t now = MonotonicNow();
  uint32_t timeoutDrops = 0, closingDrops = 0, schedulingDrops = 0, hostsNeeding = 0, available = 0;
  TZL_LOG(DIAG_NOISE, nullptr, "HTTP: scheduler: cleaning connections");
  for (auto& host : hosts) {
    // The index moves on only when the connection stays. A drop takes the entry out of the list,
    // and the next one moves into its place.
    for (size_t i = 0; i < host->connections.size();) {
      HTTPFetcherConnectionPtr c = host->connections[i];
      // A connection with requests or an open connect is kept even when it is marked as closing;
      // it goes in a later pass, once its requests are done.
      if (c->RequestCount() > 0 || c->m_connecting) {
        ++i;
      } else if (c->closing) {
        TZL_LOG(DIAG_NOISE, nullptr, "HTTP: dropping connection ID %d (closing)", c->id);
        host->DropConnection(c.get());
        ++closingDrops;
      } else if (now - c->lastUse > params.connectionIdleTimeout) {
        TZL_LOG(DIAG_NOISE, nullptr, "HTTP: dropping connection ID %d (reuse timeout, idle for %s)", c->id,
                DiagDuration{now - c->lastUse});
        host->DropConnection(c.get());
        ++timeoutDrops;
      } else {
        ++i;
      }
    }
  }
  for (auto& host : hosts) {
    // Counts the hosts that are stuck: they have pending requests, no usable connection and no
    // connect under way. The next loop gives up at most this many idle connections.
    if (!host->pending.empty() && !host->HasConnectionInProgress() && !host->UsableConnection(params)) ++hostsNeeding;
  }
  for (auto& host : hosts) {
    // Only hosts without pending requests give up connections. With two stuck hosts and five idle
    // connections, two are dropped and three stay.
    if (!host->pending.empty()) continue;
    for (size_t i = 0; i < host->connections.size() && schedulingDrops < hostsNeeding;) {
      HTTPFetcherConnectionPtr c = host->connections[i];
      if (c->RequestCount() == 0 && !c->m_connecting) {
        TZL_LOG(DIAG_NOISE, nullptr, "HTTP: dropping idle connection ID %d (free connections needed for scheduling)",
                c->id);
        host->DropConnection(c.get());
        ++schedulingDrops;
      } else {
        ++i;
      }
    }
    available += static_cast<uint32_t>(host->connections.size());
  }
  TZL_LOG(DIAG_NOISE, nullptr,
          "HTTP: scheduler: %d connections dropped (%d timeout, %d closing, %d scheduling), %d connections available",
          timeoutDrops + closingDrops + schedulingDrops, timeoutDrops, closingDrops, schedulingDrops, available);

  // Hosts are first chosen and then connected, so the state that the choice rests on does not
  // change during it. The list also keeps a host from being chosen twice in one pass.
  std::vector<HTTPFetcherHost*> chosen;
  auto isChosen = [&](HTTPFetcherHost* h) { return std::find(chosen.begin(), chosen.end(), h) != chosen.end(); };
  // Priority pass: a priority request gets a connection whatever the limits.
  for (auto& host : hosts) {
    if (host->HasConnectionInProgress() || host->UsableConnection(params)) continue;
    // Any pending request with priority counts, not just the front one. The connection is opened
    // for the host, and the order of its pending list stays as it is.
    auto it = std::find_if(host->pending.begin(), host->pending.end(),
                           [](const HTTPFetcherRequestPtr& r) { return r->m_request.priority > 0; });
    if (it == host->pending.end()) continue;
    TZL_LOG(DIAG_NOISE, nullptr, "HTTP: scheduler: new connection for host %s (priority)", host->address);
    chosen.push_back(host.get());
  }
  // Fill pass: the host with the most pending requests first, one new connection per host.
  while (chosen.size() + available < params.maxConnections) {
    HTTPFetcherHost* best = nullptr;
    size_t bestCount = 0;
    for (auto& host : hosts) {
      const size_t n = host->pending.size();
      // The comparison is strict, so the earlier host wins a tie: with 3, 5 and 5 pending requests
      // the second host is taken.
      if (n == 0 || n <= bestCount || isChosen(host.get())) continue;
      if (host->connections.size() >= host->ConnectionLimit(params)) continue;
      if (host->UsableConnection(params) || host->HasConnectionInProgress()) continue;
      best = host.get();
      bestCount = n;
    }
    if (!best) break;
    TZL_LOG(DIAG_NOISE, nullptr, "HTTP: scheduler: new connection for host %s", best->address);
    chosen.push_back(best);
  }
  for (HTTPFetcherHost* host : chosen) {
    // Counts the connects begun while the host had no connection at all. As soon as one is opened
    // beside an existing connection, the count starts again from 0.
    if (host->connections.empty()) {
      ++host->connectAttempts;
    } else {
      host->connectAttempts = 0;
    }
    HTTPFetcherConnectionPtr c(new HTTPFetcherConnection(host, weak_from_this(), network, NextConnectionId()));
    // The host owns the connection before the connect starts, so whatever the connect sets off
    // finds it in the list.
    host->connections.push_back(c);
    c->Connect();
  }
}

void HTTPFetcherImpl::AssignRequests() {
  // Works with an index and held pointers, so a host added while a request is being started does
  // not upset the loop.
  for (size_t h = 0; h < hosts.size(); ++h) {
    HTTPFetcherHostPtr host = hosts[h];
    if (host->pending.empty()) continue;
    TZL_LOG(DIAG_NOISE, nullptr, "scheduler: %d pending requests for host %s (%d connections)",
            static_cast<uint32_t>(host->pending.size()), host->address,
            static_cast<uint32_t>(host->connections.size()));
    while (!host->pending.empty()) {
      // Asked again for each request, because the assignment before it may have filled the
      // connection or made it unusable.
      HTTPFetcherConnection* c = host->UsableConnection(params);
      if (!c) break;
      // Keeps the connection alive to the end of this round, even if starting the request causes
      // it to be dropped.
      HTTPFetcherConnectionPtr hold(c);
      HTTPFetcherRequestPtr r = host->pending.front();
      host->pending.pop_front();
      r->SetConnection(c);
      TZL_LOG(DIAG_NOISE, nullptr, "HTTP: fetch ID %d: setting connection ID %d", r->fetchId(), c->id);
      c->m_sendList.push_back(r);
      // Only the first in the send list starts writing. A request that joins others waits for its
      // turn, so that two headers are not mixed on one connection.
      if (c->m_sendList.size() == 1) r->StartRequestHeader();
    }
  }
}

// Looks for the fetch in the order in which it passes through the engine: name resolution, pending
// list, connections. An ID is in one place at a time, so the first match ends the search.
void HTTPFetcherImpl::CancelById(uint64_t fetchId, FetchResult result) {
  if (!CheckThread()) return;
  auto byId = [fetchId](const HTTPFetcherRequestPtr& r) { return r->fetchId() == fetchId; };
  auto it = std::find_if(m_nameResolution.begin(), m_nameResolution.end(), byId);
  if (it != m_nameResolution.end()) {
    // The copy keeps the request alive past the erase, which removes the queue's reference and
    // invalidates the iterator.
    HTTPFetcherRequestPtr r = *it;
    const bool wasFront = it == m_nameResolution.begin();
    m_nameResolution.erase(it);
    r->m_resolve.reset();
    r->Cancel(result);
    // If the canceled fetch was the one being resolved, its late answer will be ignored, so the
    // next name has to be started here.
    if (wasFront) IssueNextResolution();
    return;
  }
  for (size_t h = 0; h < hosts.size(); ++h) {
    HTTPFetcherHostPtr host = hosts[h];
    auto p = std::find_if(host->pending.begin(), host->pending.end(), byId);
    if (p != host->pending.end()) {
      HTTPFetcherRequestPtr r = *p;
      host->pending.erase(p);
      r->Cancel(result);
      return;
    }
    for (size_t i = 0; i < host->connections.size(); ++i) {
      HTTPFetcherConnectionPtr c = host->connections[i];
      if (c->CancelOnConnection(fetchId, result)) {
        // Only this case needs the scheduler: the connection may have become free or due for
        // dropping. Removing a waiting request changes no connection.
        Notify();
        return;
      }
    }
  }
}

void HTTPFetcherImpl::DoShutdown() {
  if (!CheckThread()) return;
  TZL_LOG(DIAG_INFO, nullptr, "HTTP: shutting down");
  HTTPFetcherRequestList resolving;
  // Here and below, each list is emptied by a swap before its requests are canceled. Whatever a
  // cancel sets off then finds the engine's lists empty and cannot disturb the one being walked.
  resolving.swap(m_nameResolution);
  for (auto& r : resolving) {
    TZL_LOG(DIAG_INFO, nullptr, "HTTP: canceling name resolution for URL '%s'", r->m_request.resource.url);
    r->m_resolve.reset();
    r->Cancel();
  }
  std::deque<HTTPFetcherHostPtr> all;
  all.swap(hosts);
  for (auto& host : all) {
    HTTPFetcherRequestList pending;
    pending.swap(host->pending);
    if (!pending.empty()) {
      TZL_LOG(DIAG_INFO, nullptr, "HTTP: canceling %d requests for host '%s' (%s%d connections)",
              static_cast<uint32_t>(pending.size()), host->address, host->isProxy ? "proxy, " : "",
              static_cast<uint32_t>(host->connections.size()));
    }
    for (auto& r : pending) r->Cancel();
    std::deque<HTTPFetcherConnectionPtr> connections;
    connections.swap(host->connections);
    for (auto& c : connections) {
      TZL_LOG(DIAG_INFO, nullptr, "HTTP: shutting down connection %d for host '%s'", c->id, host->address);
      for (auto* list : {&c->m_sendList, &c->m_recvList}) {
        HTTPFetcherRequestList taken;
        taken.swap(*list);
        for (auto& r : taken) {
          // Detached first, so the cancel meets a request that no longer belongs to a connection.
          r->SetConnection(nullptr);
          r->Cancel();
        }
      }
      if (c->m_conn) {
        // A connect still under way is closed outright, while an established connection is shut
        // down.
        if (c->m_connecting) {
          c->m_conn->Close();
        } else {
          c->m_conn->Shutdown();
        }
      }
      // A callback may still hold the connection after its host is gone, so the plain pointer back
      // to the host is cleared.
      c->host = nullptr;
    }
  }
  // Each host emits its performance record as it goes.
  all.clear();
  TZL_LOG(DIAG_INFO, nullptr, "HTTP: shutdown complete");
}

void HTTPFetcherImpl::PeriodicUpdate() {
  if (!CheckThread()) return;
  const uint64_t now = MonotonicNow();
  // Connections over their limit are collected first and handled afterwards, because ending one
  // may change the lists that are being walked here.
  std::vector<HTTPFetcherConnectionPtr> connectTimeouts, stalled;
  for (auto& host : hosts) {
    for (auto& c : host->connections) {
      // The limits are exclusive: a connect that has taken exactly the allowed time gets another
      // round. For transfers, a limit of 0 turns the check off, and a connection without requests
      // is left to the scheduler's idle limit.
      if (c->m_connecting && now - c->connectStart > params.connectTimeout) {
        TZL_LOG(DIAG_WARNING, nullptr, "HTTP: connection timeout for '%s'", host->address);
        connectTimeouts.push_back(c);
      } else if (params.transferTimeout && !c->m_connecting && c->RequestCount() > 0 && c->lastUse != 0 &&
                 now - c->lastUse > params.transferTimeout) {
        stalled.push_back(c);
      }
    }
  }
  // The closed connect completes as failed, and the connection's completion reports the
  // time-out as the host's failure.
  for (auto& c : connectTimeouts) {
    // Checked again, because closing an earlier connection may already have finished this one.
    if (!c->m_connecting || !c->m_conn) continue;
    // Set before the close, so the completion sees the time-out even if it runs within the call.
    c->m_connectTimedOut = true;
    c->m_conn->Close();
  }
  for (auto& c : stalled) c->TransferTimedOut(now);
  WriteStatFile();
}

}  // namespace tzl
