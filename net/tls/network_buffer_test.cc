#include "net/tls/network_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace tzl {
namespace {

std::string Bytes(uint32_t n, char c) { return std::string(n, c); }

TEST(NetworkBuffer, GrowsFromInlineToHeapByHalfPlus1024) {
  NetworkBuffer b;
  EXPECT_FALSE(b.OnHeap());
  EXPECT_EQ(b.Capacity(), 24576u);
  b.Append(Bytes(24576, 'a').data(), 24576);
  EXPECT_FALSE(b.OnHeap());
  b.Reserve(30000 - 24576);
  EXPECT_TRUE(b.OnHeap());
  EXPECT_EQ(b.Capacity(), 49152u);
  b.Append(Bytes(30000 - 24576, 'b').data(), 30000 - 24576);
  b.Reserve(49153 - 30000);
  EXPECT_EQ(b.Capacity(), 49152u * 3 / 2 + 1024);  // 74,752
  // A growth larger than the step takes exactly what is needed.
  b.Reserve(1000000);
  EXPECT_EQ(b.Capacity(), 30000u + 1000000u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.Data()), 30000), Bytes(24576, 'a') + Bytes(30000 - 24576, 'b'));
}

TEST(NetworkBuffer, ConsumeMovesTheRestToTheFront) {
  NetworkBuffer b;
  b.Append("abcdef", 6);
  b.Consume(2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.Data()), b.Size()), "cdef");
  b.Consume(4);
  EXPECT_EQ(b.Size(), 0u);
}

// A region handed to a send must stay where it is, however often the buffer grows meanwhile
// (ASan reports a read of freed storage otherwise).
TEST(NetworkBuffer, LentStorageSurvivesRepeatedGrowth) {
  NetworkBuffer b;
  b.Append(Bytes(30000, 'x').data(), 30000);  // on the heap
  b.Lend();
  const uint8_t* pending = b.Data();
  for (int i = 0; i < 6; ++i) b.Append(Bytes(60000, 'y').data(), 60000);
  EXPECT_GE(b.RetiredCount(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pending), 30000), Bytes(30000, 'x'));
  b.Return();
  b.Consume(30000);
  EXPECT_EQ(b.RetiredCount(), 0u);
  EXPECT_EQ(b.Size(), 360000u);
}

}  // namespace
}  // namespace tzl
