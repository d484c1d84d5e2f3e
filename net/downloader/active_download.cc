// The fetch callbacks of a download: data in order without gaps or repeats through the 64 KiB
// buffer, sizes, penalties per fetch result, completion and wind-down.
#include "net/downloader/active_download.h"

#include <cstring>

#include "net/base/util.h"
#include "net/downloader/event_analyzer.h"
#include "net/downloader/standard_downloader_impl.h"

namespace tzl {

namespace {

// Data this far behind the download's position is refused as lagging.
constexpr uint64_t kContentLag = 262144;

// Logs an unknown size as -1 instead of its raw value.
std::string SizeText(uint64_t size) { return size == kDownloadSizeUnknown ? "-1" : std::to_string(size); }

}  // namespace

// m_offset starts at the request's offset: it is an absolute position in the resource, not a
// number of bytes received.
ActiveDownload::ActiveDownload(uint64_t downloadId, const DownloadRequest& request, DownloadSink* s,
                               DownloadResult* slot, Action done, std::weak_ptr<StandardDownloaderImpl> engine,
                               std::weak_ptr<StandardDownloadServerSet> serverSet)
    : id(downloadId),
      m_request(request),
      sink(s),
      resultSlot(slot),
      completion(std::move(done)),
      retry((request.flags & DOWNLOAD_FLAG_RETRY) != 0),
      m_offset(request.offset),
      m_engine(std::move(engine)),
      m_serverSet(std::move(serverSet)) {
  MD5Init(&m_md5);
}

ActiveDownload::~ActiveDownload() {
  std::shared_ptr<StandardDownloaderImpl> engine = m_engine.lock();
  if (engine && !engine->OnNetworkThread()) {
    TZL_LOG(DIAG_WARNING, nullptr, "unclean shutdown: ~ActiveDownload() not called from network thread");
  }
  if (!m_fetch.empty()) {
    TZL_LOG(DIAG_ERROR, nullptr, "unclean shutdown: incomplete fetch operations on destuction of download %d", id);
    for (const ActiveFetch& f : m_fetch) {
      TZL_LOG(DIAG_INFO, nullptr, "- fetch ID %d still listed for deleted download %d", f.fetchId, id);
    }
  }
  // The hosts may be gone already: nothing here touches them.
  Abandon(DOWNLOAD_ERR_FAILURE);
  TZL_LOG(DIAG_NOISE, nullptr, "download ID %d deleted", id);
}

// Ends the download using only the sink, the result and the completion. Unlike Fail it cancels no
// fetch, records no event and does not call the engine, so it also works during destruction.
void ActiveDownload::Abandon(DownloadResult result) {
  if (m_complete) return;
  TZL_LOG(DIAG_WARNING, nullptr, "download ID %d abandoned by the downloader: %s", id, result);
  // Buffered bytes are dropped; ~0 marks a buffer that belongs to no fetch.
  m_bufferOffset = 0;
  m_bufferFetchId = ~0ull;
  // The sink gets OnInfo before OnComplete even if no response ever arrived; its answer is ignored
  // here.
  if (!m_started) {
    m_started = true;
    DownloadResourceInfo info;
    info.downloadId = id;
    info.totalSize = kDownloadSizeUnknown;
    sink->OnInfo(id, info);
  }
  WriteResult(result);
  // Set before the callbacks, so a call back into this download already finds it complete.
  m_complete = true;
  sink->OnComplete(id, result);
  completion.Invoke();
}

// The pointer leads into m_fetch and must not be kept across a change of that list. Callers
// therefore look the fetch up again after steps that may add or remove entries.
ActiveFetch* ActiveDownload::FindFetch(uint64_t fetchId) {
  for (ActiveFetch& f : m_fetch) {
    if (f.fetchId == fetchId) return &f;
  }
  return nullptr;
}

// A canceled fetch stays listed until it is removed, so a list with entries does not by itself
// mean that data is still expected.
bool ActiveDownload::HasLiveFetch() const {
  for (const ActiveFetch& f : m_fetch) {
    if (!f.canceled) return true;
  }
  return false;
}

// Returns false so that a caller can refuse and return in one step. The mark it leaves decides in
// End whether a rejected fetch costs its host a penalty.
bool ActiveDownload::Refuse(ActiveFetch* fetch, bool misbehaved) {
  if (fetch && misbehaved) fetch->misbehaved = true;
  return false;
}

DownloadContent ActiveDownload::ContentFor(const ActiveFetch* fetch, const uint8_t* data, uint32_t size,
                                           uint64_t offset) const {
  DownloadContent c;
  c.data = data;
  c.size = size;
  c.offset = offset;
  if (fetch) {
    c.address = fetch->address;
    c.url = fetch->host->server->url;
  }
  return c;
}

// Registers a fetch that is being started. The host is not among the arguments: it is taken from
// m_startingHost, which must be set beforehand and is cleared here so that it serves one Init
// only.
void ActiveDownload::Init(uint64_t fetchId, const FetchRequest* request) {
  TZL_LOG(DIAG_NOISE, nullptr, "Init() called for fetch ID %d of download %d", fetchId, id);
  detail::DlHost* host = std::exchange(m_startingHost, nullptr);
  if (!TZL_CHECK(host != nullptr)) return;
  std::shared_ptr<StandardDownloaderImpl> engine = m_engine.lock();
  if (engine) {
    engine->CheckThread();
    engine->CheckFetchCounts();
  }
  if (!TZL_CHECK(FindFetch(fetchId) == nullptr)) return;
  const uint64_t now = MonotonicNow();
  ActiveFetch f;
  f.fetchId = fetchId;
  f.host = host;
  if (request) {
    f.address = request->resource.address;
    f.requestedOffset = request->resource.offset;
  }
  f.lastData = f.lastSample = now;
  m_fetch.push_back(f);
  // The host's count and the list entry belong together; RemoveFetch takes both back.
  ++host->numFetch;
  if (engine) engine->CheckFetchCounts();
  TZL_LOG(DIAG_NOISE, nullptr, "added fetch ID %d to download %d (%d total fetch operations for request)", fetchId, id,
          m_fetch.size());
}

void ActiveDownload::Issue(uint64_t fetchId, const FetchResource*) {
  TZL_LOG(DIAG_NOISE, nullptr, "Issue() called for fetch ID %d of download %d", fetchId, id);
  if (ActiveFetch* f = FindFetch(fetchId)) f->issued = MonotonicNow();
}

// Decides whether a response fits the download. The first one accepted sets the sizes and informs
// the sink; later ones fill in sizes still unknown or, for dynamic content, change them. Returning
// false refuses the response.
bool ActiveDownload::Begin(uint64_t fetchId, const FetchResource* resource) {
  TZL_LOG(DIAG_NOISE, nullptr,
          "Begin() called for fetch ID %d of download %d: resource.offset=%d, resource.size=%d, "
          "resource.totalSize=%d",
          fetchId, id, resource->offset, resource->size, resource->totalSize);
  if (std::shared_ptr<StandardDownloaderImpl> engine = m_engine.lock()) engine->CheckThread();
  if (rejected) return false;
  ActiveFetch* fetch = FindFetch(fetchId);
  if (resource->offset < m_request.offset) {
    TZL_LOG(DIAG_ERROR, nullptr, "data rejected for set '%s', path '%s', offset %d: received resource offset %d",
            m_request.SetName(), m_request.url, m_request.offset, resource->offset);
    TZL_LOG(DIAG_ERROR, nullptr, " from %s, %s", resource->address, resource->url);
    return Refuse(fetch, true);
  }
  // A response may start before the position, since Content skips what it already has, but not
  // after it, which would leave a gap. With a request offset of 1000 and a position of 5000, a
  // start at 3000 passes and one at 6000 is refused.
  if (resource->offset > m_offset) {
    TZL_LOG(DIAG_ERROR, nullptr, "data rejected for set '%s', path '%s': skipped content", m_request.SetName(),
            m_request.url);
    TZL_LOG(DIAG_ERROR, nullptr, " from %s, %s", resource->address, resource->url);
    return Refuse(fetch, true);
  }
  if (!TZL_CHECK(fetch != nullptr)) return false;
  const bool dynamic = (m_request.flags & DOWNLOAD_FLAG_DYNAMIC) != 0;
  // What the download delivers from its request offset, once the resource's size is known.
  // (Counted from the request offset, not from this response's: a later fetch starts further
  // on.)
  auto expectedFor = [this](uint64_t total) {
    // With a request offset of 100 and size of 50, a total of 120 gives min(50, 20) = 20. A total
    // of 80 lies below the offset and gives unknown, as the unsigned difference would wrap.
    return total == kDownloadSizeUnknown || total < m_request.offset
               ? kDownloadSizeUnknown
               : std::min(m_request.size, total - m_request.offset);
  };
  if (m_started) {
    if (expectedSize == kDownloadSizeUnknown && resource->totalSize != kDownloadSizeUnknown) {
      const uint64_t expected = expectedFor(resource->totalSize);
      if (expected != kDownloadSizeUnknown && m_offset - m_request.offset > expected) {
        // A resource that ends below what the download has delivered already.
        TZL_LOG(DIAG_WARNING, nullptr,
                "inconsistent resource size reported for fetch ID %d of download %d (expected %d, got %d)", fetchId, id,
                m_offset, resource->totalSize);
        TZL_LOG(DIAG_WARNING, nullptr, " from %s, %s", resource->address, resource->url);
        return Refuse(fetch, true);
      }
      expectedSize = expected;
    }
    if (totalSize == kDownloadSizeUnknown && resource->totalSize != kDownloadSizeUnknown) {
      totalSize = resource->totalSize;
    }
    // A later response that reports another size: a dynamic resource takes it, any other
    // keeps what the first said.
    auto adjust = [&](uint64_t* field, uint64_t reported, const char* inconsistent) {
      if (dynamic) {
        TZL_LOG(DIAG_INFO, nullptr, "adjusting download size for fetch ID %d of download %d to %d (dynamic content)",
                fetchId, id, reported);
        *field = reported;
      } else {
        TZL_LOG(DIAG_WARNING, nullptr, inconsistent, fetchId, id, *field, reported);
        TZL_LOG(DIAG_WARNING, nullptr, " from %s, %s", resource->address, resource->url);
      }
    };
    // A smaller size is no conflict, because a response may cover just a part of the span.
    if (resource->size != kDownloadSizeUnknown && resource->size > expectedSize) {
      adjust(&expectedSize, resource->size,
             "inconsistent download size reported for fetch ID %d of download %d (expected %d, got %d)");
    }
    if (resource->totalSize != kDownloadSizeUnknown && resource->totalSize != totalSize) {
      adjust(&totalSize, resource->totalSize,
             "inconsistent resource size reported for fetch ID %d of download %d (expected %d, got %d)");
    }
  } else {
    if (!TZL_CHECK(!m_complete)) return false;
    const uint64_t expected = expectedFor(resource->totalSize);
    DownloadResourceInfo info;
    info.downloadId = id;
    info.offset = m_request.offset;
    info.size = expected;
    info.totalSize = resource->totalSize;
    // A refusal by the sink is final: rejected makes later Begin and Content calls return false,
    // and End turns it into DOWNLOAD_ERR_REJECTED.
    if (!sink->OnInfo(id, info)) {
      TZL_LOG(DIAG_INFO, nullptr, "download rejected by target on Begin");
      rejected = true;
      return false;
    }
    expectedSize = expected;
    totalSize = resource->totalSize;
    m_started = true;
    if (retry) {
      // The first host to answer serves the whole retry download; its data is digested.
      TZL_CHECK(m_retryHost == nullptr);
      MD5Init(&m_md5);
      m_retryHost = fetch->host;
      // Goes by index and reads the size anew each time, because CancelFetch can flush to the sink
      // and calls the fetcher, and either may lead back here and change the list.
      for (size_t i = 0; i < m_fetch.size(); ++i) {
        ActiveFetch& other = m_fetch[i];
        if (other.canceled || other.host == m_retryHost) continue;
        other.canceled = true;
        CancelFetch(other.fetchId);
      }
      // Looked up again, since the cancels may have changed the list.
      fetch = FindFetch(fetchId);
    }
  }
  const uint64_t now = MonotonicNow();
  // Restarts the clock at the response, so that the first Content call measures transfer time and
  // not the wait for the answer.
  fetch->lastData = fetch->lastSample = now;
  fetch->begun = true;
  fetch->startTimeout = false;
  TZL_CHECK(!fetch->dataTimeout);
  // A size request wants only what OnInfo has passed on, so it completes without any content.
  if (m_request.type == DOWNLOAD_REQ_SIZE && !m_complete) {
    TZL_LOG(DIAG_DEBUG, nullptr, "download ID %d (size request) complete on Begin() call", id);
    WriteResult(DOWNLOAD_OK);
    CompleteOk(fetchId);
  }
  return true;
}

// Passes on the part of a piece that lies beyond m_offset. Pieces may overlap, because several
// fetches can race over the same span. m_offset counts buffered bytes as well, so the sink has
// received data only up to m_offset - m_bufferOffset.
bool ActiveDownload::Content(uint64_t fetchId, const uint8_t* data, uint64_t offset, uint32_t size) {
  const uint64_t now = MonotonicNow();
  TZL_LOG(DIAG_NOISE, nullptr, "Content() called for fetch ID %d of download %d with offset %d and size %d", fetchId,
          id, offset, size);
  std::shared_ptr<StandardDownloaderImpl> engine = m_engine.lock();
  if (rejected || !engine) return false;
  ActiveFetch* fetch = FindFetch(fetchId);
  if (offset > m_offset) {
    TZL_LOG(DIAG_ERROR, nullptr, "data offset violation by fetcher: current offset=%d, content offset=%d", m_offset,
            offset);
    return Refuse(fetch, true);
  }
  // Counted before overlaps are removed, so the totals measure traffic, repeated bytes included.
  engine->CountBytes(size, now);
  if (std::shared_ptr<StandardDownloadServerSet> set = m_serverSet.lock()) set->AddBytes(size, now);
  // Data before what this fetch asked for means its server ignored the range; data behind the
  // position but within its own range is a racing fetch that fell behind.
  const bool beforeRange = fetch && offset < fetch->requestedOffset;
  // Only the start of the piece counts, whatever its size. At position 300000 a piece from 37856
  // is refused (37856 + 262144 = 300000), while one from 37857 goes on.
  if (offset + kContentLag <= m_offset) {
    TZL_LOG(DIAG_WARNING, nullptr, "fetcher content lag, data rejected");
    return Refuse(fetch, beforeRange);
  }
  // The buffer holds bytes of one fetch at a time, because the content handed to the sink names a
  // single address and URL.
  if (m_bufferOffset > 0 && m_bufferFetchId != fetchId && offset + size > m_offset) {
    // This fetch overtakes the buffered data of another: hand that over first.
    if (!Flush(m_bufferFetchId)) {
      TZL_LOG(DIAG_INFO, nullptr, "download rejected by target on Content (1)");
      return false;
    }
  }
  if (!TZL_CHECK(fetch != nullptr)) return false;
  // The recorded event gives one digest and one host address, so all data of a retry download has
  // to come from that host.
  if (retry && m_retryHost && fetch->host != m_retryHost) {
    TZL_LOG(DIAG_WARNING, nullptr, "rejecting retry data from host %s", fetch->host->Text());
    return false;
  }
  // Skipped when no time has passed since the last data, as there is no interval to measure then.
  if (now > fetch->lastData) fetch->host->Update(size, now - fetch->lastData, now);
  fetch->lastData = fetch->lastSample = now;
  fetch->dataTimeout = false;

  // Cannot wrap, as pieces starting beyond the position were refused above. At position 5000, 1500
  // bytes from 4000 give a skip of 1000 and 500 new bytes.
  const uint64_t skip = m_offset - offset;
  // A second, configurable limit on the lag; here the host's transfer figures have already been
  // updated.
  if (skip > engine->params().raceThreshold) return Refuse(fetch, beforeRange);
  // Old data within the limit is accepted and ignored, so a trailing fetch can go on and catch up.
  if (skip >= size) return true;
  const uint8_t* p = data + skip;
  uint64_t n = size - skip;
  // Cuts the piece at the end of the expected span. With request offset 0, expected size 1000,
  // position 900 and n 300, end is 1000 and n becomes 100.
  if (expectedSize != kDownloadSizeUnknown && m_offset + n > m_request.offset + expectedSize) {
    TZL_LOG(DIAG_WARNING, nullptr,
            "received bytes beyond expected span. Rec-Offset: '%d' Rec-Size: '%d' Exp-Offset: '%d' Exp-Size: '%d'",
            m_offset, n, m_request.offset, expectedSize);
    const uint64_t end = m_request.offset + expectedSize;
    n = end > m_offset ? end - m_offset : 0;
  }
  if (m_complete) return false;
  if (!m_buffer && n > 0) m_buffer.reset(new uint8_t[c_bufferSize]);
  uint64_t k = 0;
  if (m_bufferOffset == 0 && n >= c_bufferSize) {
    // Nothing buffered and a whole buffer's worth at hand: the sink gets the same piece the
    // full buffer would hand it, straight from the fetcher's data, without the copy.
    if (!Deliver(ContentFor(fetch, p, c_bufferSize, m_offset))) {
      rejected = true;
      TZL_LOG(DIAG_INFO, nullptr, "download rejected by target on Content (2)");
      return false;
    }
    k = c_bufferSize;
    m_offset += k;
  } else {
    // Fills just the free part of the buffer. With 60000 bytes in the 64 KiB buffer and n 10000, k
    // is 5536; the full buffer goes out and the remaining 4464 bytes start the next one.
    k = std::min<uint64_t>(n, c_bufferSize - m_bufferOffset);
    if (k > 0) {
      std::memcpy(m_buffer.get() + m_bufferOffset, p, k);
      // Must advance before the flush below, which computes the start of the buffered data from
      // m_offset.
      m_offset += k;
      m_bufferFetchId = fetchId;
      m_bufferOffset += static_cast<uint32_t>(k);
    }
    if (m_bufferOffset == c_bufferSize && !Flush(fetchId)) {
      TZL_LOG(DIAG_INFO, nullptr, "download rejected by target on Content (2)");
      return false;
    }
  }
  // A rest above 0 means that the buffer is empty now: it was either filled and flushed or
  // bypassed. So the rest can go out directly or be copied to the buffer's front.
  const uint64_t rest = n - k;
  if (rest > c_bufferSize - 1) {
    TZL_LOG(DIAG_NOISE, nullptr, "flushing %d bytes of data at offset %d for fetch ID %d and download %d (large flush)",
            rest, m_offset, fetchId, id);
    if (!Deliver(ContentFor(FindFetch(fetchId), p + k, static_cast<uint32_t>(rest), m_offset))) {
      rejected = true;
      TZL_LOG(DIAG_INFO, nullptr, "download rejected by target on Content (3)");
      return false;
    }
  } else if (rest > 0) {
    std::memcpy(m_buffer.get(), p + k, rest);
    m_bufferFetchId = fetchId;
    m_bufferOffset = static_cast<uint32_t>(rest);
  }
  // Advanced only now, because the direct delivery above needs the position of its first byte.
  m_offset += rest;
  // Reaching the end of a known span completes the download. With an unknown size, a fetch that
  // ends well decides it in End.
  if (expectedSize != kDownloadSizeUnknown && m_offset == m_request.offset + expectedSize && !m_complete) {
    TZL_LOG(DIAG_DEBUG, nullptr, "download ID %d completed on Content() call", id);
    // The last bytes may still be buffered and must go out first, as Deliver refuses everything
    // once m_complete is set.
    if (m_bufferFetchId == fetchId && !Flush(fetchId)) return false;
    WriteResult(DOWNLOAD_OK);
    CompleteOk(fetchId);
  }
  return true;
}

// Hands the buffered bytes to the sink. The buffer is emptied even when the sink refuses, so the
// same bytes are not offered twice. The ID must be that of the fetch owning the buffer.
bool ActiveDownload::Flush(uint64_t fetchId) {
  if (!TZL_CHECK(fetchId == m_bufferFetchId)) return false;
  bool ok = true;
  if (m_bufferOffset > 0) {
    // The position already includes the buffered bytes: at 70000 with 4464 buffered, the data
    // starts at 65536.
    const uint64_t at = m_offset - m_bufferOffset;
    TZL_LOG(DIAG_NOISE, nullptr, "flushing %d bytes of data at offset %d for fetch ID %d and download %d",
            m_bufferOffset, at, fetchId, id);
    ok = Deliver(ContentFor(FindFetch(fetchId), m_buffer.get(), m_bufferOffset, at));
    if (!ok) {
      rejected = true;
      TZL_LOG(DIAG_INFO, nullptr, "download rejected by target on Flush");
    }
  }
  m_bufferOffset = 0;
  m_bufferFetchId = ~0ull;
  return ok;
}

// The one way for content to reach the sink. The digest takes only accepted bytes, in delivery
// order, so it matches what the sink received.
bool ActiveDownload::Deliver(const DownloadContent& content) {
  if (m_complete) return false;
  const bool ok = sink->OnContent(id, content);
  if (ok && retry) MD5Update(&m_md5, content.data, content.size);
  return ok;
}

// Asks the fetcher to stop. The entry stays in m_fetch; End removes it.
FetchResult ActiveDownload::CancelFetch(uint64_t fetchId, FetchResult reason) {
  ActiveFetch* fetch = FindFetch(fetchId);
  if (!TZL_CHECK(fetch != nullptr)) return FETCH_ERR_UNKNOWN_ID;
  // Buffered bytes already count in m_offset, so they are delivered before the cancel; dropping
  // them would leave a gap in what the sink receives.
  if (m_bufferFetchId == fetchId) {
    if (m_bufferOffset > 0) {
      Flush(fetchId);
    } else {
      m_bufferFetchId = ~0ull;
    }
    fetch = FindFetch(fetchId);
  }
  std::shared_ptr<Fetcher> fetcher = fetch->host->server->fetcher;
  if (!fetcher) return FETCH_ERR_UNKNOWN_ID;
  if (reason == FETCH_CANCELED) {
    fetcher->Cancel(fetchId);
  } else {
    fetcher->Abort(fetchId, reason);
  }
  return FETCH_OK;
}

void ActiveDownload::Penalise(ActiveFetch& fetch, double multiplier, uint64_t now) {
  // The penalty's parameters come from the server set, so there is no penalty once the set is
  // gone.
  std::shared_ptr<StandardDownloadServerSet> set = m_serverSet.lock();
  if (!set) return;
  TZL_LOG(DIAG_DEBUG, nullptr, "applying error penalty to host %s (multiplier %f), fetch ID %d, download %d",
          fetch.host->Text(), multiplier, fetch.fetchId, id);
  fetch.host->ApplyPenalty(multiplier, set->penaltyParams(), now);
}

// Settles a finished fetch. Its result becomes a penalty for the host, a refunded attempt or a
// failure of the download; then the buffer is flushed, the attempt limit is applied and the entry
// is removed. An error of one host does not by itself fail the download.
void ActiveDownload::End(uint64_t fetchId, FetchResult result) {
  // Keeps this object alive until the return, since completing, retiring or removing the last
  // fetch can release the other references.
  hvz::intrusive_ptr<ActiveDownload> self(this);
  if (!TZL_CHECK(FindFetch(fetchId) != nullptr)) return;
  std::shared_ptr<StandardDownloaderImpl> engine = m_engine.lock();
  if (!engine || !m_serverSet.lock()) {
    RemoveFetch(fetchId);
    return;
  }
  engine->CheckThread();
  TZL_LOG(DIAG_NOISE, nullptr, "End() called for fetch ID %d of download %d: %s", fetchId, id, result);
  const DownloaderParams& p = engine->params();
  const uint64_t now = MonotonicNow();
  DownloadResult r = DOWNLOAD_OK;
  // A fetch that ends well or is canceled gives its attempt back.
  bool refund = result == FETCH_OK || result == FETCH_CANCELED;
  switch (result) {
    case FETCH_OK:
      if (!m_started) {
        DownloadResourceInfo info;
        info.downloadId = id;
        info.offset = m_request.offset;
        info.size = 0;
        info.totalSize = totalSize;
        if (!sink->OnInfo(id, info)) {
          rejected = true;
          r = DOWNLOAD_ERR_REJECTED;
        }
        TZL_LOG(DIAG_ERROR, nullptr, "unexpected call to ActiveDownload::End(%d, FETCH_OK) (download not started)",
                fetchId);
        m_started = true;
      }
      break;
    case FETCH_CANCELED:
      break;
    case FETCH_ERR_REJECTED:
      // The sink refused, not the host: the download ends and the host gets no penalty.
      if (rejected) {
        r = DOWNLOAD_ERR_REJECTED;
      } else if (FindFetch(fetchId)->misbehaved) {
        // The server sent what was not asked for (it ignores ranges, say): a protocol error of
        // the host that uses an attempt, so such a server is given up on, not asked for ever.
        Penalise(*FindFetch(fetchId), p.protocolErrorPenalty, now);
      } else {
        // A racing fetch that fell behind, or data of a host the download no longer takes:
        // nothing wrong with the host.
        FindFetch(fetchId)->canceled = true;
        refund = true;
      }
      break;
    case FETCH_ERR_UNKNOWN_ID:
    case FETCH_ERR_INVALID_ARGUMENT:
    case FETCH_ERR_FAILURE:
      TZL_LOG(DIAG_ERROR, nullptr, "internal error: unexpected fetch error for download %d: %s", id, result);
      r = DOWNLOAD_ERR_FAILURE;
      break;
    case FETCH_ERR_NOT_FOUND:
    case FETCH_ERR_ACCESS_DENIED:
      // Noted before ServiceDownload runs, so the entry is in place for whatever that does next.
      // The fetch is looked up again afterwards, as the list may have changed.
      FindFetch(fetchId)->host->AddNotFound(m_request, now + p.notFoundHoldTime);
      engine->ServiceDownload(this, now);
      Penalise(*FindFetch(fetchId), p.notFoundPenalty, now);
      break;
    case FETCH_ERR_SERVER:
      Penalise(*FindFetch(fetchId), p.serverErrorPenalty, now);
      break;
    case FETCH_ERR_PROTOCOL:
      Penalise(*FindFetch(fetchId), p.protocolErrorPenalty, now);
      break;
    case FETCH_ERR_NETWORK:
    case FETCH_ERR_NAME:
    case FETCH_ERR_TIMED_OUT:
      // A time-out (the fetcher's connect or transfer time-out, or the watchdog's) is a failure
      // of the host like a network error.
      Penalise(*FindFetch(fetchId), p.networkErrorPenalty, now);
      break;
    // Neither penalty nor refund: the host is not blamed, but the attempt stays used.
    case FETCH_ERR_TOO_MANY_REQUESTS:
      TZL_LOG(DIAG_ERROR, nullptr, "internal error: fetcher failed for download %d: %s", id, result);
      break;
    default:
      TZL_CHECK(result != FETCH_ERR_PLATFORM_NOT_SUPPORTED);
      break;
  }
  // Has to come before RemoveFetch, which discards what the removed fetch left in the buffer.
  if (m_bufferFetchId == fetchId) Flush(fetchId);
  // Tested after the flush, because the flush itself may have met a refusal.
  if (r == DOWNLOAD_OK && rejected) r = DOWNLOAD_ERR_REJECTED;
  // A list of one holds just the fetch that is ending, so no other can still deliver. A retry
  // download then goes on as an ordinary one, no longer tied to a single host; any other fails as
  // not available.
  if (limitExceeded && m_fetch.size() == 1 && result != FETCH_OK && r == DOWNLOAD_OK) {
    if (retry) {
      std::string url;
      if (m_retryHost) {
        URL u = m_retryHost->server->url;
        u.Resolve(URL(m_request.url, URL::kPath | URL::kQuery));
        url = u.ToString();
      }
      TZL_LOG(DIAG_WARNING, nullptr, "dropping retry flag for download ID %s (%s, offset %s, size %s)",
              std::to_string(id), url, std::to_string(m_request.offset), SizeText(m_request.size));
      m_retryHost = nullptr;
      retry = false;
      limitExceeded = false;
    } else {
      r = DOWNLOAD_ERR_NOT_AVAILABLE;
    }
  }
  if (r != DOWNLOAD_OK) {
    // Fail comes first, while the fetch is still listed: Retire then marks the download as
    // retired, and RemoveFetch drops it once the list is empty.
    Fail(r);
    RemoveFetch(fetchId);
    return;
  }
  if (refund && attempts > 0) --attempts;
  if (result != FETCH_OK) {
    RemoveFetch(fetchId);
    return;
  }
  bool incomplete = false;
  if (!m_complete) {
    // With an unknown size, the end of a good fetch is taken as the end of the data. Otherwise
    // every byte must be there: from offset 100 with 50 expected, position 150 is complete and 130
    // is not.
    if (expectedSize == kDownloadSizeUnknown || m_offset - m_request.offset == expectedSize) {
      WriteResult(DOWNLOAD_OK);
      CompleteOk(fetchId);
    } else {
      TZL_LOG(DIAG_NOISE, nullptr,
              "download %d incomplete as fetch ID %d completes (request offset/size %d/%s, download size %d, "
              "complete %d)",
              id, fetchId, m_request.offset, SizeText(m_request.size), expectedSize, m_offset - m_request.offset);
      incomplete = true;
    }
  }
  // The check covers a fetch that ended well without a Begin, where no host has been chosen.
  if (retry && TZL_CHECK(m_retryHost != nullptr)) m_retryHost->AddServed(m_request, now + p.servedHoldTime);
  // Removed before Retire, so that a download whose only fetch this was leaves nothing to track.
  RemoveFetch(fetchId);
  if (m_complete) {
    Retire();
  } else if (incomplete) {
    engine->OnTick();
  }
}

// Completes the download with an error unless it is complete already, then winds it down in either
// case.
void ActiveDownload::Fail(DownloadResult result) {
  hvz::intrusive_ptr<ActiveDownload> self(this);
  if (std::shared_ptr<StandardDownloaderImpl> engine = m_engine.lock()) engine->CheckThread();
  if (!m_started) {
    DownloadResourceInfo info;
    info.downloadId = id;
    info.offset = 0;
    info.size = 0;
    info.totalSize = kDownloadSizeUnknown;
    sink->OnInfo(id, info);
    m_started = true;
  }
  if (!m_complete) {
    // Bytes still buffered are dropped: the sink hears nothing after its completion, and the
    // download has failed anyway.
    if (m_bufferOffset > 0) {
      TZL_LOG(DIAG_NOISE, nullptr, "dropping %d buffered bytes of download %d", m_bufferOffset, id);
      m_bufferOffset = 0;
      m_bufferFetchId = ~0ull;
    }
    // Written before Finish, which invokes the completion.
    WriteResult(result);
    Finish(result);
  }
  Retire();
}

// For a result other than DOWNLOAD_OK the recorded event carries neither an address nor a digest.
void ActiveDownload::Finish(DownloadResult result) {
  if (!TZL_CHECK(!m_complete)) return;
  m_complete = true;
  sink->OnComplete(id, result);
  RecordEvent(result, nullptr);
  completion.Invoke();
}

// Reports success but does not retire the download; other fetches stay listed until End or
// CompleteWithoutFetch calls Retire.
void ActiveDownload::CompleteOk(uint64_t fetchId) {
  if (!TZL_CHECK(!m_complete)) return;
  m_complete = true;
  sink->OnComplete(id, DOWNLOAD_OK);
  RecordEvent(DOWNLOAD_OK, FindFetch(fetchId));
  completion.Invoke();
}

void ActiveDownload::CompleteWithoutFetch() {
  hvz::intrusive_ptr<ActiveDownload> self(this);
  if (m_complete) return;
  WriteResult(DOWNLOAD_OK);
  CompleteOk(0);
  Retire();
}

// Only retry downloads are recorded, as only their data is digested.
void ActiveDownload::RecordEvent(DownloadResult result, const ActiveFetch* fetch) {
  if (!retry) return;
  std::shared_ptr<StandardDownloaderImpl> engine = m_engine.lock();
  if (!engine) return;
  FetchEvent event;
  event.size = m_request.size;
  event.offset = m_request.offset;
  // The path may be null, which a std::string cannot be assigned from.
  event.path = m_request.url.path() ? m_request.url.path() : "";
  event.fallback = tierTwo;
  // Without a fetch, the event names the host that the retry download settled on.
  const detail::DlHost* host = fetch ? fetch->host : m_retryHost;
  if (result == DOWNLOAD_OK && host) {
    char address[64];
    host->address.ToText(address, sizeof address);
    event.properties[FetchEvent::kAddress] = address;
    uint8_t digest[16];
    // Finishing wipes m_md5, so the digest can be taken only once. Both callers test m_complete
    // first, which limits this to one run per download.
    MD5Final(&m_md5, digest);
    char hex[33];
    HexEncode(digest, sizeof digest, hex);
    hex[32] = '\0';
    event.properties[FetchEvent::kDigest] = hex;
  }
  event.properties[FetchEvent::kResult] = DownloadResultName(result);
  std::shared_ptr<StandardDownloadServerSet> set = m_serverSet.lock();
  engine->analyzer().Record(std::move(event), set && set->CountFallbackServers() > 0);
}

// Cancels the remaining fetches and hands the download to the engine. keep is true only for the
// first call that finds fetches listed; the download is then tracked until RemoveFetch takes out
// the last one.
void ActiveDownload::Retire() {
  hvz::intrusive_ptr<ActiveDownload> self(this);
  std::shared_ptr<StandardDownloaderImpl> engine = m_engine.lock();
  const bool keep = !m_fetch.empty() && !retired;
  if (keep) {
    TZL_LOG(DIAG_NOISE, nullptr, "tracking retired download ID %d, %d fetch operations remaining", id, m_fetch.size());
    retired = true;
  }
  for (size_t i = 0; i < m_fetch.size(); ++i) {
    if (m_fetch[i].canceled) continue;
    // Marked before the cancel, so that a nested call to Retire does not cancel the same fetch
    // twice.
    m_fetch[i].canceled = true;
    CancelFetch(m_fetch[i].fetchId);
  }
  if (engine) engine->RetireDownload(this, keep);
}

// Takes a fetch out of the list and its host's count, then lets the engine go on with other work.
void ActiveDownload::RemoveFetch(uint64_t fetchId) {
  hvz::intrusive_ptr<ActiveDownload> self(this);
  std::shared_ptr<StandardDownloaderImpl> engine = m_engine.lock();
  if (engine) {
    engine->CheckThread();
    engine->CheckFetchCounts();
  }
  if (!TZL_CHECK(!m_fetch.empty())) return;
  auto it = m_fetch.begin();
  while (it != m_fetch.end() && it->fetchId != fetchId) ++it;
  if (!TZL_CHECK(it != m_fetch.end())) return;
  // Bytes still buffered from this fetch are lost here; a caller that wants them flushes first, as
  // End does.
  if (m_bufferFetchId == fetchId) {
    m_bufferOffset = 0;
    m_bufferFetchId = ~0ull;
  }
  // The host is touched only while the engine exists, and before the erase, which invalidates the
  // iterator.
  if (engine && TZL_CHECK(it->host->numFetch > 0)) --it->host->numFetch;
  m_fetch.erase(it);
  TZL_LOG(DIAG_NOISE, nullptr, "removed fetch ID %d from download %d (%d fetch operations remaining)", fetchId, id,
          m_fetch.size());
  if (!engine) return;
  // With its last fetch gone, a retired download no longer needs tracking. The engine may give up
  // its reference here, which self outlasts.
  if (retired && m_fetch.empty()) {
    TZL_LOG(DIAG_NOISE, nullptr, "retired download ID %d complete", id);
    engine->DropRetired(this);
  }
  engine->CheckFetchCounts();
  const uint64_t now = MonotonicNow();
  // The end of a fetch can make room for others, so pending work is resumed right away.
  engine->ResumePending(now);
  engine->OnTick();
}

}  // namespace tzl
