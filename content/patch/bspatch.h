// Applies a "ZBSDIFF1" binary patch: the new file is made from the base and the patch, all three
// reached through query handlers, in bounded chunks. The header (magic, compressed control and
// diff section sizes, new size) is followed by three zlib sections: control triplets (diff
// length, extra length, base seek), diff bytes (added to the base, modulo 256) and extra bytes
// (copied). Every number is 8 bytes, sign-magnitude little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/core/result.h"
#include "content/patch/patch_readers.h"

namespace quarn {

constexpr size_t BSPATCH_HEADER_SIZE = 32;
constexpr size_t BSPATCH_MAX_CHUNK_SIZE = size_t{64} << 20;

// An 8-byte sign-magnitude little-endian number: the low 63 bits are the magnitude, the top bit
// of the last byte the sign.
int64_t DecodeSignMagnitude(const uint8_t* p);

// Writes the new file through output. Every failure returns at once with its result (a patch
// that disagrees with itself or ends early is E_DATA_ERROR); diff bytes whose base position lies
// outside the base are added to 0, that is taken as they are, and nothing outside it is read. The output
// is then left as far as it was written. When the output's key is a content key the new bytes
// must hash to it, else E_DATA_ERROR: a file that is not the wanted content is never reported
// as patched. Chunk and window sizes are 1 byte to BSPATCH_MAX_CHUNK_SIZE.
Result BsPatch(PatchKeyedReader& base, PatchKeyedReader& patch, PatchOutputWriter& output, size_t chunkSize,
               size_t windowSize);

}  // namespace quarn
