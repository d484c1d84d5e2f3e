/*
 * Sends a range read to a local file or to the installed downloader, chosen by the url's scheme. A
 * local read first resolves the path, then compares it with g_roots, then opens that same resolved
 * path; the comparison is plain text, so it means nothing for a path whose links are still in it.
 * The roots are guarded by g_rootsLock, while the offline flag and the downloader are atomics, so
 * settings can be changed while reads run.
 */
#include "archive/transport/transport.h"

#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "archive/common/archive_error.h"
#include "base/file/file.h"
#include "base/strings/string_util.h"

namespace Halvorn::Streaming::Transport {
namespace {

std::atomic<HttpDownloader> g_downloader{nullptr};
std::atomic<bool> g_offline{false};
std::mutex g_rootsLock;
std::vector<std::string> g_roots;  // links resolved where the folder exists

bool HasScheme(const std::string& url, const char* scheme) {
  return Halvorn::String::EqualNoCaseN(url.c_str(), scheme, Halvorn::String::Length(scheme));
}

// The path with its links resolved; the text made full when it does not exist (yet).
std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer)) return buffer;
  char full[1024];
  if (Halvorn::File::GetFullPath(path.c_str(), full, sizeof full)) return full;
  return path;
}

// Expects a resolved path. Root /a/cdn accepts /a/cdn/x but neither /a/cdn2/x, where the next
// character is no slash, nor /a/cdn itself. The root "/" needs its own case, because it already
// ends in the slash looked for.
bool InsideARoot(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_rootsLock);
  for (const std::string& root : g_roots) {
    if (root == "/" ||
        (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace

void SetHttpDownloader(HttpDownloader downloader) { g_downloader.store(downloader); }

bool FetchByScheme(const TransportRequest& request, void* buffer, uint64_t fileSize, uint64_t offset, uint32_t length) {
  if (g_offline.load(std::memory_order_relaxed)) return false;
  if (HasScheme(request.url, "file://")) return ReadLocalUrl(request, buffer, fileSize, offset, length);
  if (HasScheme(request.url, "http://") || HasScheme(request.url, "https://")) {
    // Loaded once, so the null test and the call use the same pointer even if SetHttpDownloader
    // runs in between.
    HttpDownloader downloader = g_downloader.load();
    return downloader && downloader(request, buffer, fileSize, offset, length);
  }
  return false;
}

bool ReadLocalUrl(const TransportRequest& request, void* buffer, uint64_t /*fileSize*/, uint64_t offset,
                  uint32_t length) {
  namespace File = Halvorn::File;
  const std::string named = request.url.size() > 7 ? request.url.substr(7) : std::string();
  char resolved[PATH_MAX];
  if (named.empty() || !::realpath(named.c_str(), resolved)) {
    Zendra::SetSourceError(kTransportErrorSource, 3, "ReadLocalUrl - File not found - %s", request.url.c_str());
    return false;
  }
  if (!InsideARoot(resolved)) {
    Zendra::SetSourceError(kTransportErrorSource, 5, "ReadLocalUrl - outside the local source roots - %s",
                           request.url.c_str());
    return false;
  }
  // Opened below the streaming file system: a source is never itself a streamed file.
  File::Stack below;
  below.InitBelowStreaming();
  File::StreamRecord* stream = nullptr;
  if (!File::Open(&below, resolved, File::kOpenRead | File::kOpenShareRead | File::kOpenExisting, nullptr, &stream)) {
    return false;
  }
  // An empty range succeeds without a read, but the file must still exist, lie inside a root and
  // open.
  const bool ok = length == 0 || File::ReadAt(stream, buffer, offset, length);
  File::Close(stream);
  return ok;
}

void SetLocalSourceRoots(const std::vector<std::string>& roots) {
  // Resolving goes to the file system, so it is done before the lock is taken and readers wait
  // only for the swap.
  std::vector<std::string> resolved;
  for (const std::string& r : roots) {
    if (!r.empty()) resolved.push_back(Resolved(r));
  }
  std::lock_guard<std::mutex> guard(g_rootsLock);
  g_roots = std::move(resolved);
}

std::vector<std::string> LocalSourceRoots() {
  std::lock_guard<std::mutex> guard(g_rootsLock);
  return g_roots;
}

void SetTransportOffline(bool offline) { g_offline.store(offline); }
bool IsTransportOffline() { return g_offline.load(); }

}  // namespace Halvorn::Streaming::Transport
