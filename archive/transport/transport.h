// The streaming transport: fetches a byte range of a streamed file from where the manifest says
// it lives. A "file://" location is a local folder; the URL's text after "file://" is the path,
// which is opened only when it lies (links resolved) inside one of the configured local source
// roots: a manifest comes from outside and must not read arbitrary local files. "http://" and
// "https://" locations go to the HTTP downloader once one is installed; every other scheme fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/manifest/manifest_items.h"
#include "archive/url/server_list.h"
#include "base/thread/ref_counted.h"

namespace Halvorn::Streaming::Transport {

// Error source of the transport's records.
inline constexpr int kTransportErrorSource = 21;

// What one read of a streamed file needs (built per read from the manifest).
struct TransportRequest {
  const Manifests::TransportLayout* layout = nullptr;  // null: stored whole
  std::string url;                                     // selected server location + remote path
  std::string remotePath;                              // the entry's remote directory + name
  int32_t maxRetry = 10;
  Halvorn::Lock::RefCountedPtr<Halvorn::URL::ServerList> serverList;  // the servers reads are spread over
};

// Fetches [offset, offset + length) of a file of fileSize bytes into buffer.
using HttpDownloader = bool (*)(const TransportRequest& request, void* buffer, uint64_t fileSize, uint64_t offset,
                                uint32_t length);
// The downloader of "http://" locations (null: none, such reads fail).
void SetHttpDownloader(HttpDownloader downloader);

// Fails at once while offline; else by the url's scheme (compared ignoring case).
bool FetchByScheme(const TransportRequest& request, void* buffer, uint64_t fileSize, uint64_t offset, uint32_t length);
// Reads the range from the local file the "file://" url names (inside a local source root).
bool ReadLocalUrl(const TransportRequest& request, void* buffer, uint64_t fileSize, uint64_t offset, uint32_t length);

// The folders "file://" locations may read from (none at start: every local read is refused).
void SetLocalSourceRoots(const std::vector<std::string>& roots);
std::vector<std::string> LocalSourceRoots();

// While set, every read fails at once.
void SetTransportOffline(bool offline);
bool IsTransportOffline();

}  // namespace Halvorn::Streaming::Transport
