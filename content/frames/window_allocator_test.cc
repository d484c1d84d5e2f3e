#include "content/frames/window_allocator.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <vector>

#include "content/frames/decompressor.h"
#include "content/frames/frame_format.h"

namespace quarn {
namespace {

// Four inflaters at once take the four 32 KiB slots; a fifth window comes from the heap; all
// slots are free again when the inflaters are gone, also after many blocks in a row.
TEST(WindowAllocator, SlotsForInflateWindows) {
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 % 251);
  uLongf n = compressBound(data.size());
  std::vector<uint8_t> z(n);
  ASSERT_EQ(compress2(z.data(), &n, data.data(), data.size(), 6), Z_OK);
  ASSERT_EQ(WindowSlotsInUse(32768), 0u);
  {
    std::vector<std::unique_ptr<Decompressor>> open;
    for (int i = 0; i < 5; ++i) {
      open.push_back(std::make_unique<Decompressor>(Decompressor::ZLIB));
      std::vector<uint8_t> out(1000);
      size_t c = 0, p = 0;
      ASSERT_EQ(open.back()->Decode(z.data(), 500, &c, out.data(), out.size(), &p, 0), E_SUCCESS);
      EXPECT_GT(p, 0u);
      EXPECT_EQ(WindowSlotsInUse(32768), std::min(i + 1, 4)) << i;
    }
  }
  EXPECT_EQ(WindowSlotsInUse(32768), 0u);
  for (int block = 0; block < 200; ++block) {
    Decompressor d(Decompressor::ZLIB);
    std::vector<uint8_t> out(data.size());
    size_t c = 0, p = 0;
    ASSERT_EQ(d.Decode(z.data(), n, &c, out.data(), out.size(), &p, DECODE_LAST), E_SUCCESS);
    ASSERT_EQ(p, data.size());
    ASSERT_EQ(c, n);
    ASSERT_EQ(WindowSlotsInUse(32768), 0u);  // released at the stream's end
  }
  void* a = WindowAlloc(nullptr, 1, 65536);
  void* b = WindowAlloc(nullptr, 65536, 1);
  void* c = WindowAlloc(nullptr, 1, 65536);
  EXPECT_EQ(WindowSlotsInUse(65536), 2u);
  WindowFree(nullptr, a);
  WindowFree(nullptr, b);
  WindowFree(nullptr, c);
  EXPECT_EQ(WindowSlotsInUse(65536), 0u);
}

}  // namespace
}  // namespace quarn
