// Feeds any bytes to the response header parser and the chunked decoder, as a connection
// would: the header end is searched, the header parsed, and the rest decoded in two pieces.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/fetcher/http_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  int end = tzl::FindHeaderEnd(text, size);
  size_t bodyStart = 0;
  if (end > 0) {
    tzl::HTTPResponseHeader header;
    if (header.Parse(text, static_cast<size_t>(end))) {
      if (header.status() < 100 || header.status() > 599) std::abort();
      (void)header.Find("Location");
    }
    bodyStart = static_cast<size_t>(end);
  }
  // Decode the body (or everything) as chunked, cut at a point taken from the input.
  const uint8_t* body = data + bodyStart;
  size_t remaining = size - bodyStart;
  size_t cut = remaining ? data[0] % (remaining + 1) : 0;
  tzl::HTTPChunkedDecoder decoder;
  uint8_t out[64];
  size_t pos = 0;
  for (size_t limit : {cut, remaining}) {
    while (pos < limit) {
      uint32_t in = static_cast<uint32_t>(limit - pos), produced = sizeof out;
      if (!decoder.Decode(body + pos, &in, out, &produced, false)) return 0;
      if (in > limit - pos || produced > sizeof out) std::abort();
      pos += in;
      if (in == 0 && produced == 0) break;
    }
  }
  return 0;
}
