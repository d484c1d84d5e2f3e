#include "content/fetch/content_fetcher.h"

#include "net/base/diag_log.h"

namespace quarn_ContainerlessUpdate {

ContentFetcherFactory DefaultContentFetcherFactory() {
  return [](const ContentFetcherConfig&) -> std::unique_ptr<ContentFetcher> {
    TZL_LOG(tzl::DIAG_ERROR, "DownloadUtil", "no content fetcher over the network library in this build");
    return nullptr;
  };
}

}  // namespace quarn_ContainerlessUpdate
