/*
 * Checks where the buffer keeps its bytes and which of them survive a resize. Fill writes a
 * position-dependent pattern through Data(), the tests resize across the inline limit in both
 * directions, and HoldsPattern reads the common prefix back. Capacity() is expected to equal the
 * last requested size.
 */
#include "archive/buffer/inline_buffer.h"

#include <gtest/gtest.h>

namespace Halvorn {
namespace {

template <uint32_t N>
void Fill(InlineBuffer<N>& b, uint32_t n) {
  // The pattern repeats every 256 bytes (i = 37 gives 262, stored as 6), so a copy shifted by less
  // than that is noticed.
  for (uint32_t i = 0; i < n; ++i) b.Data()[i] = static_cast<uint8_t>(i * 7 + 3);
}

template <uint32_t N>
bool HoldsPattern(const InlineBuffer<N>& b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (b.Data()[i] != static_cast<uint8_t>(i * 7 + 3)) return false;
  return true;
}

TEST(InlineBuffer, SmallSizesStayInline) {
  InlineBuffer<4096> b;
  EXPECT_TRUE(b.IsInline());
  EXPECT_EQ(b.Capacity(), 0u);
  ASSERT_TRUE(b.Resize(4096));
  EXPECT_TRUE(b.IsInline());
  EXPECT_EQ(b.Capacity(), 4096u);
}

TEST(InlineBuffer, ShrinkingFromTheHeapKeepsThePrefixInline) {
  InlineBuffer<4096> b;
  ASSERT_TRUE(b.Resize(10000));
  EXPECT_FALSE(b.IsInline());
  Fill(b, 10000);
  ASSERT_TRUE(b.Resize(100));
  EXPECT_TRUE(b.IsInline());
  EXPECT_EQ(b.Capacity(), 100u);
  EXPECT_TRUE(HoldsPattern(b, 100));
}

TEST(InlineBuffer, GrowingKeepsTheOldBytes) {
  InlineBuffer<1024> b;
  ASSERT_TRUE(b.Resize(500));
  Fill(b, 500);
  ASSERT_TRUE(b.Resize(5000));  // inline -> heap
  EXPECT_FALSE(b.IsInline());
  EXPECT_TRUE(HoldsPattern(b, 500));
  // Only 500 bytes hold the pattern so far; the next check needs all 5000.
  Fill(b, 5000);
  ASSERT_TRUE(b.Resize(20000));  // heap -> larger heap
  EXPECT_TRUE(HoldsPattern(b, 5000));
  ASSERT_TRUE(b.Resize(3000));  // heap -> smaller heap
  EXPECT_FALSE(b.IsInline());
  EXPECT_TRUE(HoldsPattern(b, 3000));
  const uint8_t* block = b.Data();
  ASSERT_TRUE(b.Resize(3000));  // same size: nothing moves
  EXPECT_EQ(b.Data(), block);
  ASSERT_TRUE(b.Resize(0));
  EXPECT_TRUE(b.IsInline());
}

}  // namespace
}  // namespace Halvorn
