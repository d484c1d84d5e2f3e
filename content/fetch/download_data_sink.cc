/*
 * Receives the callbacks of a download, runs each block through the coder if there is one, and
 * stores the bytes in a file or a memory buffer. Prepare sets the target of an attempt, OnInfo
 * checks the size and makes room, OnContent appends, and OnComplete ends the attempt. Meanwhile
 * another thread can follow through the three Wait methods, which sleep on m_cv until the counters
 * and flags under m_mutex say enough.
 */
#include "content/fetch/download_data_sink.h"

#include <cstring>

#include "content/io/file_buffer_handler.h"
#include "content/keys/pangolin_coder.h"
#include "content/update/reporter.h"
#include "net/base/diag_log.h"
#include "net/base/util.h"

namespace quarn_ContainerlessUpdate {

namespace {
const char* const kChannel = "ContainerlessUpdate";
}

// A coder without a key counts as none, so blocks are then stored as received.
DownloadDataSink::DownloadDataSink(const quarn::PangolinCoder* coder, quarn::KeyRef objectKey)
    : m_coder(coder && coder->HasKey() ? coder : nullptr), m_objectKey(objectKey) {}

DownloadDataSink::~DownloadDataSink() { tzl::Free(m_buffer); }

// A buffer left by an earlier attempt stays here; OnInfo frees it once the new size is accepted.
void DownloadDataSink::Prepare(quarn::FileBufferHandler* file, uint64_t memoryLimit,
                               quarn::ContainerlessReporter* reporter, int progressCode, std::string urlPath) {
  m_file = file;
  m_memoryLimit = memoryLimit;
  m_reporter = reporter;
  m_progressCode = progressCode;
  m_urlPath = std::move(urlPath);
  m_written = 0;
  m_result = tzl::DOWNLOAD_OK;
}

// The caller now owns the bytes, which came from tzl::Allocate; the result is null if OnInfo never
// made a buffer.
uint8_t* DownloadDataSink::TakeBuffer() {
  uint8_t* b = m_buffer;
  m_buffer = nullptr;
  return b;
}

bool DownloadDataSink::Progress() {
  if (!m_reporter) return true;
  if (m_reporter->OnProgress(m_progressCode, m_urlPath.c_str(), m_written, m_expected, 0, 0, 1)) return true;
  // Tells a stop asked for by the reporter from the other reasons OnContent returns false.
  m_stoppedByReporter = true;
  return false;
}

bool DownloadDataSink::OnInfo(uint64_t downloadId, const tzl::DownloadResourceInfo& info) {
  if (!quarn::DownloadSink::OnInfo(downloadId, info)) return false;
  // Without a total the object's end cannot be known (a chunked reply, for one). A download
  // that failed before any response also comes here, with nothing in it.
  if (info.totalSize == tzl::kDownloadSizeUnknown) {
    if (info.size != 0) TZL_LOG(tzl::DIAG_ERROR, kChannel, "refusing '%s': the server gives no size", m_urlPath);
    return false;
  }
  // A request for 4096 bytes of a large archive expects 4096, not the archive's total.
  const uint64_t expected = m_request.size != tzl::kDownloadSizeUnknown ? m_request.size : info.totalSize;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_expected = expected;
  }
  if (m_file) {
    // Whatever an earlier attempt wrote goes; the file is made again for this one.
    m_file->Close(true);
    quarn::QueryParams q;
    q.kind = quarn::QUERY_MAX_SIZE;
    q.maxSize = m_expected;
    const quarn::QueryResult r = m_file->Execute(q);
    if (r.result != quarn::E_SUCCESS) {
      // Kept because the false returned below does not say what went wrong with the file.
      m_localError = r.result;
      return false;
    }
  } else {
    // The buffer is sized from the server's answer: never beyond what the object may be.
    if (m_expected > m_memoryLimit) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "refusing '%s': %d bytes exceed the object's bound of %d bytes", m_urlPath,
              m_expected, m_memoryLimit);
      return false;
    }
    tzl::Free(m_buffer);
    m_buffer = static_cast<uint8_t*>(tzl::Allocate(static_cast<size_t>(m_expected)));
  }
  {
    // Set only after the file or buffer is ready, so a thread let through by WaitForInfo finds the
    // room made and m_expected valid.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_written = 0;
    m_infoSeen = true;
  }
  m_cv.notify_all();
  // The answer to the first call is not used: a stop counts from the first content on.
  if (m_reporter) m_reporter->OnProgress(m_progressCode, m_urlPath.c_str(), 0, m_expected, 0, 0, 1);
  return true;
}

