/*
 * Turns fetch results into names for the diagnostics and folds the many network errors into the
 * few results a fetch reports.
 */
#include "net/fetcher/fetch_types.h"

namespace tzl {

const char* FetchResultName(int32_t result) {
  // Indexed by the enum's value, so the order must follow FetchResult exactly and a new result
  // needs its name here.
  static const char* const kNames[] = {
      "FETCH_OK",
      "FETCH_CANCELED",
      "FETCH_ERR_REJECTED",
      "FETCH_ERR_UNKNOWN_ID",
      "FETCH_ERR_INVALID_ARGUMENT",
      "FETCH_ERR_NOT_FOUND",
      "FETCH_ERR_ACCESS_DENIED",
      "FETCH_ERR_SERVER",
      "FETCH_ERR_PROTOCOL",
      "FETCH_ERR_NETWORK",
      "FETCH_ERR_NAME",
      "FETCH_ERR_TOO_MANY_REQUESTS",
      "FETCH_ERR_PLATFORM_NOT_SUPPORTED",
      "FETCH_ERR_FAILURE",
      "FETCH_ERR_TIMED_OUT",
  };
  // Checked before indexing: with 15 names, -1 and 15 both get the fallback text.
  if (result < 0 || result >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return "FETCH_ERR_<unknown>";
  return kNames[result];
}

FetchResult FetchResultFromNetwork(NetworkResult result) {
  switch (result) {
    case NET_OK:
      return FETCH_OK;
    case NET_CANCELED:
      return FETCH_CANCELED;
    case NET_ERR_NOT_CONNECTED:
    case NET_ERR_INSUFFICIENT_CAPACITY:
    case NET_ERR_ACCESS_DENIED:
    case NET_ERR_CONNECTION_REFUSED:
    case NET_ERR_CONNECTION_RESET:
    case NET_ERR_CONNECTION_ABORTED:
    case NET_ERR_CONNECTION_TIMED_OUT:
    case NET_ERR_UNREACHABLE:
      return FETCH_ERR_NETWORK;
    case NET_ERR_PROTOCOL:
      return FETCH_ERR_PROTOCOL;
    // A network result not listed above becomes a general failure, never a success.
    default:
      return FETCH_ERR_FAILURE;
  }
}

}  // namespace tzl
