/*
 * Checks the MD5 functions against known digests from RFC 1321, and checks that data fed in pieces
 * gives the same digest as data fed at once.
 */
#include "net/base/md5.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "net/base/util.h"

namespace tzl {
namespace {

// HexEncode adds no terminator, so the string is built with an explicit length.
std::string Hex(const uint8_t d[16]) {
  char text[32];
  HexEncode(d, 16, text);
  return std::string(text, 32);
}

TEST(MD5Test, RFC1321Vectors) {
  const struct {
    const char* input;
    const char* digest;
  } kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : kCases) {
    uint8_t d[16];
    MD5String(d, c.input);
    EXPECT_EQ(Hex(d), c.digest) << c.input;
  }
}

TEST(MD5Test, StreamCutAnywhereEqualsOneShot) {
  std::vector<uint8_t> data(1 << 20);
  // The fixed seed makes a failure repeat with the same data and the same cuts.
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  uint8_t whole[16];
  MD5(whole, data.data(), data.size());
  for (int round = 0; round < 20; ++round) {
    MD5Context ctx;
    MD5Init(&ctx);
    size_t pos = 0;
    while (pos < data.size()) {
      // Pieces of 0 to 299 bytes cover empty updates, updates that stay inside the buffer and
      // updates that span several blocks. The minimum keeps the last piece inside the data.
      size_t n = std::min<size_t>(rng() % 300, data.size() - pos);
      MD5Update(&ctx, data.data() + pos, n);
      pos += n;
    }
    uint8_t d[16];
    MD5Final(&ctx, d);
    ASSERT_EQ(Hex(d), Hex(whole));
  }
}

}  // namespace
}  // namespace tzl
