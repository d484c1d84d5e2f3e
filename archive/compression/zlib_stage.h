// The zlib stage of the compression multiplexer: one-call deflate and inflate of a block, with
// zlib's memory carved from a per-thread arena so that ordinary blocks allocate nothing.
#pragma once

#include <cstdint>

namespace System_ZComp {

// The per-thread arena zlib's allocations come from; it starts again at every stage call.
inline constexpr uint32_t kZlibArenaSize = 300000;

// Deflates in (zlib header and Adler-32 trailer) into out, capacity *outLength; the window
// follows the input length (2^8 up to 256 bytes ... 2^15 above 16,384). level: the compression
// list's level byte (1: level 9, 2: level 1, otherwise zlib's default). True when one deflate
// call ended the stream within the capacity; *outLength is then the stream's length.
bool DeflateStage(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength, uint8_t level);

// Inflates one zlib stream (default window) into out, capacity *outLength; true when one inflate
// call ended the stream; *outLength is then the bytes produced.
bool InflateStage(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength);

// The zlib window bits the stage uses for an input of that many bytes.
int WindowBitsFor(uint32_t inLength);

// How many zlib allocations of the calling thread missed the arena and went to the heap.
uint64_t ArenaMisses();

}  // namespace System_ZComp
