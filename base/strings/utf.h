// UTF-8 <-> UTF-16 conversion, and the UTF-16 holder for calls that take wide text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Halvorn::String {

// UTF-8 text (terminated) into at most `capacity` UTF-16 units including the terminator.
// Returns 0 when the whole text and its terminator were stored, 1 when the buffer was full (the
// output is then terminated where it stopped; a surrogate pair needs two free units).
// Lead bytes 0x01-0xBF stand alone (a stray continuation byte 0x80-0xBF is U+0080-U+00BF);
// sequences that decode to an overlong form, a surrogate or a value above U+10FFFF give
// U+FFFD; a text that ends inside a sequence gives U+FFFD and stops at its terminator.
// `written` (optional) gets the units stored, without the terminator.
int Utf8ToUtf16(char16_t* buffer, size_t capacity, const char* text, size_t* written = nullptr);

// UTF-16 text into UTF-8. `length` is the count of units, or -1 for terminated text.
// Surrogate pairs are combined; an unpaired surrogate is encoded like any other value.
// Results: 0 the terminator was stored; 1 no room for the terminator; n > 1 a character that
// needed n bytes did not fit; -1 a counted text ended without a terminator, or with a lead
// surrogate as its last unit. The output is always terminated when size >= 1 (a character is
// stored only when the terminator still fits after it). `written` gets the bytes stored.
int Utf16ToUtf8(char* buffer, size_t size, const char16_t* text, ptrdiff_t length = -1, size_t* written = nullptr);

// Whole-text form of Utf16ToUtf8.
int WideToUtf8(char* buffer, size_t size, const char16_t* text);

// Windows-1252 ("ANSI") text into UTF-8; result as Utf16ToUtf8.
int AnsiToUtf8(char* buffer, size_t size, const char* text);

// The length in units of a terminated UTF-16 text (0 for null).
size_t WideLength(const char16_t* text);

// Temporary UTF-16 text: up to 300 units inline, beyond that on the heap.
class WideBuffer {
 public:
  static constexpr uint32_t kInline = 300;

  WideBuffer() { inline_[0] = 0; }
  explicit WideBuffer(const char* utf8) : WideBuffer() { Assign(utf8); }
  ~WideBuffer();
  WideBuffer(const WideBuffer&) = delete;
  WideBuffer& operator=(const WideBuffer&) = delete;

  // Reserves Length(utf8) + 1 units and converts; returns the Utf8ToUtf16 result.
  int Assign(const char* utf8);
  // Makes room for `count` units (contents not kept); false when out of memory.
  bool Reserve(uint32_t count);

  const char16_t* data() const { return data_; }
  char16_t* data() { return data_; }
  uint32_t count() const { return count_; }  // units reserved
  bool on_heap() const { return data_ != inline_; }

 private:
  uint32_t count_ = kInline;
  char16_t* data_ = inline_;
  char16_t inline_[kInline];
};

}  // namespace Halvorn::String
