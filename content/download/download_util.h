// The content library's download machinery: a network service, the standard downloader on it
// with the content network's servers in its "default" set, and the thread that pumps the
// network's dispatcher (every sink callback and completion runs there). Shutting down waits
// for the downloader a bounded time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/downloader/downloader.h"

namespace quarn {

struct DownloadUtilConfig {
  std::shared_ptr<tzl::DownloadListener> listener;  // registered with the downloader; may be none
  std::vector<std::string> serverUrls;              // the servers of the "default" set, in order
  bool downloaderFlag = false;                      // turns the downloader's fetch-event analysis on
  // How long ShutdownDownloader waits for the downloader's completion.
  uint64_t shutdownTimeout = 30000000000ull;  // 30 s
  // Changes the downloader's parameters before it is made (tests shorten time-outs or turn
  // proxy lookups off); none in the program.
  std::function<void(tzl::DownloaderParams*)> adjustParams;
};

class DownloadUtil {
 public:
  // Makes everything (CreateDownloader); afterwards downloader() may be none.
  explicit DownloadUtil(DownloadUtilConfig config);
  // Shuts the downloader down (bounded), then the network, and joins the pump thread.
  ~DownloadUtil();
  DownloadUtil(const DownloadUtil&) = delete;
  DownloadUtil& operator=(const DownloadUtil&) = delete;

  // Asks the downloader to shut down and waits for its completion, at most timeout
  // nanoseconds; whether the completion arrived. Not from the pump thread.
  static bool ShutdownDownloader(tzl::Downloader* downloader, uint64_t timeout = 30000000000ull);
  bool ShutdownDownloader() { return ShutdownDownloader(m_downloader.get(), m_config.shutdownTimeout); }

  const std::shared_ptr<tzl::Downloader>& downloader() const { return m_downloader; }
  const std::shared_ptr<tzl::Network>& network() const { return m_network; }
  const DownloadUtilConfig& config() const { return m_config; }
  // Whether the calling thread is the pump thread.
  bool OnPumpThread() const { return std::this_thread::get_id() == m_pump.get_id(); }

 private:
  void CreateDownloader();

  DownloadUtilConfig m_config;
  std::shared_ptr<tzl::Downloader> m_downloader;
  std::shared_ptr<tzl::Network> m_network;
  std::thread m_pump;
};

}  // namespace quarn
