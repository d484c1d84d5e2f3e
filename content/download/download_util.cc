/*
 * Construction builds the network, then the downloader with its listener and servers, and starts
 * the pump thread last, so a started pump means that everything was made. Destruction relies on
 * that thread: the downloader's completion is awaited while the pump still runs, and only then is
 * the network stopped and the thread joined.
 */
#include "content/download/download_util.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "net/base/diag_log.h"
#include "net/downloader/standard_downloader.h"

namespace quarn {

DownloadUtil::DownloadUtil(DownloadUtilConfig config) : m_config(std::move(config)) { CreateDownloader(); }

DownloadUtil::~DownloadUtil() {
  // CreateDownloader returned early, so there is no thread to join and both shared pointers are
  // still empty.
  if (!m_pump.joinable()) return;
  if (m_downloader) ShutdownDownloader();
  // This ends the pump's RunOnce loop; a join before it would wait on a loop that is still
  // running.
  m_network->ShutdownAndWait();
  m_pump.join();
  m_downloader.reset();
  m_network.reset();
}

void DownloadUtil::CreateDownloader() {
  std::shared_ptr<tzl::Network> network;
  if (tzl::StandardNetwork::Create(&network) != tzl::NET_OK || !network) {
    TZL_LOG(tzl::DIAG_ERROR, "DownloadUtil", "failed to create network service");
    return;
  }
  tzl::DownloaderParams params;
  params.network = network;
  params.protocols = 3;
  if (m_config.downloaderFlag) params.fetchEventAnalysis = 1;
  // Called after the other parameters are set, so the hook can override them.
  if (m_config.adjustParams) m_config.adjustParams(&params);

  std::shared_ptr<tzl::Downloader> downloader;
  if (tzl::StandardDownloader::Create(&downloader, params) != tzl::DOWNLOAD_OK || !downloader) {
    TZL_LOG(tzl::DIAG_ERROR, "DownloadUtil", "failed to create standard downloader instance");
    // Nothing pumps this network: stop it here.
    network->Shutdown();
    return;
  }
  if (m_config.listener) downloader->AddListener(m_config.listener);
  if (!m_config.serverUrls.empty()) {
    std::shared_ptr<tzl::DownloadServerSet> set = downloader->GetServerSet("default");
    for (const std::string& text : m_config.serverUrls) {
      tzl::DownloadServerInfo server;
      server.url = tzl::URL(text);
      // A text that is no URL would become a server without a host.
      const tzl::DownloadResult r = server.url.IsValid() ? set->AddServer(server) : tzl::DOWNLOAD_ERR_BAD_URL;
      if (r != tzl::DOWNLOAD_OK) {
        TZL_LOG(tzl::DIAG_WARNING, "DownloadUtil", "failed to register download server '%s': %s", text,
                tzl::DownloadResultName(r));
      }
    }
  }
  // The members are filled only past the last failure return, so downloader() and network() are
  // either both set or both empty.
  m_downloader = std::move(downloader);
  m_network = std::move(network);
  // The thread holds its own reference to the dispatcher and does not touch this object's members.
  m_pump = std::thread([dispatcher = m_network->GetDispatcherShared()] {
    while (dispatcher->RunOnce()) {
    }
  });
}

bool DownloadUtil::ShutdownDownloader(tzl::Downloader* downloader, uint64_t timeout) {
  if (!downloader) return false;
  // Shared with the completion: after a time-out it may still run once this call has returned.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  // The deadline is fixed before the request, so time spent inside Shutdown counts against the
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout);
  if (!downloader->Shutdown(tzl::MakeAction([state] {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
        state->cv.notify_all();
      }))) {
    TZL_LOG(tzl::DIAG_ERROR, "DownloadUtil", "downloader shutdown requested after network shutdown");
    return false;
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  // The predicate covers a completion that ran before the wait began, as well as spurious
  // wake-ups.
  if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
    TZL_LOG(tzl::DIAG_ERROR, "DownloadUtil", "downloader shutdown timeout");
  }
  return state->done;
}

}  // namespace quarn
