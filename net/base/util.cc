/*
 * Converts numbers and bytes to and from text, compares text without regard to ASCII case, and
 * wraps the clock and the heap. The formatters collect digits backwards in a local array and touch
 * the caller's buffer only once the length is known to fit. The parsers stop at the first
 * character that is not a digit. The replaceable clock function is the only changeable state here,
 * held in an atomic pointer.
 */
#include "net/base/util.h"

#include "platform/clock.h"

#include <cstdlib>
#include <new>

namespace tzl {

namespace {

std::atomic<MonotonicClockFn> g_clock{nullptr};

// Independent of the locale; taking an unsigned char keeps bytes above 127 positive.
inline int Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

uint64_t MonotonicNow() {
  // Loaded once, so the null test and the call see the same pointer even if another thread
  // replaces it in between.
  MonotonicClockFn fn = g_clock.load(std::memory_order_relaxed);
  return fn ? fn() : platform::MonotonicNanoseconds();
}

void SetMonotonicClockForTesting(MonotonicClockFn fn) { g_clock.store(fn, std::memory_order_relaxed); }

int HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char HexDigit(unsigned value) { return kHexDigits[value & 15]; }

size_t FormatDecimal(char* buffer, const char* end, uint64_t value) {
  // The largest 64-bit value has 20 digits.
  char tmp[20];
  size_t n = 0;
  // The test comes last so that 0 still yields one digit.
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  // A reversed range is caught first, because the cast would turn its negative length into a huge
  // one.
  if (end < buffer || static_cast<size_t>(end - buffer) < n) return 0;
  for (size_t i = 0; i < n; ++i) buffer[i] = tmp[n - 1 - i];
  return n;
}

size_t FormatDecimalUnbounded(char* buffer, uint64_t value) { return FormatDecimal(buffer, buffer + 20, value); }

// out is set even when no digit is found; it is 0 then, and only the returned 0 tells that from a
// parsed zero.
size_t ParseDecimal(uint64_t* out, const char* text, size_t length) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < length && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    ++i;
  }
  *out = v;
  return i;
}

size_t ParseDecimalZ(uint64_t* out, const char* text) {
  uint64_t v = 0;
  size_t i = 0;
  // The terminating NUL is no digit and so ends the loop as well.
  while (text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    ++i;
  }
  *out = v;
  return i;
}

size_t FormatHex(char* buffer, const char* end, uint64_t value) {
  char tmp[16];
  size_t n = 0;
  do {
    tmp[n++] = kHexDigits[value & 15];
    value >>= 4;
  } while (value != 0);
  if (end < buffer || static_cast<size_t>(end - buffer) < n) return 0;
  for (size_t i = 0; i < n; ++i) buffer[i] = tmp[n - 1 - i];
  return n;
}

size_t FormatHexUnbounded(char* buffer, uint64_t value) { return FormatHex(buffer, buffer + 16, value); }

size_t HexEncode(const void* data, size_t count, char* buffer) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < count; ++i) {
    buffer[2 * i] = kHexDigits[p[i] >> 4];
    buffer[2 * i + 1] = kHexDigits[p[i] & 15];
  }
  return 2 * count;
}

// An empty range counts as hexadecimal.
bool IsHexString(const char* text, const char* end) {
  for (; text < end; ++text) {
    if (HexDigitValue(static_cast<unsigned char>(*text)) < 0) return false;
  }
  return true;
}

size_t HexDecode(const char* text, void* buffer, const char* end) {
  if (end < text || (end - text) % 2 != 0) return 0;
  auto* out = static_cast<unsigned char*>(buffer);
  size_t n = 0;
  for (; text < end; text += 2) {
    int hi = HexDigitValue(static_cast<unsigned char>(text[0]));
    int lo = HexDigitValue(static_cast<unsigned char>(text[1]));
    // Pairs before the bad one have been written already, so the buffer's content means nothing
    // after a 0. Empty input returns 0 too.
    if (hi < 0 || lo < 0) return 0;
    out[n++] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return n;
}

int StrCaseCmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int ca = Lower(static_cast<unsigned char>(*a));
    int cb = Lower(static_cast<unsigned char>(*b));
    // A 0 on both sides ends equal strings. When one string is shorter, its 0 differs from the
    // other's character, so neither is read past its end.
    if (ca != cb || ca == 0) return ca - cb;
  }
}

int StrNCaseCmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int ca = Lower(static_cast<unsigned char>(a[i]));
    int cb = Lower(static_cast<unsigned char>(b[i]));
    if (ca != cb || ca == 0) return ca - cb;
  }
  return 0;
}

void* Allocate(size_t size) {
  // Rounds up: 13 + 7 is 20, and clearing the low three bits gives 16.
  size_t padded = (size + 7) & ~static_cast<size_t>(7);
  void* p = std::malloc(padded ? padded : 8);
  if (!p) throw std::bad_alloc();
  return p;
}

// Null is allowed, as std::free ignores it; an empty Buffer relies on that.
void Free(void* block) { std::free(block); }

void MoveBuffer(Buffer& target, Buffer& source) { target = std::move(source); }

}  // namespace tzl
