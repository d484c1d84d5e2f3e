// One accepted download of the engine: its copy of the request, its progress, the fetches that
// work on it, the caller's sink, result slot and completion. It is the fetch sink of every
// fetch started for it and decides what happens to their data, when the download is complete,
// how fetch errors penalise hosts, and how the download ends. Network thread only, except the
// construction on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/downloader/download_server_set.h"
#include "net/downloader/downloader.h"

namespace tzl {

class StandardDownloaderImpl;

// One fetch of a download.
struct ActiveFetch {
  uint64_t fetchId = 0;
  detail::DlHost* host = nullptr;  // never null
  NetworkAddress address;
  uint64_t issued = 0;      // time of Issue; 0 until then
  uint64_t lastData = 0;    // creation, then Begin and every accepted Content
  uint64_t lastSample = 0;  // last throughput sample of an idle fetch
  bool begun = false;
  bool canceled = false;
  bool startTimeout = false;
  bool dataTimeout = false;
};

class ActiveDownload : public FetchSink {
 public:
  ActiveDownload(uint64_t id, const DownloadRequest& request, DownloadSink* sink, DownloadResult* resultSlot,
                 Action completion, std::weak_ptr<StandardDownloaderImpl> engine,
                 std::weak_ptr<StandardDownloadServerSet> serverSet);
  ~ActiveDownload() override;

  // FetchSink.
  void Init(uint64_t fetchId, const FetchRequest* request) override;
  void Issue(uint64_t fetchId, const FetchResource* resource) override;
  bool Begin(uint64_t fetchId, const FetchResource* resource) override;
  bool Content(uint64_t fetchId, const uint8_t* data, uint64_t offset, uint32_t size) override;
  void End(uint64_t fetchId, FetchResult result) override;

  ActiveFetch* FindFetch(uint64_t fetchId);
  FetchResult CancelFetch(ActiveFetch& fetch);
  bool Deliver(const DownloadContent& content);
  // Ends the download with a failure (it also gets its OnInfo when it had none) and retires it.
  void Fail(DownloadResult result);
  void CompleteOk(uint64_t fetchId);
  void Finish(DownloadResult result);
  void Retire();
  void RemoveFetch(uint64_t fetchId);

  // The fetch request the engine is about to hand to a fetcher: its Init takes the host from
  // here (the fetcher calls Init from inside Fetch).
  void ExpectFetch(detail::DlHost* host) { m_startingHost = host; }
  bool HasLiveFetch() const;
  std::shared_ptr<StandardDownloadServerSet> serverSet() const { return m_serverSet.lock(); }

  enum class Where { kNone, kActive, kPending, kRetired };

  const uint64_t id;
  const DownloadRequest m_request;
  hvz::intrusive_ptr<DownloadSink> sink;
  DownloadResult* resultSlot;
  Action completion;
  bool m_started = false;
  bool m_complete = false;
  bool rejected = false;
  bool retry;
  bool tierTwo = false;
  bool retired = false;
  detail::DlHost* m_retryHost = nullptr;
  uint64_t m_offset;
  uint64_t expectedSize = kDownloadSizeUnknown;
  uint64_t totalSize = kDownloadSizeUnknown;
  std::vector<ActiveFetch> m_fetch;
  uint32_t attempts = 0;
  bool limitExceeded = false;
  Where where = Where::kNone;  // which list of the engine holds it

 private:
  void WriteResult(DownloadResult result) {
    if (resultSlot) *resultSlot = result;
  }
  void Penalise(ActiveFetch& fetch, double multiplier, uint64_t now);

  std::weak_ptr<StandardDownloaderImpl> m_engine;
  std::weak_ptr<StandardDownloadServerSet> m_serverSet;
  detail::DlHost* m_startingHost = nullptr;
};

}  // namespace tzl
