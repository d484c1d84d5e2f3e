// The explode decoder on arbitrary streams: the first byte gives the size of the pieces the
// input is handed over in (0: all at once), the rest is the stream. Fed whole or in pieces, the
// decoder must give the same result code and the same output; the sector form must agree too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "archive/compression/explode.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at;
  size_t piece;
};

uint32_t Give(void* context, const uint8_t** data) {
  Input* in = static_cast<Input*>(context);
  size_t n = in->size - in->at;
  if (in->piece && n > in->piece) n = in->piece;
  *data = in->data + in->at;
  in->at += n;
  return static_cast<uint32_t>(n);
}

constexpr size_t kLimit = 1 << 20;

int Take(void* context, const uint8_t* data, uint32_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  if (out->size() + length > kLimit) return 1;
  out->insert(out->end(), data, data + length);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Input whole{data + 1, size - 1, 0, 0};
  Input pieces{data + 1, size - 1, 0, data[0]};
  std::vector<uint8_t> a, b;
  const int ra = System_ZComp::PkwareExplode(Give, &whole, Take, &a);
  const int rb = System_ZComp::PkwareExplode(Give, &pieces, Take, &b);
  if (ra != rb || a != b) abort();
  if (ra == System_ZComp::EXPLODE_OK && !a.empty()) {
    std::vector<uint8_t> sector(a.size() + 1);
    uint32_t n = static_cast<uint32_t>(sector.size());
    if (size - 1 != n) {
      if (!System_ZComp::ExplodeDecompress(sector.data(), &n, data + 1, static_cast<uint32_t>(size - 1))) abort();
      if (n != a.size() || !std::equal(a.begin(), a.end(), sector.begin())) abort();
    }
  }
  return 0;
}
