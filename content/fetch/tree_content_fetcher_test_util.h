// A content fetcher for tests that serves objects from content-network trees on disk instead
// of the network: each "server" is a folder laid out as the content network's URL paths
// ("<root>/<CDN path>/<kind>/<k0>/<k1>/<key hex>[.index]"). It keeps the contract of
// content_fetcher.h (attempts, cancel checks, verification, decoding, progress, no retry of
// local write errors), logs every request, and misbehaves on chosen paths: a missing object,
// corrupt bytes, a download cut short, for some attempts or for good. Attempt n goes to server
// n modulo the server count, so a fault on one server is seen as a failover to the next.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "content/fetch/content_fetcher.h"
#include "content/frames/decoder.h"
#include "content/io/file_buffer_handler.h"
#include "content/keys/pangolin_coder.h"
#include "content/update/reporter.h"
#include "net/base/diag_log.h"
#include "net/base/md5.h"

namespace quarn_ContainerlessUpdate::testing {

// The typed fetches all go through FetchFromCdn, which repeats Attempt; Attempt picks the server
// and the fault, and Serve produces the bytes. The mutex guards the faults and the request log
// only. The hook and the coder are plain members, so set them before fetches start on other
// threads.
class TreeContentFetcher : public ContentFetcher {
 public:
  // kMissing answers as if the file were absent, kCorrupt changes one bit in the middle byte, and
  // kCut drops the second half of the object.
  enum class FaultKind { kMissing, kCorrupt, kCut };
  // The defaults make an object missing everywhere for good. With two servers, {kCut, 0, 1} spoils
  // one request to server 0, and the next attempt succeeds on server 1.
  struct Fault {
    FaultKind kind = FaultKind::kMissing;
    int server = -1;    // the server it happens on; -1 every server
    int attempts = -1;  // how many requests it spoils; -1 all of them
  };
  // One record per attempt, not per fetch: an object that fails on one server and arrives from the
  // next leaves two records.
  struct Request {
    std::string path;
    int server = 0;
    uint64_t offset = 0;
    uint64_t size = 0;  // all ones: the whole object
    quarn::Result result = quarn::E_SUCCESS;
  };

  // At least one server is required, since attempts are taken modulo the server count.
  TreeContentFetcher(const ContentFetcherConfig& config, std::vector<std::string> servers)
      : m_config(config), m_servers(std::move(servers)) {}

