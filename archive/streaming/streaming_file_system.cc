#include "archive/streaming/streaming_file_system.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "archive/common/archive_error.h"
#include "archive/http_transport/download_url.h"
#include "archive/io/locality.h"
#include "archive/manifest/manifest_info.h"
#include "archive/partial/partial_file.h"
#include "archive/partial/split_partial_file.h"
#include "archive/storage/storage_unit.h"
#include "archive/transport/http_source.h"
#include "archive/zfile/repair.h"
#include "archive/zfile/repair_on_demand.h"
#include "base/strings/utf.h"

namespace Halvorn::Streaming {
namespace File = Halvorn::File;
using Halvorn::Storage::StorageUnit;

namespace {

std::atomic<bool> g_active{false};
std::atomic<bool> g_writesEnabled{false};
std::atomic<bool> g_markOnly{false};

// What the driver keeps of one streamed file, behind its record.
struct StreamingFileState {
  StorageUnit* unit = nullptr;  // counted; null once detached by the shutdown
  int32_t fileId = -1;
  int32_t openCount = 0;
  File::FileInfo originalInfo;  // the record's information before the driver set its own
  std::string path;
};

// Every open streamed file by id, so that all opens of one file share one record.
struct OpenStreamingFiles {
  std::mutex lock;
  std::map<int32_t, File::StreamRecord*> records;
};
OpenStreamingFiles& Open() {
  static OpenStreamingFiles files;
  return files;
}

StreamingFileState* StateOf(const File::StreamRecord* record) {
  return record ? static_cast<StreamingFileState*>(record->streaming) : nullptr;
}

// The unit of a streamed record with a reference for the caller, or null.
StorageUnit* TakeUnit(File::StreamRecord* record) {
  StreamingFileState* state = StateOf(record);
  if (!state) return nullptr;
  std::lock_guard<std::mutex> guard(Open().lock);
  if (state->unit) state->unit->AddRef();
  return state->unit;
}

bool Next(File::Stack* stack, File::Request* r) { return File::DispatchNext(stack, r); }

bool StreamingOpen(File::Stack* stack, const Manifests::FileEntry& entry, int32_t id, StorageUnit* unit,
                   File::StreamRecord* record, File::Request* r) {
  Halvorn::Storage::PartialFileBase* backing = unit->backing();
  if (!backing || !backing->Matches(r->path, entry.size, entry.tag)) {
    // The partial file lives under the same path on the stack below this driver.
    File::Stack below;
    below.Assign(stack->top() ? stack->top()->next : nullptr);
    Halvorn::Storage::PartialFileBase* opened =
        (r->flags & kOpenSplitPartialFile)
            ? static_cast<Halvorn::Storage::PartialFileBase*>(
                  Halvorn::Storage::OpenSplitPartialFile(&below, r->path, entry.size, entry.tag, r->prealloc))
            : Halvorn::Storage::OpenPartialFile(&below, r->path, entry.size, entry.tag, r->prealloc);
    if (!opened) {
      ::Zendra::SetSourceError(kStreamingErrorSource, 0,
                               "FileStack_Streaming::StreamingOpen - Unable to open the storage file");
      return false;
    }
    unit->ReplaceStorage(opened, new Halvorn::Storage::CacheSource, new Halvorn::Storage::HttpSource(id, entry.size),
                         entry.size);
  }
  StreamingFileState* state = StateOf(record);
  state->unit = unit;
  state->fileId = id;
  state->openCount = 0;
  state->originalInfo = record->info;
  record->info = File::FileInfo();
  record->info.name = record->path.c_str();
  record->info.size = entry.size;
  record->info.attributes = File::kAttrNormal;
  record->info.kind = entry.size ? 1 : 2;
  record->info.is_file = entry.size ? 1 : 0;
  record->info_valid = 1;
  return true;
}

bool StreamingOpenRequest(File::Stack* stack, File::Request* r) {
  auto manifest = GetManifestInfo();
  const int32_t id = manifest->registry().Lookup(r->path);
  const Manifests::FileEntry* entry = manifest->FindFileById(id);
  if (!entry) return Next(stack, r);
  OpenStreamingFiles& open = Open();
  std::lock_guard<std::mutex> guard(open.lock);
  auto it = open.records.find(id);
  if (it != open.records.end()) {
    ++StateOf(it->second)->openCount;
    r->stream = it->second;
    return true;
  }
  auto* record = new File::StreamRecord;
  auto* state = new StreamingFileState;
  state->path = r->path;
  record->path = r->path;
  record->flags = r->flags;
  record->streaming = state;
  StorageUnit* unit = manifest->tracker().GetUnit(id);
  if (!StreamingOpen(stack, *entry, id, unit, record, r)) {
    unit->Release();
    delete state;
    delete record;
    return false;
  }
  state->openCount = 1;
  open.records[id] = record;
  r->stream = record;
  return true;
}

bool StreamingClose(File::Stack* stack, File::Request* r) {
  File::StreamRecord* record = r->stream;
  StreamingFileState* state = StateOf(record);
  if (!state) return Next(stack, r);
  if (StorageUnit* unit = TakeUnit(record)) {
    // What was fetched reaches the partial file before the unit may go.
    unit->Flush();
    unit->Release();
  }
  StorageUnit* release = nullptr;
  {
    OpenStreamingFiles& open = Open();
    std::lock_guard<std::mutex> guard(open.lock);
    if (--state->openCount > 0) return true;
    auto it = open.records.find(state->fileId);
    if (it != open.records.end() && it->second == record) open.records.erase(it);
    release = state->unit;
    state->unit = nullptr;
  }
  if (release) release->Release();
  delete state;
  delete record;
  return true;
}

bool StreamingReadAt(File::Stack* stack, File::Request* r) {
  if (!StateOf(r->stream)) return Next(stack, r);
  StorageUnit* unit = TakeUnit(r->stream);
  if (!unit) {
    r->count = 0;
    return false;
  }
  uint32_t count = r->count;
  const bool ok = unit->FetchData(r->offset, &count, r->buffer);
  r->count = ok ? count : 0;
  unit->Release();
  return ok;
}

bool StreamingReadPosition(File::Stack* stack, File::Request* r) {
  if (StateOf(r->stream)) {
    r->count = 0;
    return false;
  }
  return Next(stack, r);
}

bool StreamingWriteAt(File::Stack* stack, File::Request* r) {
  if (!StateOf(r->stream)) return Next(stack, r);
  if (!g_writesEnabled.load()) return false;
  StorageUnit* unit = TakeUnit(r->stream);
  if (!unit) return false;
  const bool ok = unit->WriteBacking(r->buffer, r->offset, r->count, g_markOnly.load());
  unit->Release();
  return ok;
}

bool StreamingFlush(File::Stack* stack, File::Request* r) {
  if (!StateOf(r->stream)) return Next(stack, r);
  StorageUnit* unit = TakeUnit(r->stream);
  if (!unit) return true;
  const bool ok = unit->Flush();
  unit->Release();
  return ok;
}

bool StreamingKind(File::Stack* stack, File::Request* r) {
  r->offset = 0;
  if (!r->path) return true;
  auto manifest = GetManifestInfo();
  const Manifests::FileEntry* entry = manifest->FindFile(r->path);
  if (!entry) return Next(stack, r);
  r->offset = entry->size ? 1 : 2;
  return true;
}

void FillEntryInfo(const Manifests::FileEntry& entry, File::FileInfo* info) {
  info->size = entry.size;
  info->kind = entry.size ? 1 : 2;
  info->is_file = entry.size ? 1 : 0;
}

bool StreamingInfo(File::Stack* stack, File::Request* r) {
  if (r->path) {
    auto manifest = GetManifestInfo();
    const Manifests::FileEntry* entry = manifest->FindFile(r->path);
    if (!entry) return Next(stack, r);
    if (!r->info) return false;
    *r->info = File::FileInfo();
    r->info->attributes = File::kAttrNormal;
    FillEntryInfo(*entry, r->info);
    // A partial file on disk gives its times and attributes; size and kind stay the entry's
    // (the one-file form's disk size includes its bitfield and trailer).
    Next(stack, r);
    FillEntryInfo(*entry, r->info);
    r->info->compressed_size = 0;
    r->info->name = r->path;
    return true;
  }
  StreamingFileState* state = StateOf(r->stream);
  if (!state) return Next(stack, r);
  auto manifest = GetManifestInfo();
  const Manifests::FileEntry* entry = manifest->FindFileById(state->fileId);
  std::lock_guard<std::mutex> guard(Open().lock);
  if (entry) r->stream->info.size = entry->size;
  r->info = &r->stream->info;
  return true;
}

bool StreamingDelete(File::Stack* stack, File::Request* r) {
  if (IsStreamingPath(r->path)) return true;
  return Next(stack, r);
}

bool CollectName(const char*, const char* name, void* user, bool isDirectory) {
  static_cast<std::map<std::string, bool>*>(user)->emplace(name, isDirectory);
  return true;
}

bool StreamingEnumerate(File::Stack* stack, File::Request* r) {
  std::map<std::string, bool> names;
  File::Request down = *r;
  down.enum_callback = &CollectName;
  down.enum_user = &names;
  Next(stack, &down);
  auto manifest = GetManifestInfo();
  for (const std::string& name : manifest->ListDirectoryFiles(r->path)) names.emplace(name, false);
  for (std::string name : manifest->ListDirectorySubdirectories(r->path)) {
    name.pop_back();
    names.emplace(name, true);
  }
  std::string directory = r->path ? r->path : "";
  for (char& c : directory) {
    if (c == '\\') c = '/';
  }
  if (directory.empty() || directory.back() != '/') directory.push_back('/');
  for (const auto& [name, isDirectory] : names) {
    // Names pass through UTF-16 as the file layer's callers expect them: valid UTF-8.
    Halvorn::String::WideBuffer wide;
    wide.Assign(name.c_str());
    char utf8[1024];
    Halvorn::String::Utf16ToUtf8(utf8, sizeof utf8, wide.data());
    if (r->enum_callback && !r->enum_callback(directory.c_str(), utf8, r->enum_user, isDirectory)) return false;
  }
  return true;
}

// Detaches every open streamed file from its unit. A record open once becomes an ordinary
// record with no file behind it (reads fail, its close frees it, with this driver on the stack
// or not); a record open more than once keeps its state, so its opens are still counted.
void DetachOpenFiles() {
  std::map<int32_t, File::StreamRecord*> records;
  {
    OpenStreamingFiles& open = Open();
    std::lock_guard<std::mutex> guard(open.lock);
    records.swap(open.records);
  }
  for (auto& [id, record] : records) {
    StorageUnit* unit;
    StreamingFileState* state = StateOf(record);
    {
      std::lock_guard<std::mutex> guard(Open().lock);
      unit = state->unit;
      state->unit = nullptr;
      if (state->openCount <= 1) {
        record->streaming = nullptr;
        record->info = state->originalInfo;
        record->info_valid = 0;
      } else {
        state = nullptr;
      }
    }
    if (unit) {
      unit->Flush();
      unit->Release();
    }
    delete state;
  }
}

// The archive code's question, asked of this driver while it is installed.
bool RangeLocalForArchives(File::StreamRecord* record, uint64_t offset, uint64_t size) {
  return IsRangeLocal(record, offset, size) == 1;
}

bool StreamingShutdown(File::Stack* stack, File::Request* r) {
  ShutdownStreaming();
  DetachOpenFiles();
  return Next(stack, r);
}

}  // namespace

const File::Driver& StreamingDriver() {
  static const File::Driver driver = [] {
    File::Driver d;
    d.handlers[File::kOpClose / 4] = &StreamingClose;
    d.handlers[File::kOpEnumerate / 4] = &StreamingEnumerate;
    d.handlers[File::kOpKind / 4] = &StreamingKind;
    d.handlers[File::kOpFlush / 4] = &StreamingFlush;
    d.handlers[File::kOpFileInfo / 4] = &StreamingInfo;
    d.handlers[File::kOpOpen / 4] = &StreamingOpenRequest;
    d.handlers[File::kOpRead / 4] = &StreamingReadPosition;
    d.handlers[File::kOpReadAt / 4] = &StreamingReadAt;
    d.handlers[File::kOpDelete / 4] = &StreamingDelete;
    d.handlers[File::kOpWriteAt / 4] = &StreamingWriteAt;
    d.handlers[File::kOpShutdown / 4] = &StreamingShutdown;
    return d;
  }();
  return driver;
}

bool InstallStreamingFileSystem() {
  File::SetStreamingDriver(&StreamingDriver());
  File::GetDefaultStack()->PushUnique(&StreamingDriver());
  // The archive code asks about locality and makes ranges remote through this driver.
  System_Zendra::SetRangeLocalFunction(&RangeLocalForArchives);
  ::Zendra::SetInvalidateRangeFunction(&InvalidateRange);
  // Damaged ranges of archives in streamed files are repaired by fetching them again.
  ::Zendra::SetRepairableStorageFunction(&HasStreamingBackingStore);
  Halvorn::Zendra::InstallRepairOnDemand();
  // Streamed files of "http://" and "https://" locations are read through the URL client.
  Transport::InstallHttpTransport();
  return true;
}

void RemoveStreamingFileSystem() {
  System_Zendra::SetRangeLocalFunction(nullptr);
  ::Zendra::SetInvalidateRangeFunction(nullptr);
  ::Zendra::SetRepairableStorageFunction(nullptr);
  Halvorn::Zendra::RemoveRepairOnDemand();
  File::GetDefaultStack()->Remove(&StreamingDriver());
  File::Stack fresh;
  fresh.Attach(File::NewStackNode(&StreamingDriver(), nullptr));
  File::Request r;
  r.op = File::kOpShutdown;
  File::Dispatch(&fresh, &r);
}

void ShutdownStreaming() {
  // Ranges still being fetched ahead are cancelled: nothing of this run reaches the next.
  Transport::StopTransportReadAhead();
  if (g_active.exchange(false)) {
    // The manifest goes first: its storage worker stops (and closes no file any more) before the
    // driver is taken off the default stack, so that its last closes still pass the driver.
    DropManifestInfo();
    RemoveStreamingFileSystem();
  }
  DetachOpenFiles();
}

namespace StreamingOptions {
void SetActive(bool on) { g_active.store(on); }
bool Active() { return g_active.load(); }
void SetWritesEnabled(bool on) { g_writesEnabled.store(on); }
bool WritesEnabled() { return g_writesEnabled.load(); }
void SetMarkOnly(bool on) { g_markOnly.store(on); }
bool MarkOnly() { return g_markOnly.load(); }
}  // namespace StreamingOptions

bool IsStreamingPath(const char* path) {
  if (!g_active.load() || !path) return false;
  return GetManifestInfo()->FindFile(path) != nullptr;
}

int32_t IsRangeLocal(File::StreamRecord* record, uint64_t offset, uint64_t size) {
  if (!g_active.load()) return 1;
  StorageUnit* unit = TakeUnit(record);
  if (!unit) return 1;
  const bool local = size == 0 || unit->IsRangePresent(offset, size);
  unit->Release();
  return local ? 1 : 0;
}

bool InvalidateRange(File::StreamRecord* record, uint64_t offset, uint64_t size) {
  StorageUnit* unit = TakeUnit(record);
  if (!unit) return false;
  const bool ok = unit->InvalidateRange(offset, size);
  unit->Release();
  return ok;
}

bool IsStreamingRecord(File::StreamRecord* record) {
  StorageUnit* unit = TakeUnit(record);
  if (unit) unit->Release();
  return unit != nullptr;
}

bool HasStreamingBackingStore(File::StreamRecord* record) {
  StorageUnit* unit = TakeUnit(record);
  if (!unit) return false;
  const bool has = unit->backing() != nullptr;
  unit->Release();
  return has;
}

}  // namespace Halvorn::Streaming
