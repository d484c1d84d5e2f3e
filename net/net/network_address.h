// Network addresses and the result codes of network operations.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "net/base/diag_log.h"

namespace tzl {

enum NetworkResult : int32_t {
  NET_OK = 0,
  NET_CANCELED = 1,
  NET_ERR_FAILURE = 2,
  NET_ERR_NOT_CONNECTED = 3,
  NET_ERR_CONNECTED = 4,
  NET_ERR_NOT_IMPLEMENTED = 5,
  NET_ERR_INVALID_ARGUMENT = 6,
  NET_ERR_INSUFFICIENT_CAPACITY = 7,
  NET_ERR_ACCESS_DENIED = 8,
  NET_ERR_CONNECTION_REFUSED = 9,
  NET_ERR_CONNECTION_RESET = 10,
  NET_ERR_CONNECTION_ABORTED = 11,
  NET_ERR_CONNECTION_TIMED_OUT = 12,
  NET_ERR_UNREACHABLE = 13,
  NET_ERR_PROTOCOL = 14,
  NET_ERR_IN_PROGRESS = 15,
  NET_ERR_WOULD_BLOCK = 16,
  NET_ERR_NOT_FOUND = 17,
};

// "NET_OK" ... "NET_ERR_NOT_FOUND"; any other value "NET_ERR_<unknown>".
const char* NetworkResultName(int32_t result);
inline void DiagAppend(DiagFormatter& f, NetworkResult r) { f.AppendString(NetworkResultName(r)); }

enum NetworkAddressFamily : int32_t {
  NET_ADDR_NONE = 0,
  NET_ADDR_INET4 = 1,
  NET_ADDR_INET6 = 2,
};

// "NET_ADDR_NONE", "NET_ADDR_INET4", "NET_ADDR_INET6"; any other "NET_ADD_<unknown>".
const char* NetworkAddressFamilyName(int32_t family);
inline void DiagAppend(DiagFormatter& f, NetworkAddressFamily v) { f.AppendString(NetworkAddressFamilyName(v)); }

struct NetworkAddress {
  NetworkAddressFamily family = NET_ADDR_NONE;
  uint8_t address[16] = {};  // network order; IPv4 uses the first four bytes
  uint16_t port = 0;         // host order
  uint32_t scopeId = 0;      // IPv6 only

  static NetworkAddress IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
  static NetworkAddress Loopback4(uint16_t port) { return IPv4(127, 0, 0, 1, port); }

  // "a.b.c.d[:port]" or "[v6[@scope]][:port]", cut to capacity - 1 and NUL-terminated.
  // Returns the length written.
  size_t ToText(char* buffer, size_t capacity) const;

  // To a system address; 0 for a family that has none.
  socklen_t ToSockAddr(sockaddr_storage* out) const;
  // From a system address: AF_INET of at least 16 bytes or AF_INET6 of at least 28.
  bool FromSockAddr(const sockaddr* in, socklen_t length);
};

// Same family, the same address bytes for that family, the same port.
bool operator==(const NetworkAddress& a, const NetworkAddress& b);
inline bool operator!=(const NetworkAddress& a, const NetworkAddress& b) { return !(a == b); }

void DiagAppendNetworkAddress(DiagFormatter* record, const NetworkAddress& address);
inline void DiagAppend(DiagFormatter& f, const NetworkAddress& a) { DiagAppendNetworkAddress(&f, a); }

}  // namespace tzl
