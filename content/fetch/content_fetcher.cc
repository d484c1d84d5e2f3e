#include "content/fetch/content_fetcher.h"

#include "content/fetch/network_content_fetcher.h"

namespace quarn_ContainerlessUpdate {

ContentFetcherFactory DefaultContentFetcherFactory() {
  return [](const ContentFetcherConfig& config) -> std::unique_ptr<ContentFetcher> {
    auto fetcher = std::make_unique<NetworkContentFetcher>(config);
    // Without a downloader nothing can be fetched: the engine is not made.
    if (!fetcher->GetDownloader()) return nullptr;
    return fetcher;
  };
}

}  // namespace quarn_ContainerlessUpdate
