// The explode decoder of imploded blocks (type 0x08) and sectors.
//
// The bit stream and the three fixed codes are described in archive/FORMAT.md ("Explode
// codes"); the literal code's assignment of lengths to byte values is this format's own.
#pragma once

#include <cstdint>

namespace System_ZComp {

enum ExplodeResult : int {
  EXPLODE_OK = 0,
  EXPLODE_OUTPUT_REFUSED = 1,
  EXPLODE_INPUT_ENDED = 2,  // the input ended in the middle of a code or value
  EXPLODE_BAD_LITERAL_MODE = -1,
  EXPLODE_BAD_DICTIONARY = -2,
  EXPLODE_DISTANCE_TOO_FAR = -3,
  EXPLODE_BAD_CODE = -9,
};

// The input function gives the next piece of input and its length; 0 means no more.
using ExplodeInput = uint32_t (*)(void* context, const uint8_t** data);
// The output function takes a run of output; nonzero refuses it (and stops the decoder).
using ExplodeOutput = int (*)(void* context, const uint8_t* data, uint32_t length);

// Decodes one imploded stream; output is handed over in pieces of at most 4,096 bytes.
int PkwareExplode(ExplodeInput input, void* inputContext, ExplodeOutput output, void* outputContext);

// The explode decompressor of sectors: a source as long as the capacity (*length) is stored data
// and is moved into place; any other source is exploded into destination. Source and
// destination may overlap. True for result 0; *length is then the bytes produced.
bool ExplodeDecompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength);

// The literal code's length for a byte value and the literal mode's code tables, for tests.
int ExplodeLiteralCodeLength(uint8_t byte);

}  // namespace System_ZComp
