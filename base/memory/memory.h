// The base library's allocator: a chain of layers that every request travels down.
//
// The process-wide chain is built on the first request: from the top, a lock layer (requests are
// serialised), a fill layer (zero or debug fills), a size-header layer (the requested size is kept
// ahead of each block) and the C heap. It is torn down when the module "Halvorn::Memory" shuts
// down at exit; after that every request fails (Allocate gives 0).
//
// The same machinery builds private chains (for tests or special heaps): PushLayer onto a head
// pointer, RunChain requests on it, DestroyChain it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Halvorn::Memory {

enum Operation : int32_t {
  kOpAllocate = 8,
  kOpQuerySize = 12,
  kOpFree = 16,
  kOpReallocate = 20,
  kOpTearDown = 24,
};

// Request flags.
inline constexpr uint32_t kFillZero = 1;   // new memory is zero-filled
inline constexpr uint32_t kFillDebug = 4;  // new memory gets 0xDD, freed memory 0xBB

// The size query's answer when a layer cannot tell.
inline constexpr uint64_t kUnknownSize = ~0ull;

// Blocks of this size or more are refused: the size header keeps 32 bits.
inline constexpr uint64_t kMaxBlockSize = 0xFFFFFFFFull - 64;

struct Request {
  int32_t operation = kOpAllocate;
  int32_t reserved = 0;
  uint64_t size = 0;      // requested size; the size query's result
  void* block = nullptr;  // result of allocate/reallocate; input of free, query, reallocate
  uint32_t flags = 0;
  const char* tag = "";  // the caller's source, e.g. "String::Duplicate"
  const char* name = "";
  int32_t previous_size = -1;      // set by free and reallocate when known
  void* previous_block = nullptr;  // set by reallocate
};

struct Layer;
// A handler gets the layer that owns it (not the layer the request entered at).
using Handler = bool (*)(Layer* layer, Request* request);

inline constexpr int kSlotCount = 5;  // allocate, query size, free, reallocate, tear down
// The slot of an operation code, or -1.
int SlotOf(int32_t operation);

// What a layer is: its name and its handlers in slot order (null: inherited from below).
struct LayerTemplate {
  const char* name;
  Handler handlers[kSlotCount];
};

struct Slot {
  Handler handler = nullptr;
  Layer* owner = nullptr;
};

struct Layer {
  const LayerTemplate* identity = nullptr;
  Layer* next = nullptr;
  Slot slots[kSlotCount];
};

// Runs the request on the layer's handler for its operation; false for no layer or no handler.
bool RunChain(Layer* layer, Request* request);
// For handlers: runs the request on the layer below.
inline bool PassDown(Layer* layer, Request* request) { return RunChain(layer->next, request); }

// Links a new layer (a copy of the template) on top of *head and fills its empty slots from below.
// Returns the new layer (null when out of memory).
Layer* PushLayer(Layer** head, const LayerTemplate* layer_template);
// Fills one empty slot of the layer with the handler of the nearest layer below that has one.
void InheritLayerOp(Layer* layer, int slot);
// Sends the tear-down down the chain, frees every layer and clears the head.
void DestroyChain(Layer** head);

// The standard layers.
const LayerTemplate* HeapLayer();
const LayerTemplate* SizeHeaderLayer();
const LayerTemplate* FillLayer();
const LayerTemplate* LockLayer();
// Pushes heap, size header, fill and lock (the lock ends on top).
bool BuildStandardChain(Layer** head);

// The process-wide chain.
bool Allocate(void** out, uint64_t size);  // *out = 0 on failure
bool AllocateTagged(void** out, uint64_t size, const char* tag, uint32_t flags = 0);
// Resizes *block (null: allocates). On failure *block is left as it was and still valid.
bool Reallocate(void** block, uint64_t size, uint32_t flags = 0);
void Free(void* block);
// Free with flags and tag; a null block is ignored. Returns default_result when no chain exists.
bool FreeEx(void* block, uint32_t flags, const char* tag, bool default_result);
uint64_t QuerySize(const void* block);  // kUnknownSize when it cannot be told
// Builds the process-wide chain now (done by the first request anyway).
void BuildChain();
// Tears the process-wide chain down (the module's shutdown).
void Shutdown();

}  // namespace Halvorn::Memory
