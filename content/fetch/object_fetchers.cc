// The fetchers of the objects a containerless update starts from: configurations, encoding
// table, install and patch manifests.
#include <algorithm>

#include "content/fetch/network_content_fetcher.h"
#include "content/update/reporter.h"
#include "net/base/diag_log.h"

namespace quarn_ContainerlessUpdate {

namespace {
const char* const kChannel = "ContainerlessUpdate";
}

// Only describes the download; nothing is transferred until the result goes to Run. The request
// keeps the memory and size pointers it is given, so both must outlive that Run. The URL path is
// made from the object key with no suffix, so this serves whole objects only, not their index
// files.
NetworkContentFetcher::Fetch NetworkContentFetcher::MemoryFetch(quarn::KeyRef objectKey, quarn::KeyRef verificationKey,
                                                                MemoryObject* memory, uint64_t* size, const char* kind,
                                                                bool decode, int progressCode,
                                                                uint64_t rawBound) const {
  Fetch f{.objectKey = objectKey,
          .verificationKey = verificationKey,
          .memory = memory,
          .size = size,
          .kind = kind,
          .decode = decode,
          .progressCode = progressCode,
          .rawBound = rawBound,
          .urlPath = MakeCdnUrl(kind, objectKey, nullptr)};
  return f;
}

// The same key names the object and verifies it, because a configuration is stored undecoded and
// its raw bytes are what gets checked. The size starts at 0 because no caller knows it ahead;
// kConfigBound limits the download instead.
quarn::Result NetworkContentFetcher::FetchConfigText(quarn::KeyRef key, int progressCode, MemoryObject* text) {
  uint64_t size = 0;
  Fetch f = MemoryFetch(key, key, text, &size, kKindConfig, false, progressCode, kConfigBound);
  return Run(f);
}

quarn::Result NetworkContentFetcher::FetchBuildConfig(quarn::BuildConfig* config, quarn::KeyRef key) {
  MemoryObject text;
  if (const quarn::Result r = FetchConfigText(key, PROGRESS_BUILD_CONFIG, &text)) return r;
  // Download errors pass through unchanged above, so E_FAILURE from here means the text arrived
  // but did not parse.
  return config->Parse(reinterpret_cast<const char*>(text.data()), text.size(), quarn::Key(key)) ? quarn::E_SUCCESS
                                                                                                 : quarn::E_FAILURE;
}

quarn::Result NetworkContentFetcher::FetchCdnConfig(quarn::CdnConfig* config, quarn::KeyRef key) {
  MemoryObject text;
  if (const quarn::Result r = FetchConfigText(key, PROGRESS_CDN_CONFIG, &text)) return r;
  // Set ahead of Parse, so the key is in place even when parsing then fails.
  config->ownKey = quarn::Key(key);
  return config->Parse(reinterpret_cast<const char*>(text.data()), text.size()) ? quarn::E_SUCCESS : quarn::E_FAILURE;
}

quarn::Result NetworkContentFetcher::FetchEncodingTable(EncodingTableHolder* holder, const quarn::BuildConfig& config) {
  // Decoded into a buffer of the table's size; the encoded size bounds the download.
  MemoryObject bytes;
  uint64_t size = config.encodingSizes[0];
  // Index 0 of the key and size pairs belongs to the decoded table, index 1 to the encoded object.
  // An encoded size of 0 counts as not stated, and the general object bound applies.
  const uint64_t rawBound = config.encodingSizes[1] ? config.encodingSizes[1] : kObjectBound;
  // No verification key is passed here; both keys go to EncodingTable::Create along with the
  // decoded bytes.
  Fetch f = MemoryFetch(config.encodingKeys[1], quarn::KeyRef(), &bytes, &size, kKindData, true,
                        PROGRESS_ENCODING_TABLE, rawBound);
  if (const quarn::Result r = Run(f)) return r;
  tzl::RefPtr<quarn::MemoryBufferHandler> buffer(new quarn::MemoryBufferHandler(bytes.Release(), size));
  std::unique_ptr<quarn::EncodingTableHandle> table;
  // The new table is built in a local first, so a failure up to this point leaves the holder with
  // its previous table and buffer.
  if (const quarn::Result r =
          quarn::EncodingTable::Create(&table, buffer.get(), config.encodingKeys[0], config.encodingKeys[1])) {
    return r;
  }
  // The old table reads from the old buffer: both go together.
  holder->table.reset();
  holder->buffer = buffer;
  holder->table = std::move(table);
  return quarn::E_SUCCESS;
}

// Resolves each entry in two steps, content key to encoded key and encoded key to encoded size. An
// entry that cannot be resolved is logged and left blank, and the rest are still filled.
void FillEncodedKeys(quarn::InstallManifest& manifest, const quarn::EncodingTableHandle& table) {
  for (quarn::InstallEntry& e : manifest.entries()) {
    e.EKey.Clear();
    e.ESize = 0;
    if (table.get()->GetEKey(e.CKey, &e.EKey) != quarn::E_SUCCESS ||
        table.GetESize(e.EKey, &e.ESize) != quarn::E_SUCCESS) {
      TZL_LOG(tzl::DIAG_WARNING, kChannel, "Failed to get eKey[%s] or eSize[%d] of %s", e.EKey, e.ESize, e.CKey);
      // Cleared again because the first lookup may have succeeded before the second failed; an
      // entry then never carries a key without its size.
      e.EKey.Clear();
      e.ESize = 0;
    }
  }
}

// The build configuration gives only the content key, so the encoding table must be loaded first
// to find the object's encoded key and size. Failures before parsing leave the holder as it was.
quarn::Result NetworkContentFetcher::FetchInstallManifest(InstallManifestHolder* holder,
                                                          const EncodingTableHolder& table,
                                                          const quarn::BuildConfig& config) {
  if (!table.get()) return quarn::E_INVALID_ARGUMENT;
  const quarn::Key& cKey = config.installKeys[0];
  quarn::Key eKey;
  uint64_t eSize = 0;
  if (const quarn::Result r = table.get()->GetEKey(cKey, &eKey)) return r;
  if (const quarn::Result r = table.table->GetESize(eKey, &eSize)) return r;
  // The decode buffer is twice the encoded size, or the decoded size the build configuration
  // states when that is more (a manifest that compresses better than 2:1); decoded output
  // beyond it is a data error.
  uint64_t size = eSize > UINT64_MAX / 2 ? UINT64_MAX : 2 * eSize;
  size = std::max(size, config.installSizes[0]);
  MemoryObject bytes;
  // The encoded key locates the object and the content key verifies it; the encoded size is the
  // bound on the raw download.
  Fetch f = MemoryFetch(eKey, cKey, &bytes, &size, kKindData, true, PROGRESS_INSTALL_MANIFEST, eSize);
  if (const quarn::Result r = Run(f)) return r;
  tzl::RefPtr<quarn::MemoryBufferHandler> buffer(new quarn::MemoryBufferHandler(bytes.Release(), size));
  auto manifest = std::make_unique<quarn::InstallManifest>();
  // ParseBinary answers 0 on failure. From here the holder loses its old manifest and gets an
  // empty buffer, unlike the earlier error returns.
  if (manifest->ParseBinary(buffer->data(), static_cast<size_t>(buffer->size())) == 0) {
    holder->manifest.reset();
    holder->buffer = new quarn::MemoryBufferHandler();
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Failed to validate Install manifest");
    return quarn::E_FAILURE;
  }
  // Done before the manifest reaches the holder, so readers of the holder find the encoded keys
  // already filled in.
  FillEncodedKeys(*manifest, *table.table);
  holder->manifest = std::move(manifest);
  holder->buffer = buffer;
  return quarn::E_SUCCESS;
}

quarn::Result NetworkContentFetcher::FetchPatchManifest(PatchManifestHolder* holder, quarn::KeyRef key) {
  MemoryObject bytes;
  uint64_t size = 0;
  // The patch manifest is fetched as stored, without decoding and without a verification key; the
  // key is passed on to Parse with the bytes.
  Fetch f = MemoryFetch(key, quarn::KeyRef(), &bytes, &size, kKindPatch, false, PROGRESS_PATCH_MANIFEST, kObjectBound);
  if (const quarn::Result r = Run(f)) return r;
  tzl::RefPtr<quarn::MemoryBufferHandler> buffer(new quarn::MemoryBufferHandler(bytes.Release(), size));
  // A manifest that does not parse leaves the holder without one; the fetch still succeeded.
  tzl::RefPtr<quarn::ClientPatchManifest> manifest = quarn::ClientPatchManifest::Parse(buffer.get(), key);
  holder->manifest = manifest;
  holder->buffer = buffer;
  return quarn::E_SUCCESS;
}

}  // namespace quarn_ContainerlessUpdate
