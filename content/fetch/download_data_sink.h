// The sink of one attempt to download a content-network object: the raw bytes go to the
// caller's file as they arrive, or into a buffer of the object's size, each block through the
// content coder first; the engine's reporter hears the progress. The worker that started the
// download waits for its completion on the sink's condition variable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "content/core/key.h"
#include "content/core/result.h"
#include "content/download/download_sink.h"

namespace quarn {
class ContainerlessReporter;
class FileBufferHandler;
class PangolinCoder;
}  // namespace quarn

namespace quarn_ContainerlessUpdate {

class DownloadDataSink : public quarn::DownloadSink {
 public:
  // The attempt's content coder (none: the bytes stay as they arrive) and the object's key,
  // handed to the coder with every block.
  DownloadDataSink(const quarn::PangolinCoder* coder, quarn::KeyRef objectKey);
  ~DownloadDataSink() override;

  // Where the bytes go: the file (opened anew for every attempt) or, without one, a buffer of
  // at most memoryLimit bytes (a larger object is refused). urlPath names the progress calls.
  void Prepare(quarn::FileBufferHandler* file, uint64_t memoryLimit, quarn::ContainerlessReporter* reporter,
               int progressCode, std::string urlPath);

  bool OnInfo(uint64_t downloadId, const tzl::DownloadResourceInfo& info) override;
  bool OnContent(uint64_t downloadId, const tzl::DownloadContent& content) override;
  void OnComplete(uint64_t downloadId, tzl::DownloadResult result) override;

  // Waits until the download has completed; *canceled tells whether it ended as canceled.
  // True for DOWNLOAD_OK and DOWNLOAD_CANCELED.
  bool WaitForCompletion(bool* canceled);
  // For a reader that follows the file while the download runs. Waits until the download's
  // size is known (true) or it has ended without one (false).
  bool WaitForInfo();
  // Waits until at least count bytes are written or the download has ended; the bytes
  // written so far, and whether it has ended.
  uint64_t WaitForBytes(uint64_t count, bool* ended);

  // Read after the completion.
  uint64_t written() const { return m_written; }
  uint64_t expected() const { return m_expected; }
  // The result of a local file operation that refused the download (E_SUCCESS when none):
  // such a failure is not the network's and is not retried.
  quarn::Result localError() const { return m_localError; }
  // The reporter answered false to the progress: the run is to stop.
  bool stoppedByReporter() const { return m_stoppedByReporter; }
  // The raw bytes of a memory download (expected() of them), or none.
  const uint8_t* buffer() const { return m_buffer; }
  // Hands the buffer (from tzl::Allocate) to the caller.
  uint8_t* TakeBuffer();
  const std::string& urlPath() const { return m_urlPath; }

 private:
  bool Progress();

  const quarn::PangolinCoder* m_coder;
  quarn::Key m_objectKey;
  quarn::FileBufferHandler* m_file = nullptr;
  uint64_t m_memoryLimit = 0;
  quarn::ContainerlessReporter* m_reporter = nullptr;
  int m_progressCode = 0;
  std::string m_urlPath;

  uint8_t* m_buffer = nullptr;
  uint64_t m_written = 0;
  uint64_t m_expected = 0;
  quarn::Result m_localError = quarn::E_SUCCESS;
  bool m_stoppedByReporter = false;
  tzl::NetworkAddress m_peer;
  std::vector<uint8_t> m_scratch;  // coded copy of a block on its way to the file

  // Guards the completion, and m_written and m_expected for a reader on another thread.
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_infoSeen = false;
  uint64_t m_wakeAt = ~uint64_t{0};  // the count a waiting reader wants
};

}  // namespace quarn_ContainerlessUpdate
