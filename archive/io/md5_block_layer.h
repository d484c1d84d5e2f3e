// The MD5 block layer (stack flag 0x4000) of companion files. A companion file stands between a
// member's IO handler and the archive file, so that every raw read of the member is checked,
// block by block, against the table of MD5 digests stored right after the member's data, and
// every raw write keeps that table up to date (the table is written behind the data at Close).
//
// Offsets of Read and Write are file offsets (the companion's base, the member's data position
// in the archive file, is subtracted); MapSpan works in member offsets.
#pragma once

#include <cstdint>

#include "archive/io/archive_file.h"
#include "archive/io/io_layer.h"

namespace System_Zendra {

const IOLayer& MD5BlockLayerTemplate();

// Whether the handle is a companion file (its stack has the MD5 block layer).
bool IsCompanion(const ArchiveFileHandle& file);
// Moves a companion to the member's data position in the archive file (its layer's base and its
// handler's); nothing for a file that is not a companion.
void PlaceCompanion(const ArchiveFileHandle& file, uint64_t base);

}  // namespace System_Zendra