  // Faults by URL path ("/<CDN path>/data/ab/cd/abcd....index").
  void AddFault(const std::string& path, Fault fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces an earlier fault of the same path together with what was left of its count.
    m_faults[path] = fault;
  }
  // Called with the URL path ahead of every request (e.g. to cancel at a chosen object).
  void OnRequest(std::function<void(const std::string& path)> hook) { m_hook = std::move(hook); }
  // Returns a copy made under the lock, so a test can walk it while fetches go on.
  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }
  size_t RequestsFor(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : Requests()) n += r.path == path;
    return n;
  }
  // The result starts with a slash and is appended directly to a server's root folder. The same
  // string is the key for faults and the path in the request log, so tests should build their
  // paths with this.
  std::string UrlPath(const char* kind, quarn::KeyRef key, const char* suffix = "") const {
    char cdn[quarn::Key::HEX_BUFFER_SIZE + 8];
    quarn::Key(key).ToCdnPath(cdn, sizeof cdn);
    return "/" + m_config.cdnPath + "/" + kind + "/" + cdn + (suffix ? suffix : "");
  }

  tzl::Downloader* GetDownloader() override { return nullptr; }
  // The flag is never lowered again. Serve checks it at its start and before each piece, so a
  // running request and all later ones end as E_NOT_AVAILABLE.
  bool ShutdownDownloader() override {
    m_shutdown = true;
    return true;
  }
  // The coder is borrowed, not owned, and must live as long as fetches use it.
  void SetContentCoder(const quarn::PangolinCoder* coder) override { m_coder = coder; }

  // Makes up to six attempts. Missing objects, cut downloads and data errors are retried on the
  // next server; the statuses tested below end the loop at once, since another server would not
  // change them.
  quarn::Result FetchFromCdn(quarn::KeyRef objectKey, quarn::KeyRef verificationKey, quarn::FileBufferHandler* file,
                             MemoryObject* memory, uint64_t* size, const char* kind, bool decode, int progressCode,
                             const char* suffix, const ObjectRange* range) override {
    quarn::Result result = quarn::E_NOT_AVAILABLE;
    bool kept = false;  // a decoding or verification error stays the result
    for (int attempt = 0; attempt < 6; ++attempt) {
      if (Cancelled()) return quarn::E_CANCEL;
      const quarn::Result r =
          Attempt(attempt, objectKey, verificationKey, file, memory, size, kind, decode, progressCode, suffix, range);
      if (r == quarn::E_SUCCESS || r == quarn::E_MISSING_CRYPTKEY || r == quarn::E_DISK_FULL ||
          r == quarn::E_IO_ERROR || r == quarn::E_CANCEL) {
        // Cancellation takes precedence over a local error, but a finished object is still
        // reported as success even if the cancel flag was raised meanwhile.
        return r == quarn::E_CANCEL || (r != quarn::E_SUCCESS && Cancelled()) ? quarn::E_CANCEL : r;
      }
      // A data error on one attempt followed by E_NOT_AVAILABLE on the next leaves the data error
      // as the result, as it says more. A later error of another kind still replaces it.
      if (r != quarn::E_NOT_AVAILABLE || !kept) {
        if (r != quarn::E_NOT_AVAILABLE) kept = true;
        result = r;
      }
    }
    return Cancelled() ? quarn::E_CANCEL : result;
  }

  quarn::Result FetchBuildConfig(quarn::BuildConfig* config, quarn::KeyRef key) override {
    MemoryObject text;
    uint64_t size = 0;
    if (quarn::Result r = FetchFromCdn(key, key, nullptr, &text, &size, kKindConfig, false, PROGRESS_BUILD_CONFIG,
                                       nullptr, nullptr)) {
      return r;
    }
    return config->Parse(reinterpret_cast<const char*>(text.data()), text.size(), quarn::Key(key)) ? quarn::E_SUCCESS
                                                                                                   : quarn::E_FAILURE;
  }
  quarn::Result FetchCdnConfig(quarn::CdnConfig* config, quarn::KeyRef key) override {
    MemoryObject text;
    uint64_t size = 0;
    if (quarn::Result r =
            FetchFromCdn(key, key, nullptr, &text, &size, kKindConfig, false, PROGRESS_CDN_CONFIG, nullptr, nullptr)) {
      return r;
    }
    config->ownKey = quarn::Key(key);
    return config->Parse(reinterpret_cast<const char*>(text.data()), text.size()) ? quarn::E_SUCCESS : quarn::E_FAILURE;
  }
  quarn::Result FetchEncodingTable(EncodingTableHolder* holder, const quarn::BuildConfig& config) override {
    MemoryObject bytes;
    // Goes in as the limit for the decoded bytes and comes back as the number actually decoded.
    uint64_t size = config.encodingSizes[0];
    if (quarn::Result r = FetchFromCdn(config.encodingKeys[1], quarn::KeyRef(), nullptr, &bytes, &size, kKindData, true,
                                       PROGRESS_ENCODING_TABLE, nullptr, nullptr)) {
      return r;
    }
    // Refills the holder's existing buffer object, so the holder must come with one.
    holder->buffer->SetBuffer(bytes.Release(), size);
    std::unique_ptr<quarn::EncodingTableHandle> table;
    if (quarn::Result r = quarn::EncodingTable::Create(&table, holder->buffer.get(), config.encodingKeys[0],
                                                       config.encodingKeys[1])) {
      return r;
    }
    holder->table = std::move(table);
    return quarn::E_SUCCESS;
  }
  quarn::Result FetchInstallManifest(InstallManifestHolder* holder, const EncodingTableHolder& table,
                                     const quarn::BuildConfig& config) override {
    // Dropped first, so every error return below leaves the holder without a manifest.
    holder->manifest.reset();
    if (!table.get()) return quarn::E_INVALID_ARGUMENT;
    quarn::Key eKey;
    uint64_t eSize = 0;
    if (quarn::Result r = table.get()->GetEKey(config.installKeys[0], &eKey)) return r;
    if (quarn::Result r = table.table->GetESize(eKey, &eSize)) return r;
    MemoryObject bytes;
    // The limit for the decoded manifest: an encoded size of 300 with a stated size of 1000 allows
    // 1000 bytes, with a stated size of 500 it allows 600.
    uint64_t size = std::max(2 * eSize, config.installSizes[0]);
    if (quarn::Result r = FetchFromCdn(eKey, config.installKeys[0], nullptr, &bytes, &size, kKindData, true,
                                       PROGRESS_INSTALL_MANIFEST, nullptr, nullptr)) {
      return r;
    }
    holder->buffer->SetBuffer(bytes.Release(), size);
    auto manifest = std::make_unique<quarn::InstallManifest>();
    if (manifest->ParseBinary(holder->buffer->data(), holder->buffer->size()) == 0) {
      TZL_LOG(tzl::DIAG_ERROR, "ContainerlessUpdate", "Failed to validate Install manifest");
      return quarn::E_FAILURE;
    }
    for (quarn::InstallEntry& e : manifest->entries()) {
      // An entry that the table does not know is only logged; the manifest is still delivered.
      if (table.get()->GetEKey(e.CKey, &e.EKey) != quarn::E_SUCCESS ||
          table.table->GetESize(e.EKey, &e.ESize) != quarn::E_SUCCESS) {
        TZL_LOG(tzl::DIAG_WARNING, "ContainerlessUpdate", "Failed to get eKey[%s] or eSize[%d] of %s", e.EKey, e.ESize,
                e.CKey);
      }
    }
    holder->manifest = std::move(manifest);
    return quarn::E_SUCCESS;
  }
  quarn::Result FetchPatchManifest(PatchManifestHolder* holder, quarn::KeyRef key) override {
    MemoryObject bytes;
    uint64_t size = 0;
    if (quarn::Result r = FetchFromCdn(key, quarn::KeyRef(), nullptr, &bytes, &size, kKindPatch, false,
                                       PROGRESS_PATCH_MANIFEST, nullptr, nullptr)) {
      return r;
    }
    holder->buffer->SetBuffer(bytes.Release(), size);
    // The outcome of parsing is not checked, so success here means only that the bytes arrived.
    holder->manifest = quarn::ClientPatchManifest::Parse(holder->buffer.get(), key);
    return quarn::E_SUCCESS;
  }

 private:
  // The cancel flag is optional; without one a fetch is not seen as cancelled here.
  bool Cancelled() const { return m_config.cancelRequested && m_config.cancelRequested->load(); }

  // Reads the whole file even when only a range is wanted. False means the file is absent or the
  // range is not inside it, and Serve reports both as a failed download.
  static bool ReadObject(const std::string& path, const ObjectRange* range, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    if (!range) {
      *out = std::move(all);
      return true;
    }
    // A range at offset 100 of size 50 needs a file of at least 150 bytes. An empty range is
    // refused too.
    if (range->size == 0 || range->offset + range->size > all.size()) return false;
    out->assign(all.begin() + static_cast<std::ptrdiff_t>(range->offset),
                all.begin() + static_cast<std::ptrdiff_t>(range->offset + range->size));
    return true;
  }

  quarn::Result Attempt(int attempt, quarn::KeyRef objectKey, quarn::KeyRef verificationKey,
                        quarn::FileBufferHandler* file, MemoryObject* memory, uint64_t* size, const char* kind,
                        bool decode, int progressCode, const char* suffix, const ObjectRange* range) {
    // With two servers the six attempts go to 0, 1, 0, 1, 0, 1.
    const int server = attempt % static_cast<int>(m_servers.size());
    const std::string path = UrlPath(kind, objectKey, suffix);
    // Called without the lock and before the fault lookup, so the hook may itself call AddFault or
    // Requests, and a fault it adds already applies to this request.
    if (m_hook) m_hook(path);
    Fault fault;
    bool faulty = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_faults.find(path);
      if (it != m_faults.end() && (it->second.server < 0 || it->second.server == server) && it->second.attempts != 0) {
        faulty = true;
        fault = it->second;
        // Only positive counts run down: 2 spoils two matching requests and then rests at 0, which
        // the test above treats as no fault. A count of -1 stays as it is.
        if (it->second.attempts > 0) --it->second.attempts;
      }
    }
    const quarn::Result r = Serve(server, path, faulty ? &fault : nullptr, objectKey, verificationKey, file, memory,
                                  size, decode, progressCode, range);
    // The lock is taken again only after Serve, so the reporter may call Requests during a
    // transfer. Parallel fetches are therefore logged in the order they end.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back({path, server, range ? range->offset : 0, range ? range->size : ~uint64_t{0}, r});
    return r;
  }

  // Works in the order of a real transfer: read, spoil, report progress, detect a cut, apply the
  // coder, decode, verify, deliver. The bytes go to the file if there is one, otherwise to memory,
  // which must then not be null.
  quarn::Result Serve(int server, const std::string& path, const Fault* fault, quarn::KeyRef objectKey,
                      quarn::KeyRef verificationKey, quarn::FileBufferHandler* file, MemoryObject* memory,
                      uint64_t* size, bool decode, int progressCode, const ObjectRange* range) {
    if (m_shutdown) return quarn::E_NOT_AVAILABLE;
    std::vector<uint8_t> raw;
    if ((fault && fault->kind == FaultKind::kMissing) || !ReadObject(m_servers[server] + path, range, &raw)) {
      TZL_LOG(tzl::DIAG_ERROR, "ContainerlessUpdate", "failed to download data for '%s'", path);
      return quarn::E_NOT_AVAILABLE;
    }
    // The size the server declares, then what it sends.
    const uint64_t expected = raw.size();
    // The length stays the same, so the damage shows up only in decoding or verification. An
    // object of 100 bytes has byte 50 changed.
    if (fault && fault->kind == FaultKind::kCorrupt && !raw.empty()) raw[raw.size() / 2] ^= 0x20;
    // The expected size was taken before this, so 100 bytes cut to 50 are recognised after the
    // progress loop. An empty object has nothing to lose and passes.
    if (fault && fault->kind == FaultKind::kCut) raw.resize(raw.size() / 2);
    // Progress as the bytes "arrive", in pieces of 64 KiB; false stops the run.
    quarn::ContainerlessReporter* reporter = m_config.reporter;
    // The answer to this opening report is ignored; only the reports on pieces can stop the
    // transfer.
    if (reporter) reporter->OnProgress(progressCode, path.c_str(), 0, expected, 0, 0, 1);
    for (size_t at = 0; at < raw.size();) {
      if (m_shutdown) return quarn::E_NOT_AVAILABLE;
      // An object of 150000 bytes is reported at 65536, 131072 and 150000.
      at = std::min(raw.size(), at + 65536);
      if (reporter && !reporter->OnProgress(progressCode, path.c_str(), at, expected, 0, 0, 1)) {
        // The flag is shared through the configuration, so refusing progress on one object also
        // cancels the other fetches that use it.
        if (m_config.cancelRequested) m_config.cancelRequested->store(true);
        return quarn::E_CANCEL;
      }
    }
    if (raw.size() != expected) return quarn::E_NOT_AVAILABLE;  // the download was cut short
    // Must come before frame decoding, as it works on the bytes as stored. The range's offset is
    // passed so that a part is processed at its position in the whole object.
    if (m_coder && m_coder->HasKey() && !raw.empty()) {
      m_coder->Apply(raw.data(), quarn::Key(objectKey), range ? range->offset : 0, static_cast<uint32_t>(raw.size()));
    }
    // For an undecoded object this is the only place that fills in a size the caller gave as 0.
    if (*size == 0) *size = raw.size();
    if (file) {
      // The file is opened only once the transfer is complete, and each attempt writes again from
      // offset 0.
      file->Close(true);
      if (!file->Open()) return quarn::E_IO_ERROR;
    }
    tzl::MD5Context md5;
    tzl::MD5Init(&md5);
    std::vector<uint8_t> decoded;
    uint64_t written = 0;
    // Everything delivered passes through here, so the digest covers the decoded content when
    // decoding is on and the stored bytes otherwise.
    auto emit = [&](const uint8_t* data, size_t n) {
      tzl::MD5Update(&md5, data, n);
      if (file) {
        const quarn::Result w = quarn::WriteSpan(file, written, data, n);
        written += n;
        return w;
      }
      decoded.insert(decoded.end(), data, data + n);
      written += n;
      return quarn::E_SUCCESS;
    };
    if (!decode) {
      if (quarn::Result w = emit(raw.data(), raw.size())) return w;
    } else {
      quarn::Decoder* decoder = quarn::Decoder::CreateFrameDecoder(m_config.keyService, 0);
      // Errors are collected here instead of returned, so that the decoder is released on every
      // way out of the loop.
      quarn::Result failure = quarn::E_SUCCESS;
      std::vector<uint8_t> out(65536);
      size_t at = 0;
      for (;;) {
        // Both values are capacities going in and the amounts consumed and produced coming out.
        size_t in = raw.size() - at, made = out.size();
        const quarn::Result d =
            decoder->Decode(raw.data() + at, &in, out.data(), &made, quarn::DECODE_VERIFY | quarn::DECODE_LAST);
        // E_NOT_VERIFIED does not stop decoding; its output is used like that of a success.
        if (d == quarn::E_MISSING_CRYPTKEY || (d != quarn::E_SUCCESS && d != quarn::E_NOT_VERIFIED)) {
          failure = d;
          break;
        }
        at += in;
        // Applies to memory targets with a known size only. With a limit of 100 and 80 bytes
        // written, another 30 are refused before they are added.
        if (!file && *size && written + made > *size) {
          failure = quarn::E_DATA_ERROR;  // more than the caller's buffer holds
          break;
        }
        if (made) {
          if (quarn::Result w = emit(out.data(), made)) {
            failure = w;
            break;
          }
        }
        // No input taken and no output made means the decoder is finished; without this test the
        // loop would not end.
        if (in == 0 && made == 0) break;
      }
      quarn::Decoder::Release(decoder);
      if (failure != quarn::E_SUCCESS) return failure;
    }
    uint8_t digest[16];
    tzl::MD5Final(&md5, digest);
    // An empty key skips the check, and a key shorter than 16 bytes is compared as a prefix of the
    // digest. A file has already been written by now, so a mismatch leaves its bytes there for the
    // next attempt to overwrite.
    if (!verificationKey.empty() &&
        std::memcmp(digest, verificationKey.data(), std::min<size_t>(16, verificationKey.size())) != 0) {
      return quarn::E_DATA_ERROR;
    }
    if (!file) {
      // At least one byte is allocated, so an empty object does not ask for a zero-sized block.
      uint8_t* bytes = static_cast<uint8_t*>(tzl::Allocate(std::max<size_t>(decoded.size(), 1)));
      if (!decoded.empty()) std::memcpy(bytes, decoded.data(), decoded.size());
      memory->Reset(bytes, decoded.size());
    }
    // Set only on success, so a failed attempt does not replace the caller's limit with a partial
    // count.
    if (decode) *size = written;
    return quarn::E_SUCCESS;
  }

  ContentFetcherConfig m_config;
  std::vector<std::string> m_servers;
  const quarn::PangolinCoder* m_coder = nullptr;
  std::function<void(const std::string&)> m_hook;
  std::atomic<bool> m_shutdown{false};
  mutable std::mutex m_mutex;
  std::map<std::string, Fault> m_faults;
  std::vector<Request> m_requests;
};

}  // namespace quarn_ContainerlessUpdate::testing
