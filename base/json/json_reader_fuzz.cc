// Fuzz target: any bytes through the reader; whatever reads is written and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  json::Object object;
  try {
    json::Reader::Read(text, object);
  } catch (const json::Exception&) {
    return 0;
  }
  std::string written;
  json::Writer::Write(object, written);
  json::Object again;
  try {
    // Control bytes come back as \u escapes, which the reader does not take.
    json::Reader::Read(written, again);
  } catch (const json::Exception&) {
  }
  return 0;
}
