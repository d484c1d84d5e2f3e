/*
 * Turns a byte stream into a premultiplied bitmap, with libpng doing the decoding. LoadPngBitmap
 * consumes the signature, DecodeOrThrow owns the libpng structs and Decode sets up the conversions
 * and reads the rows. DecodeState carries the reader, the bitmap, the row table and the error text
 * between them, so that all of it can be released after a longjmp.
 */
#include "ui/draw/png_decoder.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ui {

// Returns a short count at the end and -1 only on the next call: with 5 bytes, reads of 3, 4 and 1
// give 3, 2 and -1.
long CReadFromBuffer::Read(void* buffer, size_t length) {
  if (!data_ || position_ >= size_) return -1;
  size_t n = std::min(length, size_ - position_);
  std::memcpy(buffer, data_ + position_, n);
  position_ += n;
  return static_cast<long>(n);
}

namespace {

// libpng reports errors through this callback. Its error paths are C code, so the error leaves
// through longjmp back into Decode, and LoadPngBitmap turns it into a CPngLoadError there
// (a C++ exception must not unwind through libpng's frames).
struct DecodeState {
  CRead* reader = nullptr;
  Bitmap* bitmap = nullptr;   // owned until handed out
  png_bytep* rows = nullptr;  // malloc'ed row pointers
  char message[200] = {};
};

// The message is copied before the jump, cut to 199 characters, because the jump abandons the
// stack frames it may live in.
[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<DecodeState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message ? message : "PNG error");
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

void OnPngRead(png_structp png, png_bytep data, size_t length) {
  auto* state = static_cast<DecodeState*>(png_get_io_ptr(png));
  long got = state->reader->Read(data, length);
  // libpng expects exactly length bytes from this callback, so a short read is fatal.
  if (got < 0 || static_cast<size_t>(got) < length) png_error(png, "Read Error");
}

// The libpng part. Holds no object with a destructor across the setjmp; what it allocates is
// kept in the state, which the caller releases. False after a libpng error.
bool Decode(png_structp png, png_infop info, DecodeState& state) {
  if (setjmp(png_jmpbuf(png))) return false;

  png_set_read_fn(png, &state, OnPngRead);
  // LoadPngBitmap has already taken the 8 signature bytes from the reader.
  png_set_sig_bytes(png, 8);
  // Must precede png_read_info, which checks the header's size against these limits.
  png_set_user_limits(png, kMaxPngSide, kMaxPngSide);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, nullptr, nullptr, nullptr);

  if (bit_depth == 16) png_set_strip_16(png);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (has_trns) png_set_tRNS_to_alpha(png);
  if (!has_trns &&
      (color_type == PNG_COLOR_TYPE_RGB || color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_PALETTE)) {
    // Brings three colour channels up to four. With tRNS the alpha comes from the file instead,
    // and a filler would be a fifth channel.
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  }
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }
  png_set_bgr(png);
  double file_gamma = 0;
  if (png_get_gAMA(png, info, &file_gamma)) png_set_gamma(png, 2.2, file_gamma);
  png_set_interlace_handling(png);

  // Applies the requested conversions to info; the values read before this describe the file's
  // format, those after it the output rows.
  png_read_update_info(png, info);
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, nullptr, nullptr, nullptr);
  int channels = png_get_channels(png, info);
  size_t row_bytes = png_get_rowbytes(png, info);
  // Rows are decoded straight into bitmap memory, so any other layout could overrun it. A filler
  // adds a channel but leaves the colour type RGB, hence the two accepted types.
  if (bit_depth != 8 || channels != 4 || row_bytes != size_t(channels) * width ||
      (color_type != PNG_COLOR_TYPE_RGB && color_type != PNG_COLOR_TYPE_RGB_ALPHA)) {
    png_error(png, "unsupported PNG format.");
  }

  // The negative height asks for a top-down bitmap. The raw pointer goes into the state because a
  // longjmp would skip a unique_ptr's destructor.
  state.bitmap = Bitmap::Create(static_cast<int>(width), -static_cast<int>(height)).release();
  if (!state.bitmap) png_error(png, "DIB creation failed.");
  state.rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
  if (!state.rows) png_error(png, "PNG loading failed : out of memory");
  for (png_uint_32 y = 0; y < height; ++y) state.rows[y] = state.bitmap->row(static_cast<int>(y));
  png_read_image(png, state.rows);
  png_read_end(png, nullptr);
  return true;
}

void Premultiply(Bitmap& bitmap) {
  for (int y = 0; y < bitmap.height(); ++y) {
    uint8_t* p = bitmap.row(y);
    for (int x = 0; x < bitmap.width(); ++x, p += 4) {
      uint8_t a = p[3];
      if (a == 255) continue;
      p[0] = PremultiplyChannel(p[0], a);
      p[1] = PremultiplyChannel(p[1], a);
      p[2] = PremultiplyChannel(p[2], a);
    }
  }
}

// Runs the decoder and releases what it took; throws CPngLoadError with libpng's message.
std::unique_ptr<Bitmap> DecodeOrThrow(CRead& reader) {
  DecodeState state;
  state.reader = &reader;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnPngError, OnPngWarning);
  if (!png) return nullptr;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return nullptr;
  }
  // Both outcomes come back here, so the structs, row table and bitmap are released once, before
  // the throw.
  bool ok = Decode(png, info, state);
  png_destroy_read_struct(&png, &info, nullptr);
  std::free(state.rows);
  std::unique_ptr<Bitmap> bitmap(state.bitmap);
  if (!ok) throw CPngLoadError(state.message);
  return bitmap;
}

}  // namespace

std::unique_ptr<Bitmap> LoadPngBitmap(CRead& reader) {
  uint8_t signature[8];
  long got = reader.Read(signature, sizeof signature);
  if (got != static_cast<long>(sizeof signature) || png_sig_cmp(signature, 0, 8) != 0) return nullptr;
  try {
    std::unique_ptr<Bitmap> bitmap = DecodeOrThrow(reader);
    if (bitmap) Premultiply(*bitmap);
    return bitmap;
  } catch (const CPngLoadError&) {
    return nullptr;
  }
}

}  // namespace ui
