// The containerless update takes every object from the content network through a content
// fetcher: the build and CDN configurations, the encoding table, the install and patch
// manifests, the archive indices and the data of single files and patches (whole objects, or
// byte ranges inside archives). The fetcher owns the download machinery (network service,
// downloader with the CDN servers, pump thread); the update engine makes one per engine with
// a factory and drives it from its worker (and from the caller's thread during creation and
// the check).
//
// What every implementation must hold to:
// - Objects are named by key; the request path is "<CDN path>/<kind>/<k0>/<k1>/<key hex>"
//   followed by the suffix (kind "config", "data" or "patch"; k0 and k1 the first two key bytes
//   in hex, Key::ToCdnPath).
// - A verification key, when given, is the MD5 the object's bytes (decoded bytes when
//   decoding) must have; nothing that fails it, or fails to decode, is left in a file or
//   buffer that the caller keeps.
// - Up to 6 attempts per fetch; the run's cancel request (ContentFetcherConfig) is tested ahead
//   of each and ends the fetch with E_CANCEL. A reporter that answers false to download
//   progress stops the run: the fetcher sets the cancel request and the fetch ends with
//   E_CANCEL (a user's cancel is not retried into a network error).
// - Local write errors end the fetch at once with their result and are not retried: a full
//   disk gives E_DISK_FULL, other write errors E_IO_ERROR. E_MISSING_CRYPTKEY is not retried.
//   Network and verification failures are retried; after the last attempt the result is the
//   last verification or decoding error, else E_NOT_AVAILABLE.
// - Objects held in memory are bounded by the size the caller states (size argument, or the
//   fixed limit of the kind when it is 0); a server that declares more is refused.
// - Download progress goes to the reporter with the fetch's progress code: name = the request
//   URL's path, a = bytes received, b = bytes expected, c = d = 0, count = 1, a first call
//   with a = 0 once the size is known. It comes from the pump thread.
// - ShutdownDownloader may be called from any thread but the pump thread while a fetch runs
//   on another; it ends the fetches in flight and waits at most 30 seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "content/core/key.h"
#include "content/core/result.h"
#include "content/formats/config.h"
#include "content/formats/encoding_table.h"
#include "content/formats/install_manifest.h"
#include "content/formats/patch_manifest.h"
#include "content/io/query_handler.h"
#include "net/base/util.h"

namespace tzl {
class Downloader;
class DownloadListener;
}  // namespace tzl

namespace quarn {
class ContainerlessReporter;
class FileBufferHandler;
class IKeyService;
class PangolinCoder;
}  // namespace quarn

namespace quarn_ContainerlessUpdate {

// Object kinds: the path segment of the request.
inline constexpr const char* kKindConfig = "config";
inline constexpr const char* kKindData = "data";
inline constexpr const char* kKindPatch = "patch";
// The suffix of an archive's index.
inline constexpr const char* kIndexSuffix = ".index";

// The bytes of an object fetched into memory, allocated with tzl::Allocate. A new fetch frees
// what it held; Release hands the bytes over to an owner that frees them with tzl::Free (an
// index opened from memory, a memory buffer handler).
class MemoryObject {
 public:
  MemoryObject() = default;
  ~MemoryObject() { tzl::Free(m_data); }
  MemoryObject(const MemoryObject&) = delete;
  MemoryObject& operator=(const MemoryObject&) = delete;

  // Takes over data (from tzl::Allocate), freeing what was held.
  void Reset(uint8_t* data = nullptr, uint64_t size = 0) {
    tzl::Free(m_data);
    m_data = data;
    m_size = size;
  }
  uint8_t* Release() {
    m_size = 0;
    return std::exchange(m_data, nullptr);
  }
  uint8_t* data() const { return m_data; }
  uint64_t size() const { return m_size; }

 private:
  uint8_t* m_data = nullptr;
  uint64_t m_size = 0;
};

// A byte range of an object.
struct ObjectRange {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// A fetched encoding table with the memory it reads from.
struct EncodingTableHolder {
  tzl::RefPtr<quarn::MemoryBufferHandler> buffer{new quarn::MemoryBufferHandler()};
  std::unique_ptr<quarn::EncodingTableHandle> table;  // none until a fetch succeeded

