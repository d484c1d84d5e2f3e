/*
 * Converts a premultiplied BGRA bitmap to straight RGBA rows in memory, has libpng compress them
 * into a byte vector and optionally writes that to a file. Errors inside libpng jump back into
 * Encode, and EncodePng turns them into an empty result, which WritePngFile reports as false.
 */
#include "ui/draw/png_writer.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace ui {

namespace {

struct EncodeState {
  std::vector<uint8_t>* out;
};

[[noreturn]] void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

void OnWrite(png_structp png, png_bytep data, size_t length) {
  auto* state = static_cast<EncodeState*>(png_get_io_ptr(png));
  state->out->insert(state->out->end(), data, data + length);
}

// Without a flush callback libpng would use its stdio one, which takes the io pointer for a FILE*.
void OnFlush(png_structp) {}

// libpng part of EncodePng; no object with a destructor lives across the setjmp.
bool Encode(png_structp png, png_infop info, EncodeState& state, int width, int height, png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &state, OnWrite, OnFlush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::vector<uint8_t> EncodePng(const Bitmap& bitmap) {
  const int w = bitmap.width(), h = bitmap.height();
  // Widening w first keeps the product out of int arithmetic.
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  std::vector<png_bytep> rows(h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = bitmap.row(y);
    uint8_t* d = rgba.data() + size_t(y) * w * 4;
    rows[y] = d;
    for (int x = 0; x < w; ++x, s += 4, d += 4) {
      uint8_t a = s[3];
      // Undoes premultiplication and swaps B and R.
      d[0] = UnpremultiplyChannel(s[2], a);
      d[1] = UnpremultiplyChannel(s[1], a);
      d[2] = UnpremultiplyChannel(s[0], a);
      d[3] = a;
    }
  }
  std::vector<uint8_t> out;
  EncodeState state{&out};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (!png) return {};
  png_infop info = png_create_info_struct(png);
  bool ok = info && Encode(png, info, state, w, h, rows.data());
  png_destroy_write_struct(&png, info ? &info : nullptr);
  // A failure midway leaves a partial file in out; clearing it keeps empty as the one failure
  // sign.
  if (!ok) out.clear();
  return out;
}

bool WritePngFile(const Bitmap& bitmap, const std::string& path) {
  std::vector<uint8_t> bytes = EncodePng(bitmap);
  if (bytes.empty()) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
  // Buffered bytes may fail to reach the disk only at close, so its result counts. release()
  // prevents a second close by the deleter.
  return std::fclose(f.release()) == 0 && ok;
}

}  // namespace ui
