/*
 * Builds small PNG files in memory with libpng's writer, decodes them through LoadPngBitmap and
 * compares single pixels with values worked out by hand. Fixture rows use the file's channel order
 * and bit packing, while expected pixels are premultiplied B, G, R, A. The failure tests damage a
 * valid file by byte offset, so they depend on the chunk layout that MakePng produces: an 8-byte
 * signature, then the header chunk at offsets 8 to 32.
 */
#include "ui/draw/png_decoder.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <vector>

namespace ui {
namespace {

// Fixture files are made here with libpng's writer, one per case.
struct PngFixture {
  int width = 2, height = 2;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlace = false;
  std::vector<png_color> palette;
  std::vector<uint8_t> trns;               // palette alpha entries
  double gamma = 0;                        // gAMA chunk when not 0
  std::vector<std::vector<uint8_t>> rows;  // packed as the format wants
};

// The write callback: libpng delivers the file in pieces, which are appended to the vector passed
// as its io pointer.
void Append(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// A libpng error yields an empty vector, which Decode turns into null, so a bad fixture fails its
// test's null check.
std::vector<uint8_t> MakePng(const PngFixture& fx) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, Append, nullptr);
  png_set_IHDR(png, info, fx.width, fx.height, fx.bit_depth, fx.color_type,
               fx.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!fx.palette.empty()) png_set_PLTE(png, info, fx.palette.data(), int(fx.palette.size()));
  if (!fx.trns.empty()) png_set_tRNS(png, info, fx.trns.data(), int(fx.trns.size()), nullptr);
  if (fx.gamma != 0) png_set_gAMA(png, info, fx.gamma);
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  for (const auto& r : fx.rows) rows.push_back(const_cast<png_bytep>(r.data()));
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The CRC-32 of PNG chunks, one bit at a time. 0 - (crc & 1) wraps to all ones when the low bit is
// set, so the polynomial is applied only then.
uint32_t Crc32(const uint8_t* data, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::unique_ptr<Bitmap> Decode(const std::vector<uint8_t>& bytes) {
  CReadFromBuffer reader(bytes.data(), bytes.size());
  return LoadPngBitmap(reader);
}

// B, G, R, A of a pixel.
std::vector<int> Pixel(const Bitmap& bm, int x, int y) {
  // Going through row() keeps y = 0 the top row, whatever the storage order.
  const uint8_t* p = bm.row(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(PngDecoder, ReaderCopiesThenReportsEnd) {
  const char data[] = "abcde";
  CReadFromBuffer reader(data, 5);
  char buf[4];
  EXPECT_EQ(reader.Read(buf, 3), 3);
  // Only 2 of the 5 bytes are left, so a request for 4 is cut short without being an error.
  EXPECT_EQ(reader.Read(buf, 4), 2);
  EXPECT_EQ(std::memcmp(buf, "de", 2), 0);
  EXPECT_EQ(reader.Read(buf, 1), -1);
  CReadFromBuffer closed(data, 5);
  closed.Close();
  EXPECT_EQ(closed.Read(buf, 1), -1);
}

TEST(PngDecoder, ConvertsEveryFormatToPremultipliedBgra) {
  struct Case {
    const char* name;
    PngFixture fixture;
    std::vector<int> top_left, bottom_right;  // B, G, R, A
  };
  std::vector<Case> cases;
  {
    PngFixture s;  // first row is the top row
    // The file stores R, G, B; the expected values are reversed, and the added alpha is 255.
    s.rows = {{10, 20, 30, 40, 50, 60}, {70, 80, 90, 100, 110, 120}};
    cases.push_back({"rgb8", s, {30, 20, 10, 255}, {120, 110, 100, 255}});
  }
  {
    PngFixture s;
    s.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    s.rows = {{200, 100, 50, 128, 0, 0, 0, 0}, {1, 2, 3, 255, 255, 255, 255, 0}};
    // 200*128/255 = 100, 100*128/255 = 50, 50*128/255 = 25 (integer division)
    cases.push_back({"rgba premultiplied", s, {25, 50, 100, 128}, {0, 0, 0, 0}});
  }
  {
    PngFixture s;
    s.bit_depth = 16;
    // Samples are big-endian and stripping keeps the high byte: 0x1234 becomes 0x12, 0x5678
    // becomes 0x56 and 0x9abc becomes 0x9a.
    s.rows = {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0, 0, 0, 0, 0, 0},
              {0, 0, 0, 0, 0, 0, 0xff, 0xff, 0x80, 0x00, 0x01, 0x00}};
    cases.push_back({"rgb16 stripped, opaque", s, {0x9a, 0x56, 0x12, 255}, {0x01, 0x80, 0xff, 255}});
  }
  {
    PngFixture s;
    s.color_type = PNG_COLOR_TYPE_PALETTE;
    s.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    // The table is shorter than the palette, and entries beyond its end are opaque. Pixel (1,1)
    // has index 2, so it is solid blue.
    s.trns = {0, 128};  // entry 0 transparent, 1 half, 2 opaque
    s.rows = {{0, 1}, {1, 2}};
    cases.push_back({"palette with tRNS", s, {0, 0, 0, 0}, {255, 0, 0, 255}});
  }
  {
    PngFixture s;
    s.color_type = PNG_COLOR_TYPE_GRAY;
    s.bit_depth = 1;
    s.rows = {{0x80}, {0x40}};  // pixel (0,0) white, (1,1) white
    cases.push_back({"grey 1 bit", s, {255, 255, 255, 255}, {255, 255, 255, 255}});
  }
  {
    PngFixture s;
    s.color_type = PNG_COLOR_TYPE_GRAY;
    s.bit_depth = 2;
    // Two bits per pixel, leftmost in the high bits: 0x40 holds 1, 0 and 0x30 holds 0, 3.
    // Expansion multiplies by 85, giving 85 and 255.
    s.rows = {{0x40}, {0x30}};  // 1/3 grey at (0,0), 3 at (1,1)
    cases.push_back({"grey 2 bit", s, {85, 85, 85, 255}, {255, 255, 255, 255}});
  }
  {
    PngFixture s;
    s.color_type = PNG_COLOR_TYPE_GRAY;
    s.bit_depth = 4;
    // Four bits per pixel, expanded by 17: the first pixel of 0x30 is 3 * 17 = 51, the second of
    // 0x0f is 15 * 17 = 255.
    s.rows = {{0x30}, {0x0f}};
    cases.push_back({"grey 4 bit", s, {51, 51, 51, 255}, {255, 255, 255, 255}});
  }
  {
    PngFixture s;
    s.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
    // Grey 200 at alpha 51 premultiplies to 200 * 51 / 255 = 40.
    s.rows = {{200, 51, 0, 0}, {0, 0, 90, 255}};
    cases.push_back({"grey with alpha", s, {40, 40, 40, 51}, {90, 90, 90, 255}});
  }
  {
    PngFixture s;
    // The correction depends on file gamma times screen gamma, here 1/2.2 * 2.2 = 1.
    s.gamma = 1 / 2.2;  // matches the screen: no change
    s.rows = {{10, 20, 30, 0, 0, 0}, {0, 0, 0, 100, 110, 120}};
    cases.push_back({"gamma 1/2.2", s, {30, 20, 10, 255}, {120, 110, 100, 255}});
  }
  for (const auto& c : cases) {
    auto bm = Decode(MakePng(c.fixture));
    ASSERT_NE(bm, nullptr) << c.name;
    EXPECT_FALSE(bm->bottom_up()) << c.name;
    EXPECT_EQ(Pixel(*bm, 0, 0), c.top_left) << c.name;
    EXPECT_EQ(Pixel(*bm, 1, 1), c.bottom_right) << c.name;
  }
}

TEST(PngDecoder, InterlacedGivesSamePixels) {
  PngFixture s;
  // 11 x 9 is larger than one 8 x 8 interlace block, so partly filled blocks are covered too.
  s.width = 11;
  s.height = 9;
  s.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  for (int y = 0; y < 9; ++y) {
    std::vector<uint8_t> row;
    for (int x = 0; x < 11; ++x) {
      // Colour depends on both coordinates and alpha runs from 128 to 138, so misplaced pixels
      // show and premultiplication takes part.
      row.insert(row.end(), {uint8_t(x * 20), uint8_t(y * 25), uint8_t(x * y), uint8_t(128 + x)});
    }
    s.rows.push_back(row);
  }
  auto plain = Decode(MakePng(s));
  s.interlace = true;
  auto laced = Decode(MakePng(s));
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(laced, nullptr);
  EXPECT_EQ(std::memcmp(plain->bits(), laced->bits(), plain->stride() * 9), 0);
}

TEST(PngDecoder, BrokenInputGivesNull) {
  PngFixture s;
  s.rows = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
  std::vector<uint8_t> good = MakePng(s);
  ASSERT_NE(Decode(good), nullptr);

  std::vector<uint8_t> wrong_signature = good;
  wrong_signature[1] = 'Q';
  EXPECT_EQ(Decode(wrong_signature), nullptr);
  EXPECT_EQ(Decode({good.begin(), good.begin() + 5}), nullptr);  // shorter than the signature
  // The cuts leave the bare signature, end inside the header's data, end inside the next chunk's
  // type, and drop the 12-byte end chunk with one more byte before it.
  for (size_t cut : {size_t{8}, size_t{20}, size_t{40}, good.size() - 13}) {
    EXPECT_EQ(Decode({good.begin(), good.begin() + cut}), nullptr) << cut;
  }
  std::vector<uint8_t> bad_crc = good;
  // Offset 30 lies in the header's stored CRC, at 29 to 32, so the checksum no longer matches the
  // data.
  bad_crc[30] ^= 0xff;  // inside the header chunk
  EXPECT_EQ(Decode(bad_crc), nullptr);
}

TEST(PngDecoder, HugeSizesAreRefusedBeforeAllocation) {
  PngFixture s;
  s.width = 1;
  s.height = 1;
  s.rows = {{1, 2, 3}};
  std::vector<uint8_t> bytes = MakePng(s);
  // Rewrite the header to claim 60000 x 60000 pixels and fix its CRC.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  // Width sits at 16 and height at 20. The CRC at 29 covers the 4 type bytes from offset 12 and
  // the 13 data bytes, 17 in all; left stale, it would cause the refusal instead of the size.
  put32(16, 60000);
  put32(20, 60000);
  put32(29, Crc32(bytes.data() + 12, 17));
  EXPECT_EQ(Decode(bytes), nullptr);
}

}  // namespace
}  // namespace ui
