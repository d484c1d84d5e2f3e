// The key service: hands out the key bytes that belong to a key id. Encrypted frame blocks
// name a key id; the decoder asks the service for its bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "content/core/result.h"

namespace quarn {

class IKeyService {
 public:
  virtual ~IKeyService() = default;
  // Copies min(capacity, key size) bytes of the key named by id into destination (when one is
  // given) and returns the key's size, 0 when no key has that id.
  virtual uint32_t GetKey(const void* id, size_t idSize, void* destination, size_t capacity, uint32_t flags) = 0;
  // No query kinds are defined for key services.
  virtual Result Query(uint32_t kind, const void* in, void* out, size_t size) {
    (void)kind, (void)in, (void)out, (void)size;
    return E_UNSUPPORTED_QUERY_TYPE;
  }
};

}  // namespace quarn
