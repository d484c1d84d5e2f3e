/*
 * Builds a ready downloader from a network and passes the public calls on to the engine. Create
 * collects the services the engine needs, makes the engine, adds a fetcher for each requested
 * protocol and then starts the periodic tick. Until that has succeeded the caller's pointer stays
 * empty. The remaining methods hold no state of their own, so threading and ordering are the
 * engine's matter.
 */
#include "net/downloader/standard_downloader.h"

#include "net/downloader/standard_downloader_impl.h"
#include "net/fetcher/http_fetcher.h"
#include "net/proxy/proxy_info_service.h"
#include "net/tls/tls_network.h"

namespace tzl {

DownloadResult StandardDownloader::Create(std::shared_ptr<Downloader>* out, const DownloaderParams& params) {
  // Emptied first, so that each failure return leaves the caller with a null pointer instead of an
  // earlier downloader.
  out->reset();
  const std::shared_ptr<Network>& network = params.network;
  if (!network) return DOWNLOAD_ERR_INVALID_ARGUMENT;
  StandardDownloaderImpl::Services services;
  services.network = network;
  services.dispatcher = network->GetDispatcherShared();
  // The resolver and the timer service belong to the network; these references keep it alive.
  if (NetworkResolver* resolver = network->GetResolver()) {
    // The shared pointer points at the resolver but shares the network's reference count, so
    // releasing it never deletes the resolver itself.
    services.resolver = std::shared_ptr<NetworkResolver>(network, resolver);
  }
  if (TimerService* timers = network->GetTimerService()) {
    services.timerService = std::shared_ptr<TimerService>(network, timers);
  }
  // A missing resolver is let through here; a missing dispatcher or timer service is not, since
  // posted work and the tick depend on them.
  if (!services.dispatcher || !services.timerService) return DOWNLOAD_ERR_INVALID_ARGUMENT;
  if (!params.noProxy) {
    if (params.proxyInfoService) {
      services.proxyInfoService = params.proxyInfoService;
    } else {
      StandardProxyInfoServiceParams pp;
      pp.network = network;
      // A failure here is logged and does not stop the creation: the engine then runs without a
      // proxy service, as it does with noProxy.
      const FetchResult r = StandardProxyInfoService::Create(&services.proxyInfoService, pp);
      if (r != FETCH_OK) {
        TZL_LOG(DIAG_ERROR, nullptr, "failed to initialize proxy information service: %s", r);
        services.proxyInfoService.reset();
      }
    }
  }
  // The constructor is private, so std::make_shared cannot reach it; this static member can.
  std::shared_ptr<StandardDownloader> facade(new StandardDownloader());
  facade->m_impl = std::make_shared<StandardDownloaderImpl>(params, std::move(services));
  if (params.protocols & 1) {
    HTTPFetcherParams fp;
    fp.network = network;
    std::shared_ptr<Fetcher> fetcher;
    if (HTTPFetcher::Create(fp, &fetcher) != 0 || !fetcher) return DOWNLOAD_ERR_FAILURE;
    facade->AddFetcher("http", std::move(fetcher));
  }
  if (params.protocols & 2) {
    std::shared_ptr<Network> tls;
    // The TLS network is layered on the plain one and is used by the https fetcher alone.
    if (TLSNetwork::Create(&tls, network) != NET_OK || !tls) {
      TZL_LOG(DIAG_ERROR, nullptr, "failed to create TLS network");
      return DOWNLOAD_ERR_FAILURE;
    }
    HTTPFetcherParams fp;
    fp.network = tls;
    // Both fetchers would rewrite the one statistics file named by the environment, each
    // over the other's: the https one keeps its own beside it.
    if ((params.protocols & 1) && !fp.statFile.empty()) fp.statFile += ".https";
    std::shared_ptr<Fetcher> fetcher;
    if (HTTPFetcher::Create(fp, &fetcher) != 0 || !fetcher) return DOWNLOAD_ERR_FAILURE;
    facade->AddFetcher("https", std::move(fetcher));
  }
  // The tick starts after the fetchers are in place, so a creation that fails earlier leaves no
  // timer behind.
  facade->m_impl->ScheduleTick();
  *out = std::move(facade);
  return DOWNLOAD_OK;
}

StandardDownloader::~StandardDownloader() = default;

void StandardDownloader::AddFetcher(const char* scheme, std::shared_ptr<Fetcher> fetcher) {
  m_impl->AddFetcher(scheme, std::move(fetcher));
}

void StandardDownloader::AddListener(std::shared_ptr<DownloadListener> listener) {
  m_impl->AddListener(std::move(listener));
}

std::shared_ptr<DownloadServerSet> StandardDownloader::GetServerSet(const char* name) {
  return m_impl->GetServerSet(name);
}

uint64_t StandardDownloader::Download(const DownloadRequest& request, DownloadSink* sink, DownloadResult* result,
                                      Action completion) {
  return m_impl->Download(request, sink, result, std::move(completion));
}

void StandardDownloader::Cancel(uint64_t downloadId) { m_impl->Cancel(downloadId); }

void StandardDownloader::CancelServerSetDownloads(const char* setName) { m_impl->CancelServerSetDownloads(setName); }

void StandardDownloader::GetStatistics(DownloaderStatistics* out) { m_impl->GetStatistics(out); }

void StandardDownloader::ResetStatistics() { m_impl->ResetStatistics(); }

bool StandardDownloader::Shutdown(Action completion) { return m_impl->Shutdown(std::move(completion)); }

// An empty Action: the caller learns only whether the shutdown request was accepted, not when it
// has finished.
bool StandardDownloader::Shutdown() { return m_impl->Shutdown(Action()); }

void StandardDownloader::EnableTierTwoNoCache(const std::string& path) { m_impl->EnableTierTwoNoCache(path); }

}  // namespace tzl
