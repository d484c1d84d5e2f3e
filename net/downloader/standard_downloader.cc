#include "net/downloader/standard_downloader.h"

#include "net/downloader/proxy_info_service.h"
#include "net/downloader/standard_downloader_impl.h"
#include "net/fetcher/http_fetcher.h"

namespace tzl {

namespace {

// The system's proxy configuration as a lookup service for the network. None is available in
// this build yet: the downloader then connects directly (the failure is logged by Create).
FetchResult CreateStandardProxyInfoService(const std::shared_ptr<Network>&, std::shared_ptr<ProxyInfoService>* out) {
  out->reset();
  return FETCH_ERR_PLATFORM_NOT_SUPPORTED;
}

// A TLS network over the given one, for "https". None is available in this build yet.
std::shared_ptr<Network> CreateTLSNetwork(const std::shared_ptr<Network>&) { return nullptr; }

}  // namespace

DownloadResult StandardDownloader::Create(std::shared_ptr<Downloader>* out, const DownloaderParams& params) {
  out->reset();
  const std::shared_ptr<Network>& network = params.network;
  if (!network) return DOWNLOAD_ERR_INVALID_ARGUMENT;
  StandardDownloaderImpl::Services services;
  services.network = network;
  services.dispatcher = network->GetDispatcherShared();
  // The resolver and the timer service belong to the network; these references keep it alive.
  if (NetworkResolver* resolver = network->GetResolver()) {
    services.resolver = std::shared_ptr<NetworkResolver>(network, resolver);
  }
  if (TimerService* timers = network->GetTimerService()) {
    services.timerService = std::shared_ptr<TimerService>(network, timers);
  }
  if (!services.dispatcher || !services.timerService) return DOWNLOAD_ERR_INVALID_ARGUMENT;
  if (!params.noProxy) {
    if (params.proxyInfoService) {
      services.proxyInfoService = params.proxyInfoService;
    } else {
      const FetchResult r = CreateStandardProxyInfoService(network, &services.proxyInfoService);
      if (r != FETCH_OK) {
        TZL_LOG(DIAG_ERROR, nullptr, "failed to initialize proxy information service: %s", r);
        services.proxyInfoService.reset();
      }
    }
  }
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
    std::shared_ptr<Network> tls = CreateTLSNetwork(network);
    if (!tls) {
      // Without a TLS network the downloader serves plain HTTP only; servers with "https"
      // prefixes are then refused as not supported.
      TZL_LOG(DIAG_ERROR, nullptr, "failed to create TLS network");
    } else {
      HTTPFetcherParams fp;
      fp.network = tls;
      std::shared_ptr<Fetcher> fetcher;
      if (HTTPFetcher::Create(fp, &fetcher) != 0 || !fetcher) return DOWNLOAD_ERR_FAILURE;
      facade->AddFetcher("https", std::move(fetcher));
    }
  }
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

bool StandardDownloader::Shutdown() { return m_impl->Shutdown(Action()); }

void StandardDownloader::EnableTierTwoNoCache(const std::string& path) { m_impl->EnableTierTwoNoCache(path); }

}  // namespace tzl
