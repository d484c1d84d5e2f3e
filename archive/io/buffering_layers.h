// The layers that shape how plain files are read and written on disk: the unbuffered layer
// (stack flag 0x40) makes transfers meet the volume's sector alignment through an aligned bounce
// buffer and keeps the file's logical size apart from its padded size; the align unit (0x80) is
// a write-back cache of four 1 MB units, so that the layers below see whole, aligned units; the
// write verification layer (0x100) writes whole 1 MB blocks and reads each back to compare
// Adler-32 checksums.
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"

namespace System_Zendra {

inline constexpr uint32_t kUnbufferedPiece = 1u << 20;
inline constexpr uint32_t kAlignUnitSize = 1u << 20;
inline constexpr int kAlignUnitSlots = 4;
inline constexpr uint32_t kWriteVerifyBlock = 1u << 20;

const IOLayer& UnbufferedLayerTemplate();
const IOLayer& AlignUnitLayerTemplate();
const IOLayer& WriteVerifyLayerTemplate();

// The alignment of unbuffered transfers on the volume that holds the path: its direct-transfer
// alignment, else its block size; 0x10000 when neither is known or not a power of two.
uint32_t VolumeAlignment(const char* path);

}  // namespace System_Zendra
