// The compression multiplexer's decoder on arbitrary blocks: the first two bytes give the
// capacity (little-endian, 1 to 65536), the rest is the block, decoded once into a separate
// buffer and once in place from the end of the output area (as sector reads do); both must
// agree. What decodes is compressed again with every method and must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/compression/zcomp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t capacity = (data[0] | static_cast<uint32_t>(data[1]) << 8) + 1;
  const uint8_t* block = data + 2;
  const uint32_t length = static_cast<uint32_t>(size - 2);
  if (length > capacity) return 0;
  std::vector<uint8_t> out(capacity);
  uint32_t produced = capacity;
  const bool ok = System_ZComp::Decompress(out.data(), &produced, block, length);
  std::vector<uint8_t> area(capacity);
  std::memcpy(area.data() + capacity - length, block, length);
  uint32_t inPlace = capacity;
  const bool ok2 = System_ZComp::Decompress(area.data(), &inPlace, area.data() + capacity - length, length);
  if (ok != ok2) abort();
  if (!ok) return 0;
  if (produced > capacity || inPlace != produced || std::memcmp(out.data(), area.data(), produced) != 0) abort();
  const uint16_t list[] = {System_ZComp::ListEntry(System_ZComp::TYPE_ZERO_RUN),
                           System_ZComp::ListEntry(System_ZComp::TYPE_ZLIB),
                           System_ZComp::ListEntry(System_ZComp::TYPE_ZERO_RUN_ZLIB)};
  std::vector<uint8_t> again(produced);
  uint32_t againLength = produced;
  uint8_t needs = 0;
  if (!System_ZComp::Compress(again.data(), &againLength, &needs, out.data(), produced, 3, list)) abort();
  if (produced == 0) return 0;
  std::vector<uint8_t> back(produced);
  uint32_t backLength = produced;
  if (!System_ZComp::Decompress(back.data(), &backLength, again.data(), againLength)) abort();
  if (backLength != produced || std::memcmp(back.data(), out.data(), produced) != 0) abort();
  return 0;
}