bool DownloadDataSink::OnContent(uint64_t downloadId, const tzl::DownloadContent& content) {
  if (!quarn::DownloadSink::OnContent(downloadId, content)) return false;
  // Position within the requested range: for a range from 1000, a block at 1500 gives 500, and 500
  // bytes must already be written. A block from before the range wraps to a huge value and is
  // refused too.
  const uint64_t at = content.offset - m_info.offset;
  if (at != m_written || m_written + content.size != m_received) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Content called out of order.");
    return false;
  }
  // This check keeps m_written within m_expected, so the subtraction cannot wrap. With 90 of 100
  // bytes written, a block of 11 is refused.
  if (content.size > m_expected - m_written) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "refusing '%s': more than the %d bytes expected", m_urlPath, m_expected);
    return false;
  }
  m_peer = content.address;
  if (m_file) {
    const uint8_t* data = content.data;
    if (m_coder) {
      m_scratch.assign(content.data, content.data + content.size);
      // The coder gets the offset in the object, not the one in the range, and works on a copy so
      // the received block stays unchanged.
      m_coder->Apply(m_scratch.data(), m_objectKey, content.offset, content.size);
      data = m_scratch.data();
    }
    if (const quarn::Result r = quarn::WriteSpan(m_file, at, data, content.size)) {
      m_localError = r;
      return false;
    }
  } else {
    std::memcpy(m_buffer + at, content.data, content.size);
    if (m_coder) m_coder->Apply(m_buffer + at, m_objectKey, content.offset, content.size);
  }
  bool wake;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Raised only after the bytes are stored, so a waiter may read up to this count. It is woken
    // only at its mark: waiting for 65536 from zero, it sleeps through three blocks of 16384.
    m_written += content.size;
    wake = m_written >= m_wakeAt;
  }
  if (wake) m_cv.notify_all();
  return Progress();
}

void DownloadDataSink::OnComplete(uint64_t downloadId, tzl::DownloadResult result) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A completion with another id must not end the wait for the current download.
    if (!CheckId(downloadId)) return;
    if (m_request.flags & tzl::DOWNLOAD_FLAG_RETRY) {
      TZL_LOG(tzl::DIAG_INFO, kChannel, "A retried request is finished: %s (%d, %d) from %s", m_request.url,
              m_request.offset, m_request.size, m_peer);
    }
    // Closed before the lock is released, so a thread returning from WaitForCompletion finds the
    // handler closed.
    if (m_file) m_file->Close(false);
    quarn::DownloadSink::OnComplete(downloadId, result);
  }
  m_cv.notify_all();
}

bool DownloadDataSink::WaitForInfo() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [this] { return m_infoSeen || m_complete; });
  return m_infoSeen;
}

// May return fewer than count bytes if the download ended early, so check ended as well. There is
// a single wake mark, which serves one waiter at a time.
uint64_t DownloadDataSink::WaitForBytes(uint64_t count, bool* ended) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_wakeAt = count;
  m_cv.wait(lock, [&] { return m_written >= count || m_complete; });
  m_wakeAt = ~uint64_t{0};
  *ended = m_complete;
  return m_written;
}

// A canceled download also returns true; look at canceled before taking the object as whole.
bool DownloadDataSink::WaitForCompletion(bool* canceled) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [this] { return m_complete; });
  *canceled = m_result == tzl::DOWNLOAD_CANCELED;
  return m_result == tzl::DOWNLOAD_OK || m_result == tzl::DOWNLOAD_CANCELED;
}

}  // namespace quarn_ContainerlessUpdate
