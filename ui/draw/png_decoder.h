// PNG images decoded into premultiplied 32-bit bitmaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "ui/draw/bitmap.h"

namespace ui {

// Abstract byte reader.
class CRead {
 public:
  virtual ~CRead() = default;
  // Copies up to length bytes; the number copied, -1 when nothing can be read.
  virtual long Read(void* buffer, size_t length) = 0;
  virtual void Close() = 0;
};

// Reader over bytes in memory (not owned).
class CReadFromBuffer : public CRead {
 public:
  CReadFromBuffer(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  long Read(void* buffer, size_t length) override;
  void Close() override { data_ = nullptr; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// A decoding failure, with the decoder's message.
class CPngLoadError : public std::runtime_error {
 public:
  explicit CPngLoadError(const std::string& message) : std::runtime_error(message) {}
};

// Images larger than this on either side are refused before any pixel memory is taken.
constexpr uint32_t kMaxPngSide = 8192;

// Decodes a PNG into a top-down 32-bit premultiplied BGRA bitmap. Every colour type and bit
// depth is converted (16-bit stripped to 8, palettes and grey expanded, tRNS to alpha, an opaque
// filler where the file has no alpha, gamma corrected for a 2.2 screen when the file gives one).
// Null for anything that is not a PNG or cannot be decoded.
std::unique_ptr<Bitmap> LoadPngBitmap(CRead& reader);

}  // namespace ui
