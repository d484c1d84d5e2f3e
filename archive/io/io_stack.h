// The IO stack manager: one stack per distinct flag set, built on first request and kept for
// the life of the process; files opened with the same flags share it (the layers keep their
// state in the file's record, so a stack is an immutable routing table).
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"

namespace System_Zendra {

class IOStackManager {
 public:
  // The top layer of the stack for the flag set. The first call initialises the manager.
  static IOLayer* GetStack(uint32_t flags);
  // Layers whose code lives above the IO folder (the archive read layer, and the checksum,
  // metadata and delta layers) register their template under their flag before any stack that
  // asks for them is built. A flag without a template pushes nothing.
  static void RegisterLayerTemplate(uint32_t flag, const IOLayer* layerTemplate);
  // The template a flag pushes (null when none is registered).
  static const IOLayer* LayerTemplate(uint32_t flag);
  // Registers "System_Zendra::IOStackManager" with the module registry (idempotent).
  static void Initialize();
  // The module's shutdown: frees every cache entry and node.
  static void Shutdown();
  // Number of cached stacks (for tests).
  static int CachedStackCount();
};

// The layer list of a built stack, top down, as their own flags (for tests and dumps).
int DescribeStack(const IOLayer* top, uint32_t* ownFlags, int capacity);

}  // namespace System_Zendra
