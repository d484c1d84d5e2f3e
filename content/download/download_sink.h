// The content library's download sinks over the network library's sink interface.
// DownloadSink checks that every callback belongs to its own download and keeps the
// download's request, resource information, progress and result; DownloadBufferSink collects
// a download into memory up to a size limit. The network library calls them on the thread
// that pumps its dispatcher; their users read them after the completion.
#pragma once

#include <cstdint>
#include <vector>

#include "net/downloader/downloader.h"

namespace quarn {

class DownloadSink : public tzl::DownloadSink {
 public:
  DownloadSink();

  void OnStart(uint64_t downloadId, const tzl::DownloadRequest& request) override;
  bool OnInfo(uint64_t downloadId, const tzl::DownloadResourceInfo& info) override;
  bool OnContent(uint64_t downloadId, const tzl::DownloadContent& content) override;
  void OnComplete(uint64_t downloadId, tzl::DownloadResult result) override;

  uint64_t downloadId() const { return m_downloadId; }
  const tzl::DownloadRequest& request() const { return m_request; }
  const tzl::DownloadResourceInfo& info() const { return m_info; }
  tzl::DownloadResult result() const { return m_result; }
  // Bytes from the download offset to the end of the last content.
  uint64_t received() const { return m_received; }
  bool complete() const { return m_complete; }

 protected:
  // False (after "download ID mismatch") when the identifier is not this download's.
  bool CheckId(uint64_t downloadId) const;

  uint64_t m_downloadId = 0;
  tzl::DownloadRequest m_request;
  tzl::DownloadResourceInfo m_info;
  tzl::DownloadResult m_result = tzl::DOWNLOAD_OK;
  // 64 bits: an object of 4 GiB or more keeps a true count.
  uint64_t m_received = 0;
  bool m_complete = false;
};

class DownloadBufferSink : public DownloadSink {
 public:
  // limit: the most bytes the download may bring; 0 for no limit.
  explicit DownloadBufferSink(uint32_t limit = 0) : m_limit(limit) {}

  bool OnInfo(uint64_t downloadId, const tzl::DownloadResourceInfo& info) override;
  bool OnContent(uint64_t downloadId, const tzl::DownloadContent& content) override;

  const std::vector<uint8_t>& buffer() const { return m_buffer; }
  std::vector<uint8_t>& buffer() { return m_buffer; }
  uint32_t limit() const { return m_limit; }

  // The most room OnInfo sets aside ahead of the content; the buffer grows past it as the
  // bytes arrive, so a declared size alone never makes a large allocation.
  static constexpr uint64_t kMaxReserve = 16u << 20;

 private:
  std::vector<uint8_t> m_buffer;
  uint32_t m_limit;
};

}  // namespace quarn
