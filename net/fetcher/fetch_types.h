// Records of a fetch: what is fetched (a byte range of a resource at an address), its kind and
// flags, and how it ended.
#pragma once

#include <cstdint>

#include "net/base/diag_log.h"
#include "net/net/network_address.h"
#include "net/net/url.h"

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

enum FetchResult : int32_t {
  FETCH_OK = 0,
  FETCH_CANCELED = 1,
  FETCH_ERR_REJECTED = 2,
  FETCH_ERR_UNKNOWN_ID = 3,
  FETCH_ERR_INVALID_ARGUMENT = 4,
  FETCH_ERR_NOT_FOUND = 5,
  FETCH_ERR_ACCESS_DENIED = 6,
  FETCH_ERR_SERVER = 7,
  FETCH_ERR_PROTOCOL = 8,
  FETCH_ERR_NETWORK = 9,
  FETCH_ERR_NAME = 10,
  FETCH_ERR_TOO_MANY_REQUESTS = 11,
  FETCH_ERR_PLATFORM_NOT_SUPPORTED = 12,
  FETCH_ERR_FAILURE = 13,
  // A time-out of the fetcher itself (connect, or a transfer that stalled), or one its caller
  // ended the fetch with: a failure of the host, unlike FETCH_CANCELED.
  FETCH_ERR_TIMED_OUT = 14,
};

// "FETCH_OK" ... "FETCH_ERR_TIMED_OUT"; any other value "FETCH_ERR_<unknown>".
const char* FetchResultName(int32_t result);
inline void DiagAppend(DiagFormatter& f, FetchResult r) { f.AppendString(FetchResultName(r)); }

// The result of a network-level error of a fetch.
FetchResult FetchResultFromNetwork(NetworkResult result);

enum FetchFlags : uint32_t {
  // The address is a proxy's: the request line carries the absolute URL.
  FETCH_FLAG_PROXY = 1,
  // Cache-busting form: an offset/size query and a no-cache header.
  FETCH_FLAG_NO_CACHE = 2,
};

constexpr uint64_t kFetchSizeUnknown = ~0ull;

struct FetchResource {
  // NET_ADDR_NONE: not resolved yet; the fetcher resolves the URL's host itself.
  NetworkAddress address;
  URL url;
  uint64_t offset = 0;                     // first byte wanted
  uint64_t size = kFetchSizeUnknown;       // bytes wanted; all ones: to the end
  uint64_t totalSize = kFetchSizeUnknown;  // size of the whole resource; all ones: unknown
};

struct FetchRequest {
  FetchRequestType type = FETCH_REQ_GET;
  FetchResource resource;
  int32_t priority = 0;  // above 0: a priority request
  uint32_t flags = 0;    // FetchFlags; other bits are carried and shown, nothing more
};

}  // namespace tzl
