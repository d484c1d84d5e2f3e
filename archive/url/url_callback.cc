/*
 * Collects a response body in a shared buffer, cut to the asked range, and records the outcome for
 * a waiting sender. Reset must run before another attempt, since a completed callback swallows
 * further data.
 */
#include "archive/url/url_callback.h"

namespace Halvorn::URL {

void HttpCallback::OnComplete(int32_t result) {
  m_completed = true;
  m_result = result;
  // Set last, so that a sender waking from Wait finds the result in place.
  m_done.Set();
}

void HttpCallback::OnContentLength(uint64_t length) {
  if (!m_buffer) return;
  if (m_range.start >= 0) {
    const uint64_t want = static_cast<uint64_t>(m_range.end - m_range.start) + 1;
    if (length > want) length = want;
  } else if (length > kMaxReservation) {
    length = kMaxReservation;
  }
  m_buffer->Reserve(length);
}

bool HttpCallback::OnData(const void* data, uint64_t length) {
  if (m_rangeDone || m_completed) return true;
  if (!m_buffer) return false;
  if (m_range.start >= 0) {
    const uint64_t want = static_cast<uint64_t>(m_range.end - m_range.start) + 1;
    const uint64_t held = m_buffer->GetSize();
    // With range 0-9 and 8 bytes held, 5 more keep 2 and end the request.
    if (held + length > want) {
      m_rangeDone = true;
      length = held < want ? want - held : 0;
    }
  }
  return m_buffer->Append(data, length);
}

void HttpCallback::Reset() {
  m_rangeDone = false;
  m_completed = false;
  m_status = 0;
  m_result = 0;
  m_done.Clear();
  if (m_buffer) m_buffer->Clear();
}

std::shared_ptr<HttpCallback> CreateGetRequest(std::shared_ptr<IDownloadBuffer> buffer, int32_t timeout) {
  auto callback = std::make_shared<HttpCallback>(timeout);
  callback->SetBuffer(std::move(buffer));
  return callback;
}

}  // namespace Halvorn::URL
