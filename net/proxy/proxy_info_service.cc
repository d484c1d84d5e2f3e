/*
 * Turns a blocking proxy lookup into an asynchronous one. GetProxyInfo starts a thread that asks
 * the synchronous service, stores the answer through the caller's pointers and posts the caller's
 * action to the network's dispatcher. One mutex guards the list of running lookups, their count
 * and the shutdown flag; ShutdownAndWait, and with it the destructor, waits for the count to reach
 * zero.
 */
#include "net/proxy/proxy_info_service.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace tzl {

namespace {

class DirectSyncProxyInfoService : public SyncProxyInfoService {
 public:
  FetchResult GetProxyInfo(const URL& url, ProxyInfo* info) override {
    info->url = url;
    info->proxyAddresses.clear();
    return FETCH_OK;
  }
};

}  // namespace

std::shared_ptr<SyncProxyInfoService> CreateDirectSyncProxyInfoService() {
  return std::make_shared<DirectSyncProxyInfoService>();
}

class StandardProxyInfoServiceImpl : public hvz::atomic_ref_count_base<StandardProxyInfoServiceImpl> {
 public:
  struct InFlight {
    std::thread thread;
    uint64_t number;
  };

  std::shared_ptr<Network> m_network;
  uint32_t m_reserved = 0;
  std::shared_ptr<SyncProxyInfoService> m_sync;
  std::shared_ptr<Dispatcher> m_dispatcher;
  std::atomic<uint64_t> m_lookupCounter{0};
  std::list<InFlight> m_inFlight;
  uint32_t m_inFlightCount = 0;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_shutdown = false;

  // One lookup on its own thread.
  struct Request {
    // result and info point into the caller's memory and are written on the lookup thread with no
    // lock held, so they must stay valid until the action has run.
    FetchResult* result;
    ProxyInfo* info;
    hvz::intrusive_ptr<StandardProxyInfoServiceImpl> impl;
    URL url;
    Action action;
    uint64_t number;
  };

  static void Run(Request request) {
    // request.impl keeps the shared state alive until Run returns. The lock below is a local, so
    // it is released before that reference, which may be the last one.
    StandardProxyInfoServiceImpl* impl = request.impl.get();
    FetchResult r = impl->m_sync->GetProxyInfo(request.url, request.info);
    *request.result = r;
    impl->m_dispatcher->Post(std::move(request.action));
    std::lock_guard<std::mutex> lock(impl->m_mutex);
    // Waiters cannot go on until the mutex is free, and by then the count is lowered, so notifying
    // first loses nothing.
    impl->m_cv.notify_all();
    for (auto it = impl->m_inFlight.begin(); it != impl->m_inFlight.end(); ++it) {
      if (it->number != request.number) continue;
      // A thread cannot join itself, and destroying a joinable std::thread ends the process, so it
      // is detached before its entry goes.
      it->thread.detach();
      impl->m_inFlight.erase(it);
      --impl->m_inFlightCount;
      break;
    }
  }
};

FetchResult StandardProxyInfoService::Create(std::shared_ptr<ProxyInfoService>* out,
                                             const StandardProxyInfoServiceParams& params) {
  out->reset();
  if (!params.network || !params.network->GetDispatcherShared()) return FETCH_ERR_INVALID_ARGUMENT;
  hvz::intrusive_ptr<StandardProxyInfoServiceImpl> impl(new StandardProxyInfoServiceImpl);
  impl->m_network = params.network;
  impl->m_reserved = params.reserved;
  impl->m_dispatcher = params.network->GetDispatcherShared();
  impl->m_sync = params.syncService ? params.syncService : CreateSystemSyncProxyInfoService();
  if (!impl->m_sync) return FETCH_ERR_FAILURE;
  std::shared_ptr<StandardProxyInfoService> service(new StandardProxyInfoService);
  service->m_impl = std::move(impl);
  *out = std::move(service);
  return FETCH_OK;
}

StandardProxyInfoService::~StandardProxyInfoService() { ShutdownAndWait(); }

void StandardProxyInfoService::GetProxyInfo(const URL& url, ProxyInfo* info, FetchResult* result, Action action) {
  StandardProxyInfoServiceImpl* impl = m_impl.get();
  std::lock_guard<std::mutex> lock(impl->m_mutex);
  // A call after shutdown still has its action posted, so a caller waiting for it is not left
  // hanging.
  if (impl->m_shutdown) {
    *result = FETCH_CANCELED;
    impl->m_dispatcher->Post(std::move(action));
    return;
  }
  uint64_t number = impl->m_lookupCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  StandardProxyInfoServiceImpl::Request request{result, info, m_impl, url, std::move(action), number};
  // The entry is in the list before the thread can look for it: the thread needs the mutex
  // held here to remove it.
  impl->m_inFlight.push_back({std::thread(), number});
  try {
    impl->m_inFlight.back().thread = std::thread(&StandardProxyInfoServiceImpl::Run, std::move(request));
  } catch (const std::system_error&) {
    impl->m_inFlight.pop_back();
    TZL_LOG(DIAG_ERROR, "Downloader", "proxy lookup thread could not be started");
    *result = FETCH_ERR_FAILURE;
    impl->m_dispatcher->Post(std::move(request.action));
    return;
  }
  // Still under the mutex, so a lookup that is already done cannot lower the count before it is
  // raised here.
  ++impl->m_inFlightCount;
}

void StandardProxyInfoService::Shutdown() {
  std::lock_guard<std::mutex> lock(m_impl->m_mutex);
  // Turns away new lookups only; those already running finish and report as usual.
  m_impl->m_shutdown = true;
}

void StandardProxyInfoService::ShutdownAndWait() {
  std::unique_lock<std::mutex> lock(m_impl->m_mutex);
  m_impl->m_shutdown = true;
  // The wait gives up the mutex, which Run needs to take its entry out. Zero means that the
  // actions have been posted, not that they have run.
  m_impl->m_cv.wait(lock, [&] { return m_impl->m_inFlightCount == 0; });
}

uint32_t StandardProxyInfoService::InFlightCount() const {
  std::lock_guard<std::mutex> lock(m_impl->m_mutex);
  return m_impl->m_inFlightCount;
}

}  // namespace tzl
