/*
 * Encodes in one greedy pass, taking a zero run where one is long enough and literals otherwise:
 * {5, 0, 0, 0, 0} becomes 00 00 00 05, then 80 05, then 01.
 */
#include "testing/archive-fixtures/zero_run_writer.h"

#include <cstddef>

namespace archivefixtures {

std::vector<uint8_t> ZeroRunData(const std::vector<uint8_t>& data) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  std::vector<uint8_t> out = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                              static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  size_t i = 0;
  while (i < data.size()) {
    size_t zeros = 0;
    while (i + zeros < data.size() && zeros < 130 && data[i + zeros] == 0) ++zeros;
    // Shorter runs have no control value and go out as literals, so 131 zeros give 7F, then 80 00.
    if (zeros >= 3) {
      out.push_back(static_cast<uint8_t>(zeros - 3));
      i += zeros;
      continue;
    }
    // Literals up to the next run of three zeros.
    size_t run = 0;
    while (i + run < data.size() && run < 128 &&
           !(i + run + 2 < data.size() && data[i + run] == 0 && data[i + run + 1] == 0 && data[i + run + 2] == 0))
      ++run;
    // run is at least 1, because three zeros at i were taken above.
    out.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
               data.begin() + static_cast<std::ptrdiff_t>(i + run));
    i += run;
  }
  return out;
}

}  // namespace archivefixtures
