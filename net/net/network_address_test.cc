/*
 * Checks the exact text of addresses, equality, the round trip through the system's address
 * structures, and the names of codes. The two helpers build IPv6 addresses from 16-bit groups and
 * turn an address into a string, so the cases read as input beside expected output.
 */
#include "net/net/network_address.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <string>

namespace tzl {
namespace {

// Takes at most eight groups, filled from the front; those left out stay zero, so {1, 2} is 1:2
// followed by six zero groups.
NetworkAddress V6(std::initializer_list<uint16_t> groups, uint16_t port, uint32_t scope = 0) {
  NetworkAddress a;
  a.family = NET_ADDR_INET6;
  int i = 0;
  for (uint16_t g : groups) {
    a.address[2 * i] = static_cast<uint8_t>(g >> 8);
    a.address[2 * i + 1] = static_cast<uint8_t>(g);
    ++i;
  }
  a.port = port;
  a.scopeId = scope;
  return a;
}

// capacity must not exceed the 64 bytes of buf; a smaller one exercises the cutting.
std::string Text(const NetworkAddress& a, size_t capacity = 64) {
  char buf[64];
  a.ToText(buf, capacity);
  return buf;
}

TEST(NetworkAddressTest, TextTable) {
  EXPECT_EQ(Text(NetworkAddress::IPv4(127, 0, 0, 1, 1119)), "127.0.0.1:1119");
  EXPECT_EQ(Text(NetworkAddress::IPv4(10, 1, 2, 3, 0)), "10.1.2.3");
  EXPECT_EQ(Text(NetworkAddress()), "NET_ADDR_NONE");
  // Two zero runs of equal length: only the first is shortened.
  EXPECT_EQ(Text(V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, 0)), "[2001:db8::1:0:0:1]");
  EXPECT_EQ(Text(V6({0, 0, 0, 0, 0, 0, 0, 1}, 443)), "[::1]:443");
  EXPECT_EQ(Text(V6({0xfe80, 0, 0, 0, 0, 0, 0, 5}, 80, 2)), "[fe80::5@2]:80");
  // A single zero group is not shortened.
  EXPECT_EQ(Text(V6({1, 0, 2, 3, 4, 5, 6, 7}, 0)), "[1:0:2:3:4:5:6:7]");
  EXPECT_EQ(Text(NetworkAddress::IPv4(127, 0, 0, 1, 1119), 5), "127.");
}

TEST(NetworkAddressTest, EqualityAndSystemAddresses) {
  EXPECT_EQ(NetworkAddress::IPv4(1, 2, 3, 4, 5), NetworkAddress::IPv4(1, 2, 3, 4, 5));
  EXPECT_NE(NetworkAddress::IPv4(1, 2, 3, 4, 5), NetworkAddress::IPv4(1, 2, 3, 4, 6));
  EXPECT_NE(NetworkAddress::IPv4(1, 2, 3, 4, 5), V6({1, 2}, 5));

  for (const NetworkAddress& a : {NetworkAddress::IPv4(192, 0, 2, 7, 8080), V6({0xfe80, 0, 0, 0, 0, 0, 0, 9}, 81, 2)}) {
    sockaddr_storage ss;
    socklen_t len = a.ToSockAddr(&ss);
    ASSERT_GT(len, 0u);
    NetworkAddress back;
    ASSERT_TRUE(back.FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len));
    EXPECT_EQ(back, a);
    // Compared separately because operator== ignores the scope.
    EXPECT_EQ(back.scopeId, a.scopeId);
    if (a.family == NET_ADDR_INET6) {
      // The scope goes out in host order.
      EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, 2u);
      EXPECT_EQ(ss.ss_family, AF_INET6);
    }
  }
  sockaddr_in small{};
  small.sin_family = AF_INET;
  NetworkAddress x;
  // 8 bytes are fewer than a sockaddr_in, so the address is refused although its family is known.
  EXPECT_FALSE(x.FromSockAddr(reinterpret_cast<sockaddr*>(&small), 8));
}

TEST(NetworkAddressTest, Names) {
  EXPECT_STREQ(NetworkResultName(NET_OK), "NET_OK");
  EXPECT_STREQ(NetworkResultName(NET_ERR_NOT_FOUND), "NET_ERR_NOT_FOUND");
  // 18 is the first value past the last result code.
  EXPECT_STREQ(NetworkResultName(18), "NET_ERR_<unknown>");
  EXPECT_STREQ(NetworkAddressFamilyName(NET_ADDR_INET6), "NET_ADDR_INET6");
  EXPECT_STREQ(NetworkAddressFamilyName(7), "NET_ADD_<unknown>");
}

}  // namespace
}  // namespace tzl
