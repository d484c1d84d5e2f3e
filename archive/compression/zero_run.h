// The zero-run byte coding of compressed blocks (type 0x20).
//
// Layout: the uncompressed length as a 32-bit big-endian number, then control bytes. A control
// byte c with bit 7 set is followed by (c & 0x7F) + 1 literal bytes (1 to 128); with bit 7 clear
// it stands for (c & 0x7F) + 3 zero bytes (3 to 130). The decoder clamps every run to the output
// still expected, so the final run may announce more than remains.
#pragma once

#include <cstdint>

namespace System_ZComp {

// Encodes in into out. *outLength is the capacity in and the coded length out; an encoding that
// would reach the capacity fails and leaves *outLength unchanged.
bool ZeroRunEncode(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength);

// Decodes into out, capacity *outLength. Fails for an input shorter than 5 bytes, a header length
// above the capacity, or runs that produce fewer bytes than the header announces; on success
// *outLength is the header length.
bool ZeroRunDecode(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength);

}  // namespace System_ZComp
