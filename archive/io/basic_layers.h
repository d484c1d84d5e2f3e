// The layer templates of the IO folder: the terminal layer (the last handler of every operation),
// the plain-file layer, the memory layer, the lock layer and the offset shift.
#pragma once

#include "archive/io/io_layer.h"

namespace System_Zendra {

const IOLayer& TerminalLayerTemplate();
const IOLayer& FileLayerTemplate();
const IOLayer& MemoryLayerTemplate();
const IOLayer& LockLayerTemplate();
const IOLayer& OffsetShiftLayerTemplate();

// The memory layer's block (a caller may hand one in through the request's buffer).
struct MemoryBlock {
  uint32_t size = 0;
  uint8_t* data = nullptr;
};
inline constexpr uint32_t kNewMemoryFileSize = 32768;

}  // namespace System_Zendra
