#include "archive/hash/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace Zendra {
namespace {

std::string Hex(const uint8_t digest[16]) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) s += {digits[digest[i] >> 4], digits[digest[i] & 15]};
  return s;
}

std::string OpenSslMd5(const std::vector<uint8_t>& data) {
  uint8_t digest[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  return Hex(digest);
}

// The texts of RFC 1321's test suite, against OpenSSL.
TEST(Md5, Rfc1321Texts) {
  std::string digits;
  for (int i = 0; i < 8; ++i) digits += "1234567890";
  for (const std::string& text : {std::string(), std::string("a"), std::string("message digest"),
                                  std::string("abcdefghijklmnopqrstuvwxyz"), digits}) {
    uint8_t digest[16];
    Md5Digest(digest, text.data(), text.size());
    EXPECT_EQ(Hex(digest), OpenSslMd5(std::vector<uint8_t>(text.begin(), text.end()))) << '"' << text << '"';
  }
}

// Random buffers fed in random pieces (empty ones included) equal OpenSSL's digest; the
// lengths cross every padding case (55, 56, 63, 64 bytes modulo 64).
TEST(Md5, RandomPiecesMatchOpenSsl) {
  std::mt19937 rng(1321);
  for (int round = 0; round < 1000; ++round) {
    const size_t length = round < 200 ? static_cast<size_t>(round) : rng() % 5000;
    std::vector<uint8_t> data(length);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    Md5Context context;
    size_t done = 0;
    while (done < length) {
      const size_t piece = std::min<size_t>(length - done, rng() % 150);
      context.Update(data.data() + done, piece);
      done += piece;
    }
    uint8_t digest[16];
    context.Final(digest);
    ASSERT_EQ(Hex(digest), OpenSslMd5(data)) << "length " << length;
  }
}

// A running state copied midway and resumed gives the same digest as the original (the
// checksum layer saves and restores states this way).
TEST(Md5, CopiedStateResumes) {
  std::vector<uint8_t> data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 7));
  Md5Context context;
  context.Update(data.data(), 3333);
  const Md5Context saved = context;
  context.Update(data.data() + 3333, data.size() - 3333);
  uint8_t first[16], second[16];
  context.Final(first);
  Md5Context resumed = saved;
  resumed.Update(data.data() + 3333, data.size() - 3333);
  resumed.Final(second);
  EXPECT_EQ(Hex(first), Hex(second));
  EXPECT_EQ(Hex(first), OpenSslMd5(data));
  // Init starts over.
  resumed.Init();
  resumed.Update("abc", 3);
  resumed.Final(second);
  EXPECT_EQ(Hex(second), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace Zendra
