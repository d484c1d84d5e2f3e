/*
 * Converts text between UTF-8 and UTF-16 in one pass, into buffers sized in advance. Two loops do
 * the work: Utf8ToUtf16 sums the bytes of a sequence and checks the result afterwards, while
 * Utf16ToUtf8 joins surrogate pairs and writes one to four bytes for each character. AnsiToUtf8
 * widens its bytes into a WideBuffer and then uses the second loop; WideBuffer::Assign reserves
 * room and uses the first. The functions share only constant tables, so none depends on an earlier
 * call.
 */
#include "base/strings/utf.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace Halvorn::String {

namespace {

// Sequence length by lead byte: 0 ends the text.
constexpr uint8_t ClassOf(unsigned char b) {
  return b == 0 ? 0 : b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : b < 0xFC ? 5 : 6;
}

// Indexed by class and subtracted once after the bytes are summed, to take out the marker bits
// that were shifted in with the data. For C3 A9 the sum is (0xC3 << 6) + 0xA9 = 0x3169, and 0x3169
// - 0x3080 = 0xE9.
constexpr uint64_t kOffsets[7] = {0, 0, 0x3080ull, 0xE2080ull, 0x3C82080ull, 0xFA082080ull, 0x82082080ull};
// Smallest value each class may encode; below it the form is overlong.
constexpr uint64_t kMinimum[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

constexpr char16_t kReplacement = 0xFFFD;

// Windows-1252 bytes 0x80-0x9F (0 where the code page leaves a hole: those map to U+FFFD).
constexpr char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

int Utf8ToUtf16(char16_t* buffer, size_t capacity, const char* text, size_t* written) {
  size_t n = 0;
  if (written) *written = 0;
  if (!buffer || capacity == 0) return 1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
  for (;;) {
    uint8_t cls = ClassOf(*p);
    if (cls == 0) {
      buffer[n] = 0;
      if (written) *written = n;
      return 0;
    }
    uint64_t value = *p++;
    bool truncated = false;
    for (uint8_t i = 1; i < cls; ++i) {
      if (*p == 0) {  // the text ends inside the sequence: never read past its terminator
        truncated = true;
        break;
      }
      value = (value << 6) + *p++;
    }
    if (truncated) {
      value = kReplacement;
    } else {
      value -= kOffsets[cls];  // wraps to a huge value for malformed input: caught below
      if (value < kMinimum[cls] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = kReplacement;
    }
    if (value <= 0xFFFF) {
      // One unit stays free for the terminator: with capacity 3, "abc" stores two units and stops
      // at c, since 2 + 1 >= 3.
      if (n + 1 >= capacity) break;
      buffer[n++] = static_cast<char16_t>(value);
    } else {
      if (n + 2 >= capacity) break;
      value -= 0x10000;
      // U+1F600 leaves 0xF600 here: its top ten bits 0x3D give 0xD83D and its low ten bits 0x200
      // give 0xDE00.
      buffer[n++] = static_cast<char16_t>(0xD800 + (value >> 10));
      buffer[n++] = static_cast<char16_t>(0xDC00 + (value & 0x3FF));
    }
  }
  buffer[n] = 0;
  if (written) *written = n;
  return 1;
}

int Utf16ToUtf8(char* buffer, size_t size, const char16_t* text, ptrdiff_t length, size_t* written) {
  size_t n = 0;
  int result = 0;
  static const char16_t kEmpty[1] = {0};
  if (!text) {
    text = kEmpty;
    length = -1;
  }
  size_t i = 0;
  for (;;) {
    // The count is tested before the read, so a counted text needs no terminator; a zero unit
    // still ends it early.
    if (length >= 0 && i >= static_cast<size_t>(length)) {
      result = -1;
      break;
    }
    uint32_t cp = text[i];
    if (cp == 0) {
      result = (buffer && n < size) ? 0 : 1;
      break;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A terminated text can look one unit ahead without a test, because that unit is at worst
      // its terminator.
      if (length >= 0 && i + 1 >= static_cast<size_t>(length)) {
        result = -1;
        break;
      }
      uint32_t next = text[i + 1];
      if (next >= 0xDC00 && next <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
    }
    ++i;
    size_t need = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp <= 0xFFFF ? 3 : 4;
    // On a stop n stays after the last whole character, so the output is never cut inside a
    // sequence.
    if (!buffer || n + need + 1 > size) {
      result = static_cast<int>(need);
      break;
    }
    switch (need) {
      case 1:
        buffer[n++] = static_cast<char>(cp);
        break;
      case 2:
        buffer[n++] = static_cast<char>(0xC0 | (cp >> 6));
        buffer[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        break;
      case 3:
        buffer[n++] = static_cast<char>(0xE0 | (cp >> 12));
        buffer[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buffer[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        break;
      default:
        buffer[n++] = static_cast<char>(0xF0 | (cp >> 18));
        buffer[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buffer[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buffer[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        break;
    }
  }
  if (buffer && n < size) buffer[n] = '\0';
  if (written) *written = n;
  return result;
}

int WideToUtf8(char* buffer, size_t size, const char16_t* text) { return Utf16ToUtf8(buffer, size, text, -1, nullptr); }

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

int AnsiToUtf8(char* buffer, size_t size, const char* text) {
  WideBuffer wide;
  size_t len = text ? std::strlen(text) : 0;
  if (!wide.Reserve(static_cast<uint32_t>(len + 1))) {
    if (buffer && size) buffer[0] = '\0';
    return 1;
  }
  for (size_t i = 0; i < len; ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char16_t u = b;
    // 0x80 becomes U+20AC, while 0x81 is a hole and becomes U+FFFD. Bytes outside this range
    // already equal their code point.
    if (b >= 0x80 && b <= 0x9F) u = kCp1252High[b - 0x80] ? kCp1252High[b - 0x80] : kReplacement;
    wide.data()[i] = u;
  }
  wide.data()[len] = 0;
  return Utf16ToUtf8(buffer, size, wide.data(), -1, nullptr);
}

WideBuffer::~WideBuffer() {
  if (data_ != inline_) std::free(data_);
}

bool WideBuffer::Reserve(uint32_t count) {
  if (count <= count_ && (data_ != inline_ || count <= kInline)) return true;
  if (count <= kInline) {
    if (data_ != inline_) std::free(data_);
    data_ = inline_;
    count_ = kInline;
    return true;
  }
  // The new block is obtained before the old one is freed, so after a failure data_ and count_
  // still describe a usable buffer; Assign relies on that to store its terminator.
  auto* grown = static_cast<char16_t*>(std::malloc(static_cast<size_t>(count) * sizeof(char16_t)));
  if (!grown) return false;
  if (data_ != inline_) std::free(data_);
  data_ = grown;
  count_ = count;
  return true;
}

// One unit per byte plus the terminator is enough, because no sequence gives more units than it
// has bytes: a four-byte form gives two, the others one.
int WideBuffer::Assign(const char* utf8) {
  size_t len = utf8 ? std::strlen(utf8) : 0;
  if (len + 1 > 0xFFFFFFFFu || !Reserve(static_cast<uint32_t>(len + 1))) {
    data_[0] = 0;
    return 1;
  }
  return Utf8ToUtf16(data_, count_, utf8);
}

}  // namespace Halvorn::String
