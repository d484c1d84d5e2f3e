// The metadata layer (stack flag 0x200) and the delta layer (0x400): a delta member is stored
// as a patch against the earlier version of the same name in an archive searched after this
// one, itself possibly a delta again. The metadata layer reads the member's leading header and
// reopens the member through a stack with the delta layer, which finds the earlier version,
// checks the chain, and serves reads from the patched result. Writing a delta member lays the
// header down and records the result's size and digest.
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"

namespace System_Zendra {
struct ArchiveFile;
}

namespace Zendra {

// The member's leading header: length 28, flags 0x80000000, delta size, MD5 of the patch data.
inline constexpr uint32_t kMetadataHeaderSize = 28;
inline constexpr uint32_t kMetadataFlags = 0x80000000;

const System_Zendra::IOLayer& MetadataLayerTemplate();
const System_Zendra::IOLayer& DeltaLayerTemplate();

// System_Zendra::ReadAndInitializeMetadata: while the file's stack has the metadata layer,
// reads the member's header and, when it announces a delta, opens the member again through the
// stack with the delta layer. True when there was nothing to do.
bool ResolveMetadata(System_Zendra::ArchiveFile* file);

// The earlier version a delta file reads from (null when it has none); *isDelta tells whether
// the file is a delta at all.
const System_Zendra::ArchiveFile* DeltaSourceFile(const System_Zendra::ArchiveFile* file, bool* isDelta);
// The MD5 digests of a delta file's earlier version and of its result; false for a file without
// a delta state.
bool DeltaDigests(const System_Zendra::ArchiveFile* file, uint8_t sourceMd5[16], uint8_t resultMd5[16]);

}  // namespace Zendra
