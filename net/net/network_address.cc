/*
 * Converts NetworkAddress to text and to and from the system's sockaddr forms, compares addresses,
 * and names result and family codes. Address bytes stay in network order and are copied as they
 * are, while the port is held in host order and swapped at the sockaddr boundary. ToText builds
 * the whole text in a local buffer and cuts it only when copying out; the diagnostic helper goes
 * through it.
 */
#include "net/net/network_address.h"

#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace tzl {

const char* NetworkResultName(int32_t result) {
  // Indexed by the numeric result, so the order must match the enum, and a new code needs its name
  // at the same position.
  static const char* const kNames[] = {
      "NET_OK",
      "NET_CANCELED",
      "NET_ERR_FAILURE",
      "NET_ERR_NOT_CONNECTED",
      "NET_ERR_CONNECTED",
      "NET_ERR_NOT_IMPLEMENTED",
      "NET_ERR_INVALID_ARGUMENT",
      "NET_ERR_INSUFFICIENT_CAPACITY",
      "NET_ERR_ACCESS_DENIED",
      "NET_ERR_CONNECTION_REFUSED",
      "NET_ERR_CONNECTION_RESET",
      "NET_ERR_CONNECTION_ABORTED",
      "NET_ERR_CONNECTION_TIMED_OUT",
      "NET_ERR_UNREACHABLE",
      "NET_ERR_PROTOCOL",
      "NET_ERR_IN_PROGRESS",
      "NET_ERR_WOULD_BLOCK",
      "NET_ERR_NOT_FOUND",
  };
  if (result < 0 || result >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return "NET_ERR_<unknown>";
  return kNames[result];
}

const char* NetworkAddressFamilyName(int32_t family) {
  switch (family) {
    case NET_ADDR_NONE:
      return "NET_ADDR_NONE";
    case NET_ADDR_INET4:
      return "NET_ADDR_INET4";
    case NET_ADDR_INET6:
      return "NET_ADDR_INET6";
    default:
      return "NET_ADD_<unknown>";
  }
}

NetworkAddress NetworkAddress::IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  NetworkAddress n;
  n.family = NET_ADDR_INET4;
  n.address[0] = a;
  n.address[1] = b;
  n.address[2] = c;
  n.address[3] = d;
  n.port = port;
  return n;
}

size_t NetworkAddress::ToText(char* buffer, size_t capacity) const {
  if (capacity == 0) return 0;
  // Large enough for the longest form: eight groups of four digits, a ten-digit scope and a
  // five-digit port take 58 characters, so n stays inside the buffer.
  char text[128];
  int n = 0;
  if (family == NET_ADDR_INET4) {
    if (port != 0) {
      n = snprintf(text, sizeof text, "%d.%d.%d.%d:%d", address[0], address[1], address[2], address[3], port);
    } else {
      n = snprintf(text, sizeof text, "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
    }
  } else if (family == NET_ADDR_INET6) {
    uint16_t groups[8];
    // High byte first: the bytes 0x20 and 0x01 give the group 0x2001.
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
    // The first longest run of two or more zero groups becomes "::".
    int bestStart = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
      if (groups[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      // Strictly longer, so the first of two equal runs wins, and the starting length of 1 leaves
      // a single zero group written out. With groups 2-3 and 5-6 zero, bestStart stays 2.
      if (j - i > bestLength) {
        bestStart = i;
        bestLength = j - i;
      }
      i = j;
    }
    n = snprintf(text, sizeof text, "[");
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "::");
        // The loop's own ++i takes the last step: a run at 2 of length 2 continues with group 4.
        i += bestLength - 1;
        continue;
      }
      // The "::" already ends in a colon, so the group right after it gets none of its own.
      const bool afterRun = bestStart >= 0 && i == bestStart + bestLength;
      n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s%x", (i == 0 || afterRun) ? "" : ":", groups[i]);
    }
    if (scopeId != 0) n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "@%u", scopeId);
    n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "]");
    if (port != 0) n += snprintf(text + n, sizeof text - static_cast<size_t>(n), ":%d", port);
  } else {
    n = snprintf(text, sizeof text, "NET_ADDR_NONE");
  }
  size_t length = static_cast<size_t>(n);
  // One byte is kept for the NUL, so a capacity of 5 leaves at most four characters.
  if (length > capacity - 1) length = capacity - 1;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return length;
}

socklen_t NetworkAddress::ToSockAddr(sockaddr_storage* out) const {
  std::memset(out, 0, sizeof *out);
  if (family == NET_ADDR_INET4) {
    auto* s = reinterpret_cast<sockaddr_in*>(out);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, address, 4);
    return sizeof(sockaddr_in);
  }
  if (family == NET_ADDR_INET6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    s->sin6_flowinfo = 0;
    std::memcpy(&s->sin6_addr, address, 16);
    s->sin6_scope_id = scopeId;  // host order on the system side as well
    return sizeof(sockaddr_in6);
  }
  TZL_CHECK(!"unsupported IP protocol");
  return 0;
}

bool NetworkAddress::FromSockAddr(const sockaddr* in, socklen_t length) {
  // The length is tested before the cast, so no field beyond the caller's bytes is read. When
  // neither family matches, the object keeps its old value.
  if (in->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(in);
    *this = NetworkAddress();
    family = NET_ADDR_INET4;
    std::memcpy(address, &s->sin_addr, 4);
    port = ntohs(s->sin_port);
    return true;
  }
  if (in->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(in);
    *this = NetworkAddress();
    family = NET_ADDR_INET6;
    std::memcpy(address, &s->sin6_addr, 16);
    port = ntohs(s->sin6_port);
    scopeId = s->sin6_scope_id;
    return true;
  }
  return false;
}

// scopeId takes no part: two IPv6 addresses that differ only in scope are equal, and a caller that
// cares must compare it separately. Two NET_ADDR_NONE addresses are equal when their ports are.
bool operator==(const NetworkAddress& a, const NetworkAddress& b) {
  if (a.family != b.family || a.port != b.port) return false;
  if (a.family == NET_ADDR_INET4) return std::memcmp(a.address, b.address, 4) == 0;
  if (a.family == NET_ADDR_INET6) return std::memcmp(a.address, b.address, 16) == 0;
  return true;
}

void DiagAppendNetworkAddress(DiagFormatter* record, const NetworkAddress& address) {
  char text[256];
  address.ToText(text, sizeof text);
  record->AppendString(text);
}

}  // namespace tzl
