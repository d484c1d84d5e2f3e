// The patch road of the installation step: a changed file rebuilt from its old version (or a
// volatile file of the old build) and a binary patch, the output checked against the entry's
// content key before it is placed.
#include "content/engine/archive_fetch.h"
#include "content/engine/containerless_work.h"
#include "content/engine/install_files.h"
#include "content/fetch/content_fetcher.h"
#include "content/formats/encoding_table.h"
#include "content/formats/install_manifest.h"
#include "content/formats/patch_manifest.h"
#include "content/io/file_buffer_handler.h"
#include "content/io/query_handler.h"
#include "content/patch/bspatch.h"
#include "content/repair/file_hash.h"
#include "content/update/post_work_array.h"
#include "content/update/temp_names.h"
#include "net/base/diag_log.h"
#include "net/base/file_functions.h"

namespace quarn_ContainerlessUpdate {

using quarn::E_SUCCESS;
using quarn::Result;

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";
constexpr size_t kPatchChunkSize = 16384;
constexpr size_t kPatchWindowSize = 16384;

}  // namespace

std::string FindVolatilePatchBase(const quarn::InstallEntry& entry, const InstallContext& c) {
  if (!c.volatileBases || c.volatileBases->empty() || !c.patchManifest) return std::string();
  for (auto it = c.patchManifest->Begin(); !it.AtEnd(); ++it) {
    if (!(it.targetKey() == quarn::KeyRef(entry.CKey))) continue;
    for (uint32_t i = 0; i < it.patchCount(); ++i) {
      auto found = c.volatileBases->find(it.patch(i).sourceKey);
      if (found != c.volatileBases->end()) return found->second.second;
    }
  }
  return std::string();
}

Result PatchFile(const std::string& target, const std::string& base, const quarn::InstallEntry& entry,
                 const InstallContext& c, PatchOutcome* outcome) {
  *outcome = PatchOutcome();
  tzl_stat_t st;
  if (base.empty() || tzl_stat(base.c_str(), &st) != 0 || st.st_size < 0 || (st.st_mode & 0x4000)) {
    return quarn::E_NOT_FOUND;
  }
  uint8_t md5[16];
  if (Result r = StatAndCachedFileMD5(base, md5)) return r;
  const quarn::Key baseCKey(md5, 16);
  // The file the new one replaces is the entry's own old file, never a volatile base: that
  // one stays where it is.
  const std::string oldPath = MakeEntryPath(c.sourceDirectory, entry);
  if (baseCKey == entry.CKey) {
    if (base == target) return E_SUCCESS;
    // In the same folder only a volatile file can be a base other than the target; one that
    // already holds the new content is not the base a patch names: the file is fetched whole.
    if (c.postWork->sameDirectory()) return quarn::E_NOT_FOUND;
    tzl::RefPtr<quarn::FileBufferHandler> existing = new quarn::FileBufferHandler(base, true, false);
    if (!existing->Open()) return quarn::E_IO_ERROR;
    return c.postWork->PlaceExistingFile(*existing, target);
  }

  quarn::Key baseEKey;
  if (c.oldEncodingTable->GetEKey(baseCKey, &baseEKey) != E_SUCCESS) return quarn::E_NOT_FOUND;
  quarn::Key patchKey;
  uint64_t patchSize = 0;
  if (!quarn::FindPatchForFile(*c.patchManifest, entry.CKey, baseEKey, &patchKey, &patchSize)) {
    return quarn::E_NOT_FOUND;
  }
  outcome->found = true;
  outcome->patchSize = patchSize;

  MemoryObject bytes;
  Result r = FetchPatchData(*c.fetcher, patchKey, *c.patchGroup, &bytes, patchSize);
  if (r == E_SUCCESS) {
    outcome->downloaded = patchSize;
    // The patch states the size of what it makes: one that would write anything but the
    // entry's content size is refused before a byte is written.
    if (bytes.size() < quarn::BSPATCH_HEADER_SIZE ||
        quarn::DecodeSignMagnitude(bytes.data() + 24) != static_cast<int64_t>(entry.CSize)) {
      TZL_LOG(tzl::DIAG_WARNING, kChannel, "The patch %s does not make a file of %d bytes - %s", patchKey, entry.CSize,
              entry.Install);
      r = quarn::E_DATA_ERROR;
    }
  }
  if (r != E_SUCCESS) {
    if (r != quarn::E_CANCEL) {
      TZL_LOG(tzl::DIAG_WARNING, kChannel, "Failed to patch file - %s, CKey: %s, PatchKey: %s", entry.Install,
              entry.CKey, patchKey);
    }
    return r;
  }

  std::string temp;
  if (!MakeTempName(target, &temp)) return quarn::E_INVALID_PATH;
  tzl::RefPtr<quarn::FileBufferHandler> output = new quarn::FileBufferHandler(temp, false, false, entry.CSize);
  tzl::RefPtr<quarn::FileBufferHandler> baseFile = new quarn::FileBufferHandler(base, true, false);
  r = output->Open() && baseFile->Open() ? E_SUCCESS : quarn::E_IO_ERROR;
  if (r == E_SUCCESS) {
    const uint64_t length = bytes.size();
    tzl::RefPtr<quarn::MemoryBufferHandler> patch = new quarn::MemoryBufferHandler();
    patch->SetBuffer(bytes.Release(), length);
    quarn::PatchKeyedReader baseReader(baseFile.get(), baseCKey);
    quarn::PatchKeyedReader patchReader(patch.get(), patchKey);
    // The writer hashes the output: a patched file that is not the entry's content is refused.
    quarn::PatchOutputWriter writer(output.get(), entry.CKey);
    r = quarn::BsPatch(baseReader, patchReader, writer, kPatchChunkSize, kPatchWindowSize);
  }
  baseFile->Close(false);
  if (r == E_SUCCESS) r = c.postWork->PlaceNewFile(oldPath, target, *output);
  if (r != E_SUCCESS) {
    output->Close(true);
    tzl_unlink(temp.c_str());
    TZL_LOG(tzl::DIAG_WARNING, kChannel, "Failed to patch file - %s, CKey: %s, PatchKey: %s", entry.Install, entry.CKey,
            patchKey);
    return r;
  }
  output->Close(false);
  return E_SUCCESS;
}

}  // namespace quarn_ContainerlessUpdate
