// Kinds of fetch request.
#pragma once

#include <cstdint>

namespace tzl {

enum FetchRequestType : int32_t {
  FETCH_REQ_NONE = 0,
  FETCH_REQ_GET = 1,
  FETCH_REQ_SIZE = 2,
};

// "FETCH_REQ_NONE", "FETCH_REQ_GET", "FETCH_REQ_SIZE"; none for other values.
inline const char* FetchRequestTypeName(int32_t type) {
  switch (type) {
    case FETCH_REQ_NONE:
      return "FETCH_REQ_NONE";
    case FETCH_REQ_GET:
      return "FETCH_REQ_GET";
    case FETCH_REQ_SIZE:
      return "FETCH_REQ_SIZE";
    default:
      return nullptr;
  }
}

}  // namespace tzl