  quarn::EncodingTable* get() const { return table ? table->get() : nullptr; }
};

// A fetched install manifest, every entry's encoded key and size filled from the encoding
// table (zero for an entry the table does not know, after a warning).
struct InstallManifestHolder {
  tzl::RefPtr<quarn::MemoryBufferHandler> buffer{new quarn::MemoryBufferHandler()};
  std::unique_ptr<quarn::InstallManifest> manifest;  // none until a fetch succeeded
};

// A fetched patch manifest. A manifest that does not parse leaves it empty although the fetch
// itself succeeded.
struct PatchManifestHolder {
  tzl::RefPtr<quarn::MemoryBufferHandler> buffer{new quarn::MemoryBufferHandler()};
  tzl::RefPtr<quarn::ClientPatchManifest> manifest;
};

// What the engine hands its fetcher at creation.
struct ContentFetcherConfig {
  std::vector<std::string> serverUrls;  // the installation row's servers, in order
  std::shared_ptr<tzl::DownloadListener> listener;
  bool downloaderFlag = false;
  std::string cdnPath;
  quarn::ContainerlessReporter* reporter = nullptr;  // download progress; none for no calls
  // The run's cancel request, owned by the engine (see the header comment).
  std::atomic<bool>* cancelRequested = nullptr;
  // The keys of encrypted frame blocks (the engine's keyring); owned by the engine.
  quarn::IKeyService* keyService = nullptr;
};

class ContentFetcher {
 public:
  virtual ~ContentFetcher() = default;

  // The network library's downloader of the servers (the fetcher keeps ownership); none for a
  // fetcher without one (tests).
  virtual tzl::Downloader* GetDownloader() = 0;
  // Ends the downloads in flight and waits for the downloader's completion (at most 30
  // seconds); whether it completed.
  virtual bool ShutdownDownloader() = 0;
  // The coder applied to every received block of every object (the Pangolin key), or none.
  // Owned by the engine; set before the first fetch.
  virtual void SetContentCoder(const quarn::PangolinCoder* coder) = 0;

  // The one fetch routine. objectKey names the object (and keys the content coder);
  // verificationKey, when not empty, is the MD5 its bytes must have. The bytes go to file
  // (a handler open for writing under a temp name; after decoding it holds the decoded bytes
  // under the same name) or, without one, to memory. size: in, the decode-buffer size of
  // memory objects (0: the downloaded size); out, the downloaded size when it was 0, the
  // decoded size after decoding. range: a byte range of the object, or none for all of it.
  virtual quarn::Result FetchFromCdn(quarn::KeyRef objectKey, quarn::KeyRef verificationKey,
                                     quarn::FileBufferHandler* file, MemoryObject* memory, uint64_t* size,
                                     const char* kind, bool decode, int progressCode, const char* suffix,
                                     const ObjectRange* range) = 0;

  // Kind "config" under key, verified by it, progress code 1 (build) or 2 (CDN); parsed. A
  // text that does not parse gives E_FAILURE.
  virtual quarn::Result FetchBuildConfig(quarn::BuildConfig* config, quarn::KeyRef key) = 0;
  virtual quarn::Result FetchCdnConfig(quarn::CdnConfig* config, quarn::KeyRef key) = 0;
  // The configuration's "encoding" encoded key, decoded into a buffer of the first
  // "encoding-size", progress code 4; the table replaces the holder's.
  virtual quarn::Result FetchEncodingTable(EncodingTableHolder* holder, const quarn::BuildConfig& config) = 0;
  // The configuration's "install" content key through the encoding table, decoded and
  // verified, progress code 5; the entries get their encoded keys and sizes.
  virtual quarn::Result FetchInstallManifest(InstallManifestHolder* holder, const EncodingTableHolder& table,
                                             const quarn::BuildConfig& config) = 0;
  // Kind "patch" under key, progress code 6; parsed into the holder.
  virtual quarn::Result FetchPatchManifest(PatchManifestHolder* holder, quarn::KeyRef key) = 0;
};

// Makes the fetcher of an engine; none (its downloader could not be made) fails the engine's
// creation.
using ContentFetcherFactory = std::function<std::unique_ptr<ContentFetcher>(const ContentFetcherConfig&)>;

// The factory engines use unless they are given one: the fetcher over the network library's
// downloader. Until that fetcher is built into the library it makes none.
ContentFetcherFactory DefaultContentFetcherFactory();

}  // namespace quarn_ContainerlessUpdate
