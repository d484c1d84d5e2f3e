// The zero-run decoder on arbitrary input: the first two bytes give the output capacity
// (little-endian), the rest is the coded data. A success must report exactly the header's
// length, within the capacity; and re-encoding what it produced must decode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "archive/compression/zero_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t capacity = data[0] | static_cast<uint32_t>(data[1]) << 8;
  const uint8_t* in = data + 2;
  const uint32_t inLength = static_cast<uint32_t>(size - 2);
  std::vector<uint8_t> out(capacity);
  uint32_t produced = capacity;
  if (!System_ZComp::ZeroRunDecode(out.data(), &produced, in, inLength)) return 0;
  const uint32_t announced = static_cast<uint32_t>(in[0]) << 24 | in[1] << 16 | in[2] << 8 | in[3];
  if (produced != announced || produced > capacity) abort();
  std::vector<uint8_t> coded(produced + 64);
  uint32_t codedLength = static_cast<uint32_t>(coded.size());
  if (!System_ZComp::ZeroRunEncode(coded.data(), &codedLength, out.data(), produced)) abort();
  if (produced == 0) return 0;
  std::vector<uint8_t> again(produced);
  uint32_t againLength = produced;
  if (!System_ZComp::ZeroRunDecode(again.data(), &againLength, coded.data(), codedLength)) abort();
  out.resize(produced);
  if (again != out) abort();
  return 0;
}
