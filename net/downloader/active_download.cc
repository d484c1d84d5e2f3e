// The fetch callbacks of a download: data in order without gaps or repeats, sizes, penalties per
// fetch result, completion and wind-down.
#include "net/downloader/active_download.h"

#include "net/base/util.h"
#include "net/downloader/standard_downloader_impl.h"

namespace tzl {

namespace {

// Data this far behind the download's position is refused as lagging.
constexpr uint64_t kContentLag = 262144;

}  // namespace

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
      m_serverSet(std::move(serverSet)) {}

ActiveDownload::~ActiveDownload() {
  if (!m_fetch.empty()) {
    TZL_LOG(DIAG_ERROR, nullptr, "unclean shutdown: incomplete fetch operations on destuction of download %d", id);
    for (const ActiveFetch& f : m_fetch) {
      TZL_LOG(DIAG_INFO, nullptr, "- fetch ID %d still listed for deleted download %d", f.fetchId, id);
      if (f.host && f.host->numFetch > 0) --f.host->numFetch;
    }
  }
  TZL_LOG(DIAG_NOISE, nullptr, "download ID %d deleted", id);
}

ActiveFetch* ActiveDownload::FindFetch(uint64_t fetchId) {
  for (ActiveFetch& f : m_fetch) {
    if (f.fetchId == fetchId) return &f;
  }
  return nullptr;
}

bool ActiveDownload::HasLiveFetch() const {
  for (const ActiveFetch& f : m_fetch) {
    if (!f.canceled) return true;
  }
  return false;
}

void ActiveDownload::Init(uint64_t fetchId, const FetchRequest* request) {
  TZL_LOG(DIAG_NOISE, nullptr, "Init() called for fetch ID %d of download %d", fetchId, id);
  detail::DlHost* host = std::exchange(m_startingHost, nullptr);
  if (!TZL_CHECK(host != nullptr) || !TZL_CHECK(FindFetch(fetchId) == nullptr)) return;
  const uint64_t now = MonotonicNow();
  ActiveFetch f;
  f.fetchId = fetchId;
  f.host = host;
  if (request) f.address = request->resource.address;
  f.lastData = f.lastSample = now;
  m_fetch.push_back(f);
  ++host->numFetch;
  TZL_LOG(DIAG_NOISE, nullptr, "added fetch ID %d to download %d (%d total fetch operations for request)", fetchId, id,
          m_fetch.size());
}

void ActiveDownload::Issue(uint64_t fetchId, const FetchResource*) {
  TZL_LOG(DIAG_NOISE, nullptr, "Issue() called for fetch ID %d of download %d", fetchId, id);
  if (ActiveFetch* f = FindFetch(fetchId)) f->issued = MonotonicNow();
}

bool ActiveDownload::Begin(uint64_t fetchId, const FetchResource* resource) {
  TZL_LOG(DIAG_NOISE, nullptr,
          "Begin() called for fetch ID %d of download %d: resource.offset=%d, resource.size=%d, "
          "resource.totalSize=%d",
          fetchId, id, resource->offset, resource->size, resource->totalSize);
  if (rejected) return false;
  if (resource->offset < m_request.offset) {
    TZL_LOG(DIAG_ERROR, nullptr, "data rejected for set '%s', path '%s', offset %d: received resource offset %d",
            m_request.SetName(), m_request.url, m_request.offset, resource->offset);
    TZL_LOG(DIAG_ERROR, nullptr, " from %s, %s", resource->address, resource->url);
    return false;
  }
  if (resource->offset > m_offset) {
    TZL_LOG(DIAG_ERROR, nullptr, "data rejected for set '%s', path '%s': skipped content", m_request.SetName(),
            m_request.url);
    TZL_LOG(DIAG_ERROR, nullptr, " from %s, %s", resource->address, resource->url);
    return false;
  }
  ActiveFetch* fetch = FindFetch(fetchId);
  if (!TZL_CHECK(fetch != nullptr)) return false;
  const bool dynamic = (m_request.flags & DOWNLOAD_FLAG_DYNAMIC) != 0;
  if (m_started) {
    if (totalSize == kDownloadSizeUnknown && resource->totalSize != kDownloadSizeUnknown) {
      totalSize = resource->totalSize;
    }
    if (expectedSize == kDownloadSizeUnknown && resource->totalSize != kDownloadSizeUnknown) {
      expectedSize = std::min(m_request.size, resource->totalSize - resource->offset);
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
    uint64_t expected = kDownloadSizeUnknown;
    if (resource->totalSize != kDownloadSizeUnknown && resource->totalSize >= resource->offset) {
      expected = std::min(m_request.size, resource->totalSize - resource->offset);
    }
    DownloadResourceInfo info;
    info.downloadId = id;
    info.offset = m_request.offset;
    info.size = expected;
    info.totalSize = resource->totalSize;
    if (!sink->OnInfo(id, info)) {
      TZL_LOG(DIAG_INFO, nullptr, "download rejected by target on Begin");
      rejected = true;
      return false;
    }
    expectedSize = expected;
    totalSize = resource->totalSize;
    m_started = true;
    if (retry) {
      // The first host to answer serves the whole retry download.
      m_retryHost = fetch->host;
      for (ActiveFetch& other : m_fetch) {
        if (other.canceled || other.host == m_retryHost) continue;
        CancelFetch(other);
        other.canceled = true;
      }
      fetch = FindFetch(fetchId);
    }
  }
  const uint64_t now = MonotonicNow();
  fetch->lastData = fetch->lastSample = now;
  fetch->begun = true;
  fetch->startTimeout = false;
  if (m_request.type == DOWNLOAD_REQ_SIZE && !m_complete) {
    TZL_LOG(DIAG_DEBUG, nullptr, "download ID %d (size request) complete on Begin() call", id);
    WriteResult(DOWNLOAD_OK);
    CompleteOk(fetchId);
  }
  return true;
}

bool ActiveDownload::Content(uint64_t fetchId, const uint8_t* data, uint64_t offset, uint32_t size) {
  const uint64_t now = MonotonicNow();
  TZL_LOG(DIAG_NOISE, nullptr, "Content() called for fetch ID %d of download %d with offset %d and size %d", fetchId,
          id, offset, size);
  std::shared_ptr<StandardDownloaderImpl> engine = m_engine.lock();
  if (rejected || !engine) return false;
  if (offset > m_offset) {
    TZL_LOG(DIAG_ERROR, nullptr, "data offset violation by fetcher: current offset=%d, content offset=%d", m_offset,
            offset);
    return false;
  }
  engine->CountBytes(size, now);
  std::shared_ptr<StandardDownloadServerSet> set = m_serverSet.lock();
  if (set) set->AddBytes(size, now);
  if (m_offset - offset >= kContentLag) {
    TZL_LOG(DIAG_WARNING, nullptr, "fetcher content lag, data rejected");
    return false;
  }
  ActiveFetch* fetch = FindFetch(fetchId);
  if (!TZL_CHECK(fetch != nullptr)) return false;
  if (retry && m_retryHost && fetch->host != m_retryHost) {
    TZL_LOG(DIAG_WARNING, nullptr, "rejecting retry data from host %s", fetch->host->Text());
    return false;
  }
  if (now > fetch->lastData) fetch->host->Update(size, now - fetch->lastData, now);
  fetch->lastData = fetch->lastSample = now;
  fetch->dataTimeout = false;

  const uint64_t skip = m_offset - offset;
  if (skip > engine->params().raceThreshold) return false;
  if (skip >= size) return true;
  uint64_t n = size - skip;
  if (expectedSize != kDownloadSizeUnknown && m_offset + n > m_request.offset + expectedSize) {
    TZL_LOG(DIAG_WARNING, nullptr,
            "received bytes beyond expected span. Rec-Offset: '%d' Rec-Size: '%d' Exp-Offset: '%d' Exp-Size: '%d'",
            m_offset, n, m_request.offset, expectedSize);
    n = m_request.offset + expectedSize - m_offset;
  }
  if (n > 0) {
    DownloadContent content;
    content.data = data + skip;
    content.size = static_cast<uint32_t>(n);
    content.offset = m_offset;
    content.address = fetch->address;
    content.url = fetch->host->server->url;
    if (!Deliver(content)) {
      rejected = true;
      TZL_LOG(DIAG_INFO, nullptr, "download rejected by target on Content (3)");
      return false;
    }
    m_offset += n;
  }
  if (expectedSize != kDownloadSizeUnknown && m_offset == m_request.offset + expectedSize && !m_complete) {
    TZL_LOG(DIAG_DEBUG, nullptr, "download ID %d completed on Content() call", id);
    WriteResult(DOWNLOAD_OK);
    CompleteOk(fetchId);
  }
  return true;
}

bool ActiveDownload::Deliver(const DownloadContent& content) {
  if (m_complete) return false;
  return sink->OnContent(id, content);
}

FetchResult ActiveDownload::CancelFetch(ActiveFetch& fetch) {
  std::shared_ptr<Fetcher> fetcher = fetch.host->server->fetcher;
  if (!fetcher) return FETCH_ERR_UNKNOWN_ID;
  fetcher->Cancel(fetch.fetchId);
  return FETCH_OK;
}

void ActiveDownload::Penalise(ActiveFetch& fetch, double multiplier, uint64_t now) {
  std::shared_ptr<StandardDownloadServerSet> set = m_serverSet.lock();
  if (!set) return;
  TZL_LOG(DIAG_DEBUG, nullptr, "applying error penalty to host %s (multiplier %f), fetch ID %d, download %d",
          fetch.host->Text(), multiplier, fetch.fetchId, id);
  fetch.host->ApplyPenalty(multiplier, set->penaltyParams(), now);
}

void ActiveDownload::End(uint64_t fetchId, FetchResult result) {
  hvz::intrusive_ptr<ActiveDownload> self(this);
  ActiveFetch* fetch = FindFetch(fetchId);
  if (!TZL_CHECK(fetch != nullptr)) return;
  std::shared_ptr<StandardDownloaderImpl> engine = m_engine.lock();
  if (!engine || !m_serverSet.lock()) {
    RemoveFetch(fetchId);
    return;
  }
  TZL_LOG(DIAG_NOISE, nullptr, "End() called for fetch ID %d of download %d: %s", fetchId, id, result);
  const DownloaderParams& p = engine->params();
  const uint64_t now = MonotonicNow();
  DownloadResult r = DOWNLOAD_OK;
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
      if (rejected) {
        r = DOWNLOAD_ERR_REJECTED;
      } else {
        fetch->canceled = true;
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
      fetch->host->AddNotFound(m_request, now + p.notFoundHoldTime);
      Penalise(*fetch, p.notFoundPenalty, now);
      break;
    case FETCH_ERR_SERVER:
      Penalise(*fetch, p.serverErrorPenalty, now);
      break;
    case FETCH_ERR_PROTOCOL:
      Penalise(*fetch, p.protocolErrorPenalty, now);
      break;
    case FETCH_ERR_NETWORK:
    case FETCH_ERR_NAME:
    case FETCH_ERR_TIMED_OUT:
      Penalise(*fetch, p.networkErrorPenalty, now);
      break;
    case FETCH_ERR_TOO_MANY_REQUESTS:
      TZL_LOG(DIAG_ERROR, nullptr, "internal error: fetcher failed for download %d: %s", id, result);
      break;
    default:
      TZL_CHECK(result != FETCH_ERR_PLATFORM_NOT_SUPPORTED);
      break;
  }
  if (r == DOWNLOAD_OK && rejected) r = DOWNLOAD_ERR_REJECTED;
  if (limitExceeded && m_fetch.size() == 1 && result != FETCH_OK && r == DOWNLOAD_OK) {
    r = DOWNLOAD_ERR_NOT_AVAILABLE;
  }
  if (r != DOWNLOAD_OK) {
    Fail(r);
    RemoveFetch(fetchId);
    return;
  }
  if ((result == FETCH_OK || result == FETCH_CANCELED) && attempts > 0) --attempts;
  if (result != FETCH_OK) {
    RemoveFetch(fetchId);
    return;
  }
  bool incomplete = false;
  if (!m_complete) {
    if (expectedSize == kDownloadSizeUnknown || m_offset - m_request.offset == expectedSize) {
      WriteResult(DOWNLOAD_OK);
      CompleteOk(fetchId);
    } else {
      TZL_LOG(DIAG_NOISE, nullptr,
              "download %d incomplete as fetch ID %d completes (request offset/size %d/%s, download size %d, "
              "complete %d)",
              id, fetchId, m_request.offset, std::to_string(m_request.size), expectedSize, m_offset - m_request.offset);
      incomplete = true;
    }
  }
  if (retry && m_retryHost) m_retryHost->AddServed(m_request, now + p.servedHoldTime);
  RemoveFetch(fetchId);
  if (m_complete) {
    Retire();
  } else if (incomplete) {
    engine->OnTick();
  }
}

void ActiveDownload::Fail(DownloadResult result) {
  hvz::intrusive_ptr<ActiveDownload> self(this);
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
    WriteResult(result);
    Finish(result);
  }
  Retire();
}

void ActiveDownload::Finish(DownloadResult result) {
  if (!TZL_CHECK(!m_complete)) return;
  m_complete = true;
  sink->OnComplete(id, result);
  completion.Invoke();
}

void ActiveDownload::CompleteOk(uint64_t) {
  if (!TZL_CHECK(!m_complete)) return;
  m_complete = true;
  sink->OnComplete(id, DOWNLOAD_OK);
  completion.Invoke();
}

void ActiveDownload::Retire() {
  hvz::intrusive_ptr<ActiveDownload> self(this);
  std::shared_ptr<StandardDownloaderImpl> engine = m_engine.lock();
  const bool keep = !m_fetch.empty() && !retired;
  if (keep) {
    TZL_LOG(DIAG_NOISE, nullptr, "tracking retired download ID %d, %d fetch operations remaining", id, m_fetch.size());
    retired = true;
  }
  for (ActiveFetch& f : m_fetch) {
    if (f.canceled) continue;
    CancelFetch(f);
    f.canceled = true;
  }
  if (engine) engine->RetireDownload(this, keep);
}

void ActiveDownload::RemoveFetch(uint64_t fetchId) {
  hvz::intrusive_ptr<ActiveDownload> self(this);
  std::shared_ptr<StandardDownloaderImpl> engine = m_engine.lock();
  if (!TZL_CHECK(!m_fetch.empty())) return;
  auto it = m_fetch.begin();
  while (it != m_fetch.end() && it->fetchId != fetchId) ++it;
  if (!TZL_CHECK(it != m_fetch.end())) return;
  if (TZL_CHECK(it->host->numFetch > 0)) --it->host->numFetch;
  m_fetch.erase(it);
  TZL_LOG(DIAG_NOISE, nullptr, "removed fetch ID %d from download %d (%d fetch operations remaining)", fetchId, id,
          m_fetch.size());
  if (!engine) return;
  if (retired && m_fetch.empty()) {
    TZL_LOG(DIAG_NOISE, nullptr, "retired download ID %d complete", id);
    engine->DropRetired(this);
  }
  engine->ResumePending(MonotonicNow());
  engine->OnTick();
}

}  // namespace tzl
