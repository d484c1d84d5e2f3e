// One accepted download of the engine: its copy of the request, its progress, the fetches that
// work on it, a 64 KiB buffer that coalesces the fetchers' data on its way to the caller's
// sink, and the caller's sink, result slot and completion. It is the fetch sink of every fetch
// started for it and decides what happens to their data, when the download is complete, how
// fetch errors penalise hosts, and how the download ends. Network thread only, except the
// construction on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/base/md5.h"
#include "net/downloader/download_server_set.h"
#include "net/downloader/downloader.h"

namespace tzl {

class StandardDownloaderImpl;

// One fetch of a download.
struct ActiveFetch {
  uint64_t fetchId = 0;
  detail::DlHost* host = nullptr;  // never null
  NetworkAddress address;
  uint64_t requestedOffset = 0;  // the first byte this fetch asked for
  uint64_t issued = 0;           // time of Issue; 0 until then
  uint64_t lastData = 0;         // creation, then Begin and every accepted Content
  uint64_t lastSample = 0;       // last throughput sample of an idle fetch
  bool begun = false;
  bool canceled = false;
  bool startTimeout = false;
  bool dataTimeout = false;
  // Its data was refused because the server sent what was not asked for (a range it ignored,
  // data before or beyond the position): the host is at fault, unlike a racing fetch that fell
  // behind.
  bool misbehaved = false;
};

class ActiveDownload : public FetchSink {
 public:
  static constexpr uint32_t c_bufferSize = 65536;

  ActiveDownload(uint64_t id, const DownloadRequest& request, DownloadSink* sink, DownloadResult* resultSlot,
                 Action completion, std::weak_ptr<StandardDownloaderImpl> engine,
                 std::weak_ptr<StandardDownloadServerSet> serverSet);
  // A download that never completed (its engine or network went away first) ends here with
  // DOWNLOAD_ERR_FAILURE, so that its caller is never left waiting.
  ~ActiveDownload() override;

  // FetchSink.
  void Init(uint64_t fetchId, const FetchRequest* request) override;
  void Issue(uint64_t fetchId, const FetchResource* resource) override;
  bool Begin(uint64_t fetchId, const FetchResource* resource) override;
  bool Content(uint64_t fetchId, const uint8_t* data, uint64_t offset, uint32_t size) override;
  void End(uint64_t fetchId, FetchResult result) override;

  ActiveFetch* FindFetch(uint64_t fetchId);
  // Flushes the fetch's buffered bytes, then asks its fetcher to end it: with FETCH_CANCELED,
  // or with the given failure (a time-out). The fetch stays listed until its End.
  FetchResult CancelFetch(uint64_t fetchId, FetchResult reason = FETCH_CANCELED);
  // Hands the buffered bytes (the fetch must own them) to the sink; false when it refused.
  bool Flush(uint64_t fetchId);
  bool Deliver(const DownloadContent& content);
  // Ends the download with a failure (it also gets its OnInfo when it had none) and retires it.
  void Fail(DownloadResult result);
  void CompleteOk(uint64_t fetchId);
  // Completes a download that has all its bytes without a fetch ending it, and retires it.
  void CompleteWithoutFetch();
  void Finish(DownloadResult result);
  void Retire();
  void RemoveFetch(uint64_t fetchId);
  // Completes the download without its engine (which has gone, or whose network no longer
  // runs): OnInfo when it had none, the result, OnComplete and the completion. Nothing when it
  // is complete already.
  void Abandon(DownloadResult result);

  // The host of the fetch the engine is about to hand to a fetcher: its Init takes it from
  // here (the fetcher calls Init from inside Fetch).
  void ExpectFetch(detail::DlHost* host) { m_startingHost = host; }
  bool HasLiveFetch() const;
  std::shared_ptr<StandardDownloadServerSet> serverSet() const { return m_serverSet.lock(); }
  // The result as written into the caller's slot (DOWNLOAD_OK until one is).
  DownloadResult result() const { return m_result; }
  uint32_t bufferedBytes() const { return m_bufferOffset; }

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
    m_result = result;
    if (resultSlot) *resultSlot = result;
  }
  void Penalise(ActiveFetch& fetch, double multiplier, uint64_t now);
  // Tells the analyzer how a retry download ended.
  void RecordEvent(DownloadResult result, const ActiveFetch* fetch);
  // Refuses a fetch's data; misbehaved: the server is at fault.
  bool Refuse(ActiveFetch* fetch, bool misbehaved);
  DownloadContent ContentFor(const ActiveFetch* fetch, const uint8_t* data, uint32_t size, uint64_t offset) const;

  std::weak_ptr<StandardDownloaderImpl> m_engine;
  std::weak_ptr<StandardDownloadServerSet> m_serverSet;
  detail::DlHost* m_startingHost = nullptr;
  DownloadResult m_result = DOWNLOAD_OK;

  // The buffer holds the bytes just below m_offset: [m_offset - m_bufferOffset, m_offset). It is
  // allocated on first use, so that downloads waiting for a host stay small.
  std::unique_ptr<uint8_t[]> m_buffer;
  uint32_t m_bufferOffset = 0;
  uint64_t m_bufferFetchId = ~0ull;  // the fetch whose data the buffer holds; all ones: none
  MD5Context m_md5;                  // retry mode: all data delivered since the first Begin
};

}  // namespace tzl
