/*
 * Callbacks are expected in the order start, information, contents, completion. OnStart sets the
 * identifier that later callbacks are compared with, and OnInfo sets the offset from which
 * OnContent measures progress. DownloadBufferSink runs the base method first, then applies its
 * limit and appends only content that continues its buffer exactly.
 */
#include "content/download/download_sink.h"

#include <algorithm>

#include "net/base/diag_log.h"

namespace quarn {

DownloadSink::DownloadSink() {
  // Nothing known yet: no offset, no size, no total.
  m_info.downloadId = 0;
  m_info.offset = 0;
  m_info.size = 0;
  m_info.totalSize = tzl::kDownloadSizeUnknown;
}

bool DownloadSink::CheckId(uint64_t downloadId) const {
  if (downloadId == m_downloadId) return true;
  TZL_LOG(tzl::DIAG_ERROR, "DownloadSink", "download ID mismatch (expected %d, got %d)", m_downloadId, downloadId);
  return false;
}

void DownloadSink::OnStart(uint64_t downloadId, const tzl::DownloadRequest& request) {
  m_downloadId = downloadId;
  m_request = request;
}

bool DownloadSink::OnInfo(uint64_t downloadId, const tzl::DownloadResourceInfo& info) {
  if (!CheckId(downloadId)) return false;
  m_info = info;
  return true;
}

// The count is the end of this content relative to the start, not a running sum: with a start of
// 100, 30 bytes at 120 give 50.
bool DownloadSink::OnContent(uint64_t downloadId, const tzl::DownloadContent& content) {
  if (!CheckId(downloadId)) return false;
  if (content.offset < m_info.offset) {
    TZL_LOG(tzl::DIAG_ERROR, "DownloadSink", "content at %d lies ahead of the download offset %d", content.offset,
            m_info.offset);
    return false;
  }
  m_received = content.offset + content.size - m_info.offset;
  return true;
}

void DownloadSink::OnComplete(uint64_t downloadId, tzl::DownloadResult result) {
  if (!CheckId(downloadId)) return;
  m_result = result;
  m_complete = true;
}

bool DownloadBufferSink::OnInfo(uint64_t downloadId, const tzl::DownloadResourceInfo& info) {
  if (!DownloadSink::OnInfo(downloadId, info)) return false;
  if (info.size == tzl::kDownloadSizeUnknown) return true;
  // Only a size above the limit is refused. By now the base has already stored the information, so
  // info() shows the refused size.
  if (m_limit != 0 && info.size > m_limit) {
    TZL_LOG(tzl::DIAG_WARNING, "DownloadSink", "download size (%d bytes) exceeds size limit (%d bytes)", info.size,
            m_limit);
    return false;
  }
  m_buffer.reserve(static_cast<size_t>(std::min<uint64_t>(info.size, kMaxReserve)));
  return true;
}

bool DownloadBufferSink::OnContent(uint64_t downloadId, const tzl::DownloadContent& content) {
  if (!DownloadSink::OnContent(downloadId, content)) return false;
  // The base has already advanced m_received, so after a refusal here received() can exceed the
  // buffer's size.
  if (m_limit != 0 && m_received > m_limit) {
    TZL_LOG(tzl::DIAG_WARNING, "DownloadSink", "download size limit exceeded");
    return false;
  }
  if (content.offset - m_info.offset != m_buffer.size()) {
    TZL_LOG(tzl::DIAG_ERROR, "DownloadSink", "download content delivered out-of-order");
    return false;
  }
  m_buffer.insert(m_buffer.end(), content.data, content.data + content.size);
  return true;
}

}  // namespace quarn
