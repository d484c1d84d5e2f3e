// Writer of "ZBSDIFF1" binary patches: a 32-byte header (magic, compressed control and diff
// section sizes, new size), then three zlib streams: control triplets (diff length, extra
// length, base seek), diff bytes (added to the base, modulo 256) and extra bytes (copied).
// Every number is 8 bytes sign-magnitude little-endian. Written from the format alone.
#pragma once

#include <cstdint>
#include <vector>

#include "testing/content-fixtures/fixtures.h"

namespace fixtures {

struct ZbsdiffTriplet {
  int64_t diff = 0;   // bytes made from the base plus diff bytes
  int64_t extra = 0;  // bytes copied from the extra section
  int64_t seek = 0;   // added to the base position afterwards
};

// A patch spelled out: what goes into the sections before compression.
struct ZbsdiffParts {
  std::vector<ZbsdiffTriplet> control;
  Bytes diff;
  Bytes extra;
  int64_t newSize = 0;
};

void PutSignMagnitude(uint8_t* p, int64_t value);
Bytes ZlibCompress(const Bytes& data, int level = 6);

// The control section as raw bytes (24 per triplet).
Bytes ControlBytes(const std::vector<ZbsdiffTriplet>& control);
// Header and sections from already compressed section bytes (which may be anything).
Bytes AssembleZbsdiff(const Bytes& controlZ, const Bytes& diffZ, const Bytes& extraZ, int64_t newSize);
Bytes EncodeZbsdiff(const ZbsdiffParts& parts, int level = 6);

// A delta of our own from base to target: exact matches found through a rolling hash over the
// base, extended forward while most bytes still agree (so scattered edits become diff bytes),
// the bytes between matches sent as extra. Moved blocks give negative seeks.
ZbsdiffParts DiffParts(const Bytes& base, const Bytes& target);
Bytes MakeZbsdiff(const Bytes& base, const Bytes& target, int level = 6);

// A copy of data with seeded edits: scattered changed bytes (about one in a hundred), an
// inserted run, a removed run and a block moved towards the front.
Bytes EditedCopy(const Bytes& data, uint32_t seed);
// The fixed 64 KiB base of the patch applier's fuzz target and its seeds.
Bytes PatchFuzzBase();

}  // namespace fixtures
