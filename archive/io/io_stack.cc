/*
 * Builds linked chains of IO layers from flag sets and hands out the same chain for equal sets.
 * GetStack searches an append-only list without locking; on a miss AddStack builds an entry and
 * publishes it under the manager's lock. Build starts from the terminal layer and pushes templates
 * on top, repacking the operation columns after each push. Outside templates must be registered
 * before a stack that needs them is built, because a finished chain is not changed later. After
 * Shutdown, GetStack returns null.
 */
#include "archive/io/io_stack.h"

#include <atomic>
#include <mutex>

#include "archive/format/archive_flags.h"
#include "archive/io/basic_layers.h"
#include "archive/io/buffering_layers.h"
#include "archive/io/md5_block_layer.h"
#include "base/module/using.h"
#include "platform/critical_section.h"

namespace System_Zendra {
namespace {

using namespace Zendra;

constexpr char kModuleName[] = "System_Zendra::IOStackManager";

struct IOStackEntry {
  uint32_t flags = 0;  // the requested set: the cache key
  // Held by value, so the pointer GetStack returns stays the same while the entry lives; the nodes
  // below it are on the heap.
  IOLayer top;
  std::atomic<IOStackEntry*> next{nullptr};
};

// Templates registered by layers above this folder, by flag.
struct TemplateSlot {
  uint32_t flag;
  std::atomic<const IOLayer*> layer;
};
TemplateSlot g_templates[] = {
    {STACK_ARCHIVE_READ, {nullptr}},
    {STACK_CHECKSUM, {nullptr}},
    {STACK_METADATA, {nullptr}},
    {STACK_DELTA, {nullptr}},
};

const IOLayer* TemplateFor(uint32_t flag) {
  switch (flag) {
    case STACK_MEMORY:
      return &MemoryLayerTemplate();
    case STACK_FILE:
      return &FileLayerTemplate();
    case STACK_LOCK:
      return &LockLayerTemplate();
    case STACK_NO_OFFSET_SHIFT:
      return &OffsetShiftLayerTemplate();
    case STACK_MD5_BLOCKS:
      return &MD5BlockLayerTemplate();
    case STACK_UNBUFFERED:
      return &UnbufferedLayerTemplate();
    case STACK_ALIGN_UNIT:
      return &AlignUnitLayerTemplate();
    case STACK_WRITE_VERIFY:
      return &WriteVerifyLayerTemplate();
    default:
      for (TemplateSlot& slot : g_templates) {
        if (slot.flag == flag) return slot.layer.load(std::memory_order_acquire);
      }
      return nullptr;
  }
}

struct Manager {
  std::atomic<IOStackEntry*> head{nullptr};
  platform::CriticalSection lock;
};

std::atomic<Manager*> g_manager{nullptr};
std::once_flag g_once;

// When the node's entry is empty, the operation's column moves up by one node: each node takes
// the entry of its next, and the last node's entry is cleared.
void InheritLayerOp(IOLayer* node, int index) {
  if (node->operations[index]) return;
  // With file open F and terminal open T, pushing a layer that has no open turns the column
  // (empty, F, T) into (F, T, empty). A node's slot can therefore hold a lower layer's handler.
  for (IOLayer* n = node; n; n = n->next) n->operations[index] = n->next ? n->next->operations[index] : nullptr;
}

void Push(IOLayer* top, const IOLayer& layerTemplate) {
  // The old top moves to a heap node and the new layer takes its place, so the top's address does
  // not change while building.
  IOLayer* below = new IOLayer(*top);
  *top = layerTemplate;
  top->next = below;
  // A node carries its own flags plus those of the nodes below; DescribeStack takes them apart
  // again.
  top->flags |= below->flags;
  for (int i = 0; i < IO_OPERATION_COUNT; ++i) InheritLayerOp(top, i);
}

void PushIf(IOLayer* top, uint32_t flag) {
  if (const IOLayer* t = TemplateFor(flag)) Push(top, *t);
}

void Build(IOStackEntry* entry) {
  const uint32_t f = entry->flags;
  entry->top = TerminalLayerTemplate();
  IOLayer* top = &entry->top;
  // At most one source layer is pushed: archive read wins over memory, and memory over file.
  if (f & STACK_ARCHIVE_READ) {
    PushIf(top, STACK_ARCHIVE_READ);
  } else if (f & STACK_MEMORY) {
    PushIf(top, STACK_MEMORY);
  } else if (f & STACK_FILE) {
    PushIf(top, STACK_FILE);
  }
  // The test is inverted: the shift layer goes in when the bit is absent, so flags 0 still gives
  // shift over terminal.
  if (!(f & STACK_NO_OFFSET_SHIFT)) PushIf(top, STACK_NO_OFFSET_SHIFT);
  if (f & STACK_DELTA) PushIf(top, STACK_DELTA);
  if (f & STACK_CHECKSUM) PushIf(top, STACK_CHECKSUM);
  if (f & STACK_UNBUFFERED) PushIf(top, STACK_UNBUFFERED);
  if (f & STACK_WRITE_VERIFY) {
    PushIf(top, STACK_WRITE_VERIFY);
    // STACK_ALIGN_UNIT is not tested by itself; its layer comes only with write verify and sits
    // above it.
    PushIf(top, STACK_ALIGN_UNIT);
  }
  if (f & STACK_METADATA) PushIf(top, STACK_METADATA);
  if (f & STACK_MD5_BLOCKS) PushIf(top, STACK_MD5_BLOCKS);
  if (f & STACK_LOCK) PushIf(top, STACK_LOCK);
}

void FreeEntry(IOStackEntry* entry) {
  // Starts below the top, which is part of the entry and goes with it.
  for (IOLayer* n = entry->top.next; n;) {
    IOLayer* next = n->next;
    delete n;
    n = next;
  }
  delete entry;
}

IOStackEntry* Find(Manager* m, uint32_t flags) {
  for (IOStackEntry* e = m->head.load(std::memory_order_acquire); e; e = e->next.load(std::memory_order_acquire)) {
    if (e->flags == flags) return e;
  }
  return nullptr;
}

Manager* GetManager() {
  std::call_once(g_once, [] {
    IOStackManager::Initialize();
    g_manager.store(new Manager(), std::memory_order_release);
  });
  return g_manager.load(std::memory_order_acquire);
}

// IOStackManager::AddStack: built outside the lock, appended under it unless another thread
// added the same set meanwhile.
IOStackEntry* AddStack(Manager* m, uint32_t flags) {
  IOStackEntry* built = new IOStackEntry();
  built->flags = flags;
  Build(built);
  platform::CriticalSectionGuard guard(m->lock);
  if (IOStackEntry* existing = Find(m, flags)) {
    FreeEntry(built);
    return existing;
  }
  // Relaxed loads are enough here because entries are appended only under the lock; the release
  // store publishes the finished entry to Find's acquire loads.
  IOStackEntry* last = m->head.load(std::memory_order_relaxed);
  if (!last) {
    m->head.store(built, std::memory_order_release);
  } else {
    while (IOStackEntry* n = last->next.load(std::memory_order_relaxed)) last = n;
    last->next.store(built, std::memory_order_release);
  }
  return built;
}

}  // namespace

IOLayer* IOStackManager::GetStack(uint32_t flags) {
  Manager* m = GetManager();
  if (!m) return nullptr;
  IOStackEntry* e = Find(m, flags);
  if (!e) e = AddStack(m, flags);
  return &e->top;
}

// A flag without a slot is ignored. The pointer is kept, not a copy, so the template must stay
// alive for later builds.
void IOStackManager::RegisterLayerTemplate(uint32_t flag, const IOLayer* layerTemplate) {
  for (TemplateSlot& slot : g_templates) {
    if (slot.flag == flag) slot.layer.store(layerTemplate, std::memory_order_release);
  }
}

const IOLayer* IOStackManager::LayerTemplate(uint32_t flag) { return TemplateFor(flag); }

void IOStackManager::Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    Halvorn::Using::AddUse(kModuleName);
    Halvorn::Using::Process().SetShutdown(kModuleName, &IOStackManager::Shutdown);
    Halvorn::Using::Depend(kModuleName, "Halvorn::Memory");
  });
}

void IOStackManager::Shutdown() {
  // Taking the pointer out first makes a second call do nothing, and g_once does not run again, so
  // no new manager appears. Stacks handed out earlier are invalid from here on.
  Manager* m = g_manager.exchange(nullptr, std::memory_order_acq_rel);
  if (!m) return;
  for (IOStackEntry* e = m->head.load(); e;) {
    IOStackEntry* next = e->next.load();
    FreeEntry(e);
    e = next;
  }
  delete m;
}

int IOStackManager::CachedStackCount() {
  Manager* m = GetManager();
  int n = 0;
  for (IOStackEntry* e = m->head.load(std::memory_order_acquire); e; e = e->next.load(std::memory_order_acquire)) ++n;
  return n;
}

int DescribeStack(const IOLayer* top, uint32_t* ownFlags, int capacity) {
  int n = 0;
  for (const IOLayer* l = top; l; l = l->next, ++n) {
    const uint32_t below = l->next ? l->next->flags : 0;
    // Layers past the capacity are counted but not stored, so the result can exceed capacity.
    if (n < capacity) ownFlags[n] = l->flags & ~below;
  }
  return n;
}

}  // namespace System_Zendra
