/*
 * Names request types and results, reads server options out of a URL's query, and supplies the
 * slotless AddServer overloads. The one without a function passes a null one to the other. That
 * one makes an AddServerFn, whose slots the virtual AddServer writes and whose completion reads
 * them.
 */
#include "net/downloader/downloader.h"

#include <cstdlib>

namespace tzl {

const char* DownloadRequestTypeName(uint32_t type) {
  switch (type) {
    case DOWNLOAD_REQ_GET:
      return "DOWNLOAD_REQ_GET";
    case DOWNLOAD_REQ_SIZE:
      return "DOWNLOAD_REQ_SIZE";
    default:
      return "DOWNLOAD_REQ_NONE";
  }
}

const char* DownloadResultName(uint32_t result) {
  static const char* const kNames[] = {
      "DOWNLOAD_OK",
      "DOWNLOAD_CANCELED",
      "DOWNLOAD_ERR_FAILURE",
      "DOWNLOAD_ERR_INVALID_ARGUMENT",
      "DOWNLOAD_ERR_REJECTED",
      "DOWNLOAD_ERR_BAD_URL",
      "DOWNLOAD_ERR_NAME_RESOLUTION_FAILED",
      "DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED",
      "DOWNLOAD_ERR_NOT_AVAILABLE",
  };
  return result < sizeof kNames / sizeof kNames[0] ? kNames[result] : "NET_ERR_<unknown>";
}

void ReadServerUrlOptions(DownloadServerInfo* info) {
  uint32_t value = 0;
  if (info->url.GetQueryParameter("fallback", &value) && value == 1) info->fallback = true;
  if (info->url.GetQueryParameter("maxhosts", &value)) {
    // Clamped, since a plain cast would turn 4294967295 into -1, which means all hosts.
    info->maxHosts = value > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(value);
  }
  // Comes last: the options above are read from the query dropped here. What remains is the prefix
  // by which a set recognises a known server.
  info->url = URL(info->url, URL::kAll & ~URL::kQuery);
}

DownloaderParams::DownloaderParams() {
  if (const char* file = std::getenv("DL2_STAT_FILE")) statFile = file;
}

DownloadResult DownloadServerSet::AddServer(const DownloadServerInfo& info) { return AddServer(info, nullptr); }

DownloadResult DownloadServerSet::AddServer(const DownloadServerInfo& info, detail::AddServerFn::Function done) {
  auto* fn = new detail::AddServerFn(std::move(done));
  Action completion(fn);
  return AddServer(info, fn->hostCountSlot(), fn->resultSlot(), std::move(completion));
}

}  // namespace tzl
