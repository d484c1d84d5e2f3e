// Compares a rendered frame with a golden PNG, pixel by pixel with a tolerance.
//
// The frame is premultiplied BGRA, rows top-down. The golden PNG is straight-alpha RGBA; its
// pixels are premultiplied before the comparison. With CORVALE_UPDATE_GOLDENS=1 in the
// environment the golden is (re)written from the frame instead. On a mismatch the frame is
// written to $CORVALE_BINARY_DIR/golden-failures/ (else ./golden-failures/) for a look.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace golden {

struct Result {
  bool ok = false;
  std::string message;
};

Result Compare(const uint8_t* pixels, int width, int height, size_t stride, const std::string& golden_path,
               int tolerance);

// Writes the frame as a PNG file (straight alpha).
bool WriteFrame(const uint8_t* pixels, int width, int height, size_t stride, const std::string& path);

}  // namespace golden
