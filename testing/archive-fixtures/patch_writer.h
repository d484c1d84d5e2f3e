// Test-only writers of the patch formats, from the formats alone: "BSDIFF40" data with
// sign-and-magnitude numbers, "BSD0" run packing, and the legacy and chunked containers. They
// share no code with the library's appliers; digests come from OpenSSL and CRCs from zlib.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace archivefixtures {

using Bytes = std::vector<uint8_t>;

// A number as a 32-bit sign-and-magnitude value (bit 31 the sign).
uint32_t SignMagnitude(int64_t value);

// One control tuple as stored: three raw 32-bit words (use SignMagnitude for values).
struct ControlWords {
  uint32_t x, y, z;
};

// "BSDIFF40" data from its parts; the header words are raw, so that tests can lie in them.
Bytes BsdiffData(const std::vector<ControlWords>& control, const Bytes& difference, const Bytes& extra,
                 uint32_t newSizeWord);
// The same with the header's lengths taken from the parts.
Bytes BsdiffData(const std::vector<ControlWords>& control, const Bytes& difference, const Bytes& extra);

// A correct "BSDIFF40" patch from old to new, cut into pieces of random lengths (seeded): each
// piece copies difference bytes against an old position (which may lie before, inside or past
// the old data; where it is outside, the difference byte is the new byte itself) and then some
// extra bytes; the old position jumps forwards and backwards between pieces.
Bytes MakeBsdiff(const Bytes& oldData, const Bytes& newData, uint32_t seed);

// "BSD0" packing of unpacked bytes: zero runs and literal runs of 1 to 128 bytes, behind the
// 32-bit unpacked size (plus 24 in the legacy form).
Bytes PackBsd0(const Bytes& unpacked, bool legacy);

// A legacy patch: header (size 24, version 4, flag, CRC-32 and size of the source, target
// size, two zero words) and the transform data.
Bytes LegacyPatchBlob(uint8_t flag, const Bytes& source, uint32_t targetSize, const Bytes& transformData);

// The chunks of a chunked patch.
Bytes PatchChunk(uint32_t sourceSize, uint32_t targetSize);
Bytes Md5Chunk(const Bytes& source, const Bytes& result);
Bytes TransformChunk(const char* type, const Bytes& data);
Bytes Chunk(const char* tag, uint32_t sizeField, const Bytes& body);  // any chunk, size field as given
// "PTCH", "MD5_" and "XFRM" in that order.
Bytes ChunkedPatchBlob(const Bytes& source, const Bytes& result, const char* type, const Bytes& data);

// The MD5 of bytes (OpenSSL) and the CRC-32 (zlib).
Bytes Md5Of(const Bytes& bytes);
uint32_t Crc32Of(const Bytes& bytes);

Bytes Concat(std::initializer_list<Bytes> parts);

}  // namespace archivefixtures
