// The content fetcher over the network library's downloader: every object of a containerless
// update (configurations, encoding table, manifests, archive indices, file and patch data)
// comes from the content network through FetchFromCdn, which downloads it with up to six
// attempts, decodes it when asked and checks it against its verification key. The fetchers
// of the build and CDN configurations, the encoding table and the install and patch manifests
// are built on it.
//
// Rules every fetch holds to:
// - An object held in memory is bounded: by the range asked for, by the size the caller
//   states, else by the fixed bound of its kind; a server that declares more is refused.
// - A resource whose total size the server does not give (a chunked reply) is refused.
// - Network and verification failures are retried (the downloader picks the next server);
//   a decoding or verification error stays the result over a later network error.
// - A failed fetch leaves nothing behind: a file handler's file is removed, the decoded copy
//   goes with its temporary handler, the memory holder stays empty.
// - Local file errors (a full disk and other write or read errors) end the fetch at once;
//   E_MISSING_CRYPTKEY is not retried; a reporter that answers false to the progress stops
//   the run (the cancel request is set and the fetch ends with E_CANCEL).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "content/core/key.h"
#include "content/core/result.h"
#include "content/download/download_util.h"
#include "content/fetch/content_fetcher.h"

namespace quarn_ContainerlessUpdate {

class DownloadDataSink;

class NetworkContentFetcher : public ContentFetcher {
 public:
  // The most bytes a configuration may have, and any other object held in memory whose size
  // nobody states.
  static constexpr uint64_t kConfigBound = 16u << 20;
  static constexpr uint64_t kObjectBound = 256u << 20;
  static constexpr int kAttempts = 6;

  // The download utility is made from the configuration; extra adds what tests change (the
  // downloader's parameters, the shutdown wait).
  explicit NetworkContentFetcher(const ContentFetcherConfig& config, quarn::DownloadUtilConfig extra = {});
  ~NetworkContentFetcher() override;
  NetworkContentFetcher(const NetworkContentFetcher&) = delete;
  NetworkContentFetcher& operator=(const NetworkContentFetcher&) = delete;

  tzl::Downloader* GetDownloader() override { return m_util->downloader().get(); }
  // Ends the downloads in flight and refuses new ones; waits at most 30 seconds.
  bool ShutdownDownloader() override;
  void SetContentCoder(const quarn::PangolinCoder* coder) override { m_coder = coder; }

  // The path of an object below the servers' prefixes: "<CDN path>/<kind>/<k0>/<k1>/<hex><suffix>".
  std::string MakeCdnUrl(const char* kind, quarn::KeyRef key, const char* suffix) const;

  quarn::Result FetchFromCdn(quarn::KeyRef objectKey, quarn::KeyRef verificationKey, quarn::FileBufferHandler* file,
                             MemoryObject* memory, uint64_t* size, const char* kind, bool decode, int progressCode,
                             const char* suffix, const ObjectRange* range) override;

  quarn::Result FetchBuildConfig(quarn::BuildConfig* config, quarn::KeyRef key) override;
  quarn::Result FetchCdnConfig(quarn::CdnConfig* config, quarn::KeyRef key) override;
  quarn::Result FetchEncodingTable(EncodingTableHolder* holder, const quarn::BuildConfig& config) override;
  quarn::Result FetchInstallManifest(InstallManifestHolder* holder, const EncodingTableHolder& table,
                                     const quarn::BuildConfig& config) override;
  quarn::Result FetchPatchManifest(PatchManifestHolder* holder, quarn::KeyRef key) override;

 private:
  // One call of FetchFromCdn.
  struct Fetch {
    quarn::KeyRef objectKey;
    quarn::KeyRef verificationKey;
    quarn::FileBufferHandler* file = nullptr;
    MemoryObject* memory = nullptr;
    uint64_t* size = nullptr;
    const char* kind = "data";
    bool decode = false;
    int progressCode = 0;
    const ObjectRange* range = nullptr;
    // The most raw bytes a memory download may bring.
    uint64_t rawBound = 0;
    std::string urlPath;
    // A file object whose raw bytes download into memory (decoded from there into the file).
    bool rawInMemory = false;
  };
  // A whole object into memory.
  Fetch MemoryFetch(quarn::KeyRef objectKey, quarn::KeyRef verificationKey, MemoryObject* memory, uint64_t* size,
                    const char* kind, bool decode, int progressCode, uint64_t rawBound) const;

  // What decoding an attempt's bytes gave: interrupted when its download ended short
  // underneath; local for a failure of this machine's files (not retried).
  struct Decoding {
    quarn::Result result = quarn::E_SUCCESS;
    bool local = false;
    bool interrupted = false;
  };

  quarn::Result Run(Fetch& fetch);
  // Starts one download of the object into the sink: E_SUCCESS with its identifier, E_CANCEL
  // after the shutdown, E_NOT_AVAILABLE without a downloader.
  quarn::Result StartDownload(Fetch& fetch, int attempt, DownloadDataSink* sink, uint64_t* id);
  // Decodes and checks the attempt's bytes: a file object while it downloads (following the
  // file as the sink writes it), the rest once the download is complete.
  Decoding DecodeDownloadedObject(Fetch& fetch, DownloadDataSink& sink, bool streaming);
  bool CancelRequested() const;
  void RequestCancel();
  quarn::Result FetchConfigText(quarn::KeyRef key, int progressCode, MemoryObject* text);

  ContentFetcherConfig m_config;
  std::unique_ptr<quarn::DownloadUtil> m_util;
  const quarn::PangolinCoder* m_coder = nullptr;
  // Held while a download is started and while the shutdown is asked for, so that no download
  // starts behind the shutdown.
  mutable std::mutex m_startMutex;
  bool m_shutdown = false;
};

// Gives every entry of the manifest its encoded key and size from the encoding table; an
// entry the table does not know keeps zero values after a warning.
void FillEncodedKeys(quarn::InstallManifest& manifest, const quarn::EncodingTableHandle& table);

}  // namespace quarn_ContainerlessUpdate
