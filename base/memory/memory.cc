/*
 * Serves memory requests by passing one Request record down a linked chain of layers, which may
 * change it on the way down and on the way back. RunChain picks the handler by operation code and
 * calls it with the layer that owns it; PassDown goes on from there. g_head starts at a static
 * placeholder layer whose handlers build the real chain and send the request again, and becomes
 * null at shutdown, after which requests fail. g_build_mutex guards building and shutdown, while
 * requests read g_head atomically and are serialised by the lock layer.
 */
#include "base/memory/memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/module/using.h"
#include "platform/critical_section.h"

namespace Halvorn::Memory {

namespace {

// ---- heap ----

bool HeapAllocate(Layer*, Request* r) {
  // malloc(0) may give null, which would look like a failure, so an empty request takes one byte.
  r->block = std::malloc(r->size ? r->size : 1);
  return r->block != nullptr;
}

bool HeapQuery(Layer*, Request* r) {
  r->size = kUnknownSize;
  return true;
}

bool HeapFree(Layer*, Request* r) {
  std::free(r->block);
  r->previous_size = -1;
  return true;
}

bool HeapReallocate(Layer*, Request* r) {
  // A size of 0 is raised to 1 because realloc to 0 may free the block and return null.
  void* grown = std::realloc(r->block, r->size ? r->size : 1);
  r->previous_size = -1;
  if (!grown) return false;  // the old block stays valid
  r->block = grown;
  return true;
}

bool HeapTearDown(Layer*, Request*) { return true; }

const LayerTemplate kHeap = {"heap", {HeapAllocate, HeapQuery, HeapFree, HeapReallocate, HeapTearDown}};

// ---- size header ----
// The header is 16 bytes so that blocks keep the heap's 16-byte alignment; the size is in its
// first 4 bytes.

constexpr uint64_t kHeader = 16;

uint32_t& StoredSize(void* user_block) {
  return *reinterpret_cast<uint32_t*>(static_cast<char*>(user_block) - kHeader);
}

bool HeaderAllocate(Layer* layer, Request* r) {
  uint64_t size = r->size;
  if (size > kMaxBlockSize) return false;
  r->size = size + kHeader;
  bool ok = PassDown(layer, r);
  // The requested size is put back for the layers above: FillAllocate uses it as its byte count,
  // and size + 16 from the user address would run past the block.
  r->size = size;
  if (!ok || !r->block) {
    r->block = nullptr;
    return false;
  }
  *reinterpret_cast<uint32_t*>(r->block) = static_cast<uint32_t>(size);
  r->block = static_cast<char*>(r->block) + kHeader;
  return true;
}

bool HeaderQuery(Layer*, Request* r) {
  if (!r->block) return false;
  r->size = StoredSize(r->block);
  return true;
}

bool HeaderFree(Layer* layer, Request* r) {
  if (!r->block) return false;
  int32_t stored = static_cast<int32_t>(StoredSize(r->block));
  r->block = static_cast<char*>(r->block) - kHeader;
  bool ok = PassDown(layer, r);
  // Set after the pass down, because HeapFree overwrites it with -1.
  r->previous_size = stored;
  r->block = nullptr;
  return ok;
}

bool HeaderReallocate(Layer* layer, Request* r) {
  uint64_t size = r->size;
  if (size > kMaxBlockSize) return false;
  void* user = r->block;
  int32_t stored = -1;
  if (user) {
    stored = static_cast<int32_t>(StoredSize(user));
    r->block = static_cast<char*>(user) - kHeader;
  }
  r->previous_block = user;
  r->size = size + kHeader;
  bool ok = PassDown(layer, r);
  r->size = size;
  // Replaces the heap's -1, so that FillReallocate knows where the new bytes begin.
  r->previous_size = stored;
  if (!ok || !r->block) {
    r->block = user;  // unchanged on failure
    return false;
  }
  *reinterpret_cast<uint32_t*>(r->block) = static_cast<uint32_t>(size);
  r->block = static_cast<char*>(r->block) + kHeader;
  return true;
}

const LayerTemplate kSizeHeader = {"size header", {HeaderAllocate, HeaderQuery, HeaderFree, HeaderReallocate, nullptr}};

// ---- fill ----

void FillNew(void* start, uint64_t count, uint32_t flags) {
  if (count == 0) return;
  if (flags & kFillZero)
    std::memset(start, 0x00, count);
  else if (flags & kFillDebug)
    std::memset(start, 0xDD, count);
}

bool FillAllocate(Layer* layer, Request* r) {
  if (!PassDown(layer, r) || !r->block) return false;
  FillNew(r->block, r->size, r->flags);
  return true;
}

bool FillFree(Layer* layer, Request* r) {
  if ((r->flags & kFillDebug) && r->block) {
    // The size comes from a separate query to the layers below, since a free request carries none.
    // It must run before the free, while the header can still be read.
    Request query;
    query.operation = kOpQuerySize;
    query.block = r->block;
    if (PassDown(layer, &query) && query.size != kUnknownSize) std::memset(r->block, 0xBB, query.size);
  }
  return PassDown(layer, r);
}

bool FillReallocate(Layer* layer, Request* r) {
  if (!PassDown(layer, r) || !r->block) return false;
  // Only the added tail is filled: growing from 10 to 20 bytes fills bytes 10 to 19 and keeps the
  // content. A previous size of -1 means unknown and fills nothing.
  if (r->previous_size >= 0 && r->size > static_cast<uint64_t>(r->previous_size))
    FillNew(static_cast<char*>(r->block) + r->previous_size, r->size - r->previous_size, r->flags);
  return true;
}

const LayerTemplate kFill = {"fill", {FillAllocate, nullptr, FillFree, FillReallocate, nullptr}};

// ---- lock ----

platform::CriticalSection& ChainLock() {
  static platform::CriticalSection* lock = new platform::CriticalSection;  // lives to the end
  return *lock;
}

// One function fits all five slots because PassDown picks the next handler from the request's own
// operation code. The guard is held until the layers below return.
bool Locked(Layer* layer, Request* r) {
  platform::CriticalSectionGuard guard(ChainLock());
  return PassDown(layer, r);
}

const LayerTemplate kLock = {"lock", {Locked, Locked, Locked, Locked, Locked}};

// ---- the process-wide chain ----

bool BuildOnFirstRequest(Layer*, Request* r);
const LayerTemplate kInitialTemplate = {
    "initial",
    {BuildOnFirstRequest, BuildOnFirstRequest, BuildOnFirstRequest, BuildOnFirstRequest, BuildOnFirstRequest}};
Layer g_initial = {&kInitialTemplate,
                   nullptr,
                   {{BuildOnFirstRequest, &g_initial},
                    {BuildOnFirstRequest, &g_initial},
                    {BuildOnFirstRequest, &g_initial},
                    {BuildOnFirstRequest, &g_initial},
                    {BuildOnFirstRequest, &g_initial}}};
std::atomic<Layer*> g_head{&g_initial};
std::mutex g_build_mutex;

void ReleaseMemoryModule() { Halvorn::Using::Release("Halvorn::Memory"); }

bool BuildOnFirstRequest(Layer*, Request* r) {
  if (r->operation == kOpTearDown) return true;  // nothing built, nothing to tear down
  // Returns at once if another thread has built the chain meanwhile; g_head is then read again, so
  // this request enters the real chain.
  BuildChain();
  return RunChain(g_head.load(std::memory_order_acquire), r);
}

}  // namespace

int SlotOf(int32_t operation) {
  // Codes run from 8 to 24 in steps of 4: 12 gives slot 1, and 13 gives -1.
  if (operation < kOpAllocate || operation > kOpTearDown || operation % 4 != 0) return -1;
  return (operation - kOpAllocate) / 4;
}

bool RunChain(Layer* layer, Request* request) {
  if (!layer || !request) return false;
  int slot = SlotOf(request->operation);
  if (slot < 0) return false;
  const Slot& s = layer->slots[slot];
  if (!s.handler) return false;
  // The owner is passed, not the entered layer: an inherited handler would otherwise pass down
  // from the upper layer and could reach itself again.
  return s.handler(s.owner, request);
}

void InheritLayerOp(Layer* layer, int slot) {
  if (!layer || slot < 0 || slot >= kSlotCount || layer->slots[slot].handler) return;
  for (Layer* below = layer->next; below; below = below->next) {
    if (below->slots[slot].handler) {
      layer->slots[slot] = below->slots[slot];
      return;
    }
  }
}

Layer* PushLayer(Layer** head, const LayerTemplate* layer_template) {
  if (!head || !layer_template) return nullptr;
  // malloc runs no constructor, so the fields are all assigned below. The chain cannot serve its
  // own layers before it exists.
  auto* layer = static_cast<Layer*>(std::malloc(sizeof(Layer)));
  if (!layer) return nullptr;
  layer->identity = layer_template;
  layer->next = *head;
  for (int i = 0; i < kSlotCount; ++i) {
    layer->slots[i].handler = layer_template->handlers[i];
    layer->slots[i].owner = layer_template->handlers[i] ? layer : nullptr;
  }
  for (int i = 0; i < kSlotCount; ++i) InheritLayerOp(layer, i);
  *head = layer;
  return layer;
}

void DestroyChain(Layer** head) {
  if (!head || !*head) return;
  Request teardown;
  teardown.operation = kOpTearDown;
  // Sent while the layers are still linked, since handlers reach the one below through next.
  RunChain(*head, &teardown);
  Layer* layer = *head;
  *head = nullptr;
  while (layer) {
    Layer* next = layer->next;
    std::free(layer);
    layer = next;
  }
}

const LayerTemplate* HeapLayer() { return &kHeap; }
const LayerTemplate* SizeHeaderLayer() { return &kSizeHeader; }
const LayerTemplate* FillLayer() { return &kFill; }
const LayerTemplate* LockLayer() { return &kLock; }

bool BuildStandardChain(Layer** head) {
  return PushLayer(head, &kHeap) && PushLayer(head, &kSizeHeader) && PushLayer(head, &kFill) && PushLayer(head, &kLock);
}

void BuildChain() {
  std::lock_guard<std::mutex> lock(g_build_mutex);
  // Anything but the placeholder means there is nothing to do: the chain is built, or it is null
  // after shutdown and must stay down.
  if (g_head.load(std::memory_order_acquire) != &g_initial) return;
  static bool registered = false;
  if (!registered) {
    registered = true;
    Halvorn::Using::StaticModule("Halvorn::Memory", &Shutdown, {"Halvorn::Debug"});
    std::atexit(ReleaseMemoryModule);
  }
  Layer* head = nullptr;
  if (!BuildStandardChain(&head)) {
    Layer* partial = head;
    while (partial) {
      Layer* next = partial->next;
      std::free(partial);
      partial = next;
    }
    return;
  }
  // Published when complete; release pairs with the acquire loads, so a thread that sees this head
  // sees its filled slots too.
  g_head.store(head, std::memory_order_release);
}

void Shutdown() {
  std::lock_guard<std::mutex> lock(g_build_mutex);
  // Null, not the placeholder, so later requests fail instead of building a new chain. Requests
  // take no hold on the layers, so none may be running now.
  Layer* head = g_head.exchange(nullptr);
  if (head == &g_initial) return;
  DestroyChain(&head);
}

bool Allocate(void** out, uint64_t size) { return AllocateTagged(out, size, ""); }

bool AllocateTagged(void** out, uint64_t size, const char* tag, uint32_t flags) {
  if (!out) return false;
  Request r;
  r.operation = kOpAllocate;
  r.size = size;
  r.flags = flags;
  r.tag = tag ? tag : "";
  bool ok = RunChain(g_head.load(std::memory_order_acquire), &r);
  *out = ok ? r.block : nullptr;
  return ok && r.block;
}

bool Reallocate(void** block, uint64_t size, uint32_t flags) {
  if (!block) return false;
  Request r;
  r.operation = kOpReallocate;
  r.size = size;
  r.block = *block;
  r.flags = flags;
  if (!RunChain(g_head.load(std::memory_order_acquire), &r) || !r.block) return false;
  *block = r.block;
  return true;
}

void Free(void* block) { FreeEx(block, 0, "", false); }

bool FreeEx(void* block, uint32_t flags, const char* tag, bool default_result) {
  if (!block) return default_result;
  Layer* head = g_head.load(std::memory_order_acquire);
  if (!head) return default_result;
  Request r;
  r.operation = kOpFree;
  r.block = block;
  r.flags = flags;
  r.tag = tag ? tag : "";
  return RunChain(head, &r);
}

uint64_t QuerySize(const void* block) {
  Request r;
  r.operation = kOpQuerySize;
  r.block = const_cast<void*>(block);
  if (!block || !RunChain(g_head.load(std::memory_order_acquire), &r)) return kUnknownSize;
  return r.size;
}

}  // namespace Halvorn::Memory
