/*
 * Turns premultiplied BGRA frames into straight-alpha PNG files and checks frames against such
 * files through libpng's simplified API. Compare either rewrites the golden and returns, or
 * decodes it, checks the size and then the pixels, and saves the frame beside its message when
 * they differ. WriteFrame serves both the update and the saved failure. The rounding when alpha is
 * divided out here matches the truncation when Compare multiplies it back in, so a written golden
 * compares equal to the valid premultiplied frame it came from.
 */
#include "testing/golden/golden.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace golden {

namespace {

// The source may have padded rows, stride bytes apart; the result is tightly packed at width * 4
// bytes a row.
std::vector<uint8_t> ToStraightRgba(const uint8_t* pixels, int width, int height, size_t stride) {
  std::vector<uint8_t> out(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = pixels + stride * y;
    uint8_t* d = out.data() + size_t(y) * width * 4;
    for (int x = 0; x < width; ++x, s += 4, d += 4) {
      unsigned a = s[3];
      auto straight = [a](unsigned c) -> uint8_t {
        if (a == 0) return 0;
        // Rounds up because Compare rounds down. With c = 50 and a = 100 this gives 12849 / 100 =
        // 128, and 128 * 100 / 255 is 50 again; rounding down would give 127, which comes back as
        // 49. The clamp below matters for c above a, which valid premultiplied pixels do not have.
        unsigned v = (c * 255 + a - 1) / a;  // premultiplies back to c
        return static_cast<uint8_t>(v > 255 ? 255 : v);
      };
      d[0] = straight(s[2]);
      d[1] = straight(s[1]);
      d[2] = straight(s[0]);
      d[3] = static_cast<uint8_t>(a);
    }
  }
  return out;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool WriteFrame(const uint8_t* pixels, int width, int height, size_t stride, const std::string& path) {
  std::vector<uint8_t> rgba = ToStraightRgba(pixels, width, height, stride);
  png_image image;
  // libpng expects the control structure zeroed, with the version set, before its first use.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  // A row stride of 0 tells libpng that the rows are tightly packed, as ToStraightRgba leaves
  // them.
  return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}

Result Compare(const uint8_t* pixels, int width, int height, size_t stride, const std::string& golden_path,
               int tolerance) {
  const char* update = std::getenv("CORVALE_UPDATE_GOLDENS");
  if (update && std::strcmp(update, "1") == 0) {
    bool written = WriteFrame(pixels, width, height, stride, golden_path);
    return {written, written ? "golden written" : "cannot write " + golden_path};
  }

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Result result;
  if (!png_image_begin_read_from_file(&image, golden_path.c_str())) {
    result.message = "cannot read golden " + golden_path;
    return result;
  }
  // Set after the header is read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it. libpng then converts whatever the file holds to 8-bit RGBA.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> golden(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, golden.data(), 0, nullptr)) {
    result.message = "cannot decode golden " + golden_path;
    return result;
  }
  // The sizes must agree before the pixel loop, which steps through the golden by the frame's
  // width.
  if (int(image.width) != width || int(image.height) != height) {
    result.message = "size " + std::to_string(width) + "x" + std::to_string(height) + " differs from the golden's " +
                     std::to_string(image.width) + "x" + std::to_string(image.height);
  } else {
    int bad = 0, worst = 0, first_x = -1, first_y = -1;
    for (int y = 0; y < height; ++y) {
      const uint8_t* s = pixels + stride * y;
      const uint8_t* g = golden.data() + size_t(y) * width * 4;
      for (int x = 0; x < width; ++x, s += 4, g += 4) {
        unsigned a = g[3];
        // Golden premultiplied, in the frame's B, G, R, A order.
        unsigned expect[4] = {g[2] * a / 255, g[1] * a / 255, g[0] * a / 255, a};
        int diff = 0;
        // The largest channel difference stands for the pixel, so a pixel counts once however many
        // channels are off. With tolerance 2, a difference of 2 passes and 3 counts as bad.
        for (int c = 0; c < 4; ++c) diff = std::max(diff, std::abs(int(s[c]) - int(expect[c])));
        if (diff > tolerance) {
          if (bad++ == 0) first_x = x, first_y = y;
        }
        worst = std::max(worst, diff);
      }
    }
    if (bad == 0) return {true, "ok"};
    result.message = std::to_string(bad) + " pixels differ by more than " + std::to_string(tolerance) + " (worst " +
                     std::to_string(worst) + ", first at " + std::to_string(first_x) + "," + std::to_string(first_y) +
                     ")";
  }
  {
    // Size and pixel mismatches both arrive here. Failing to save the frame just leaves the path
    // out of the message; the result stays a failure.
    const char* dir = std::getenv("CORVALE_BINARY_DIR");
    std::string out = std::string(dir && *dir ? dir : ".") + "/golden-failures";
    ::mkdir(out.c_str(), 0755);
    out += "/" + BaseName(golden_path);
    if (WriteFrame(pixels, width, height, stride, out)) result.message += "; frame written to " + out;
  }
  return result;
}

}  // namespace golden
