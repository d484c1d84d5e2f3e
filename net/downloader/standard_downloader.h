// The downloader facade and its factory. Every operation forwards to the engine
// (StandardDownloaderImpl); the facade also offers the countermeasure interface to the
// fetch-event analyzer.
#pragma once

#include <memory>

#include "net/downloader/downloader.h"

namespace tzl {

class StandardDownloaderImpl;

class StandardDownloader : public Downloader, public IStandardCountermeasure {
 public:
  // Makes the downloader on params.network: the proxy service (unless noProxy), the engine, the
  // "http" fetcher (protocols bit 1) and the "https" one (bit 2), and the first tick.
  // DOWNLOAD_ERR_INVALID_ARGUMENT without a network (or one without dispatcher or timer
  // service); DOWNLOAD_ERR_FAILURE when a fetcher cannot be made.
  static DownloadResult Create(std::shared_ptr<Downloader>* out, const DownloaderParams& params);

  ~StandardDownloader() override;

  void AddFetcher(const char* scheme, std::shared_ptr<Fetcher> fetcher) override;
  void AddListener(std::shared_ptr<DownloadListener> listener) override;
  std::shared_ptr<DownloadServerSet> GetServerSet(const char* name) override;
  using Downloader::Download;
  uint64_t Download(const DownloadRequest& request, DownloadSink* sink, DownloadResult* result,
                    Action completion) override;
  void Cancel(uint64_t downloadId) override;
  void CancelServerSetDownloads(const char* setName) override;
  void GetStatistics(DownloaderStatistics* out) override;
  void ResetStatistics() override;
  bool Shutdown(Action completion) override;
  bool Shutdown() override;
  void EnableTierTwoNoCache(const std::string& path) override;

  // Tests and tools: the engine.
  StandardDownloaderImpl* engine() const { return m_impl.get(); }

 private:
  StandardDownloader() = default;
  std::shared_ptr<StandardDownloaderImpl> m_impl;
};

}  // namespace tzl
