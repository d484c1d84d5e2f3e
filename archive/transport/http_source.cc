/*
 * Turns a range read into one transport request built anew from the manifest, so that switching a
 * server off after a failure can change the url of the next read.
 */
#include "archive/transport/http_source.h"

#include "archive/manifest/manifest_info.h"
#include "archive/transport/transport.h"

namespace Halvorn::Storage {

bool HttpSource::Read(void* buffer, uint64_t offset, uint32_t size) {
  auto manifest = Halvorn::Streaming::GetManifestInfo();
  Halvorn::Streaming::Transport::TransportRequest request;
  request.url = manifest->GetUrl(m_entryId);
  // An id the manifest does not know leaves remotePath empty and layout null, which means stored
  // whole.
  if (const auto* entry = manifest->FindFileById(m_entryId)) {
    request.remotePath = entry->remoteDirectory + entry->remoteName;
    request.layout = entry->layout;
  }
  request.maxRetry = manifest->GetMaxRetry(request.url, m_entryId);
  request.serverList.Assign(manifest->serverList());
  const bool ok = Halvorn::Streaming::Transport::FetchByScheme(request, buffer, m_size, offset, size);
  if (!ok) manifest->DeactivateServer(request.url, m_entryId);
  return ok;
}

}  // namespace Halvorn::Storage
