// An encoding table over the input, then lookups of the pages' first keys and of keys cut from
// the input. The first byte chooses whether the table gets an EKey of its own.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "content/formats/encoding_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn;
  tzl::RefPtr<MemoryBufferHandler> handler = MemoryBufferHandler::MakeCopy(data, size);
  static const uint8_t kOwnC[16] = {0xC0}, kOwnE[16] = {0xE0};
  const bool withEKey = size > 0 && (data[0] & 0x80);
  std::unique_ptr<EncodingTableHandle> handle;
  if (EncodingTable::Create(&handle, handler.get(), KeyRef(kOwnC, 16), withEKey ? KeyRef(kOwnE, 16) : KeyRef()) !=
      E_SUCCESS) {
    return 0;
  }
  EncodingTable& table = *handle->get();
  Key eKeys[8];
  uint32_t count = 0;
  uint64_t cSize = 0, eSize = 0;
  char text[32];
  size_t length = 0;
  for (uint32_t i = 0; i < table.cPageCount() && i < 8; ++i) {
    table.GetEKeys(Key(table.cPageFirstKey(i)), &cSize, eKeys, 8, &count);
    if (count > 0 && count <= 8) handle->GetESize(eKeys[0], &eSize);
  }
  int n = 0;
  for (size_t at = 0; at + table.eKeySize() <= size && n < 16; at += 41, ++n) {
    table.GetESpec(KeyRef(data + at, table.eKeySize()), text, n % 2 ? sizeof text : 0, &length, &eSize);
    if (at + table.cKeySize() <= size) table.GetEKeys(KeyRef(data + at, table.cKeySize()), &cSize, eKeys, 2, &count);
  }
  return 0;
}
