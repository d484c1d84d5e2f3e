// The compression multiplexer of the archive library: sectors, sector checksum tables and the
// archive's own tables are stored as compressed blocks.
//
// A block whose length equals the uncompressed length is the data itself. Otherwise byte 0 is
// the type mask and the rest the payload: 0x02 zlib stream, 0x08 imploded (decoded only), 0x20
// zero-run coding, 0x22 zero-run coding then zlib (decoded zlib first).
#pragma once

#include <cstdint>

namespace System_ZComp {

enum CompressionType : uint8_t {
  TYPE_ZLIB = 0x02,
  TYPE_IMPLODE = 0x08,
  TYPE_RESERVED_10 = 0x10,  // accepted in a list; no method exists, so never chosen
  TYPE_LZMA = 0x12,         // not built in: a list holding it fails Compress
  TYPE_ZERO_RUN = 0x20,
  TYPE_ZERO_RUN_ZLIB = 0x22,
  TYPE_RESERVED_30 = 0x30,  // zero-run then 0x10: accepted, never chosen
};

// An entry of a compression list: the type in the low byte, the method's level in the high byte
// (zlib: 1 means level 9, 2 level 1, anything else zlib's default).
constexpr uint16_t ListEntry(uint8_t type, uint8_t level = 0) { return static_cast<uint16_t>(type | level << 8); }

// Tries every list entry and keeps the shortest block; compression is used only when it saves
// at least two payload bytes, and equal payloads go to the later entry. *destinationLength is the
// capacity in (at least sourceLength) and the block's length out. *needsChecksum is 0 when the
// chosen method carries its own check (zlib), 1 otherwise (stored data included). Destination
// and source may overlap. Fails only for 0x12, for a type outside the known ones and for a
// capacity below the source length (each with an error record).
bool Compress(void* destination, uint32_t* destinationLength, uint8_t* needsChecksum, const void* source,
              uint32_t sourceLength, int entryCount, const uint16_t* list);

// Decodes a block. *destinationLength is the capacity in and the produced length out. A source
// as long as the capacity is stored data. Fails for a source length of 0 or above the capacity
// (error 87), an unknown type (the type is the error code), or a decoder failure (no record),
// which includes a decoder that produces fewer bytes than its data announced. Destination and
// source may overlap.
bool Decompress(void* destination, uint32_t* destinationLength, const void* source, uint32_t sourceLength);

}  // namespace System_ZComp
