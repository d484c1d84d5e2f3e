/*
 * Formats in three passes so that arguments can be named out of order. FormatV scans the whole
 * format into specs, then pulls the arguments off the va_list by ascending position, then emits
 * literal text and converted values. A va_list can only be walked forwards and each read needs the
 * right type, so nothing is fetched until the scan has given the positions their kinds. Malformed
 * formats are caught in the first two passes, before any text is written, which is why they leave
 * an empty buffer.
 */
#include "base/strings/format.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace Halvorn::String {

namespace {

constexpr int kMaxConversions = 64;
constexpr size_t kMaxSpecLength = 62;

enum class Kind : uint8_t { kNone, kInt32, kInt64, kDouble, kPointer };

struct Spec {
  const char* start;  // the '%'
  size_t length;      // through the conversion character
  char conversion;    // as written
  Kind kind;
  int position;                         // 1-based; 0 for "%%"
  char flags_text[kMaxSpecLength + 1];  // flags, width and precision without the position
};

union Argument {
  int32_t i32;
  int64_t i64;
  double d;
  const void* p;
};

// Reads one conversion starting at '%'. False when it is malformed.
bool ScanFormatSpec(const char* p, Spec* spec) {
  spec->start = p;
  const char* q = p + 1;
  size_t flags_len = 0;
  long number = 0;
  bool have_number = false;
  bool wide = false;
  spec->position = -1;
  for (;; ++q) {
    // Bounds the scan: at most 61 characters can reach flags_text, which has room for 62 and a
    // terminator.
    if (static_cast<size_t>(q - p) >= kMaxSpecLength) return false;
    char c = *q;
    if (c == ' ' || c == '#' || c == '+' || c == '-' || c == '.') {
      spec->flags_text[flags_len++] = c;
      number = 0;
      have_number = false;
    } else if (c >= '0' && c <= '9') {
      spec->flags_text[flags_len++] = c;
      number = number * 10 + (c - '0');
      // Stops long before the multiplication could overflow; it also refuses widths and precisions
      // above 1000000.
      if (number > 1000000) return false;
      have_number = true;
    } else if (c == '$') {
      if (!have_number || number <= 0 || spec->position != -1) return false;
      // The digits belonged to the position, not the width: take them back out.
      while (flags_len > 0 && spec->flags_text[flags_len - 1] >= '0' && spec->flags_text[flags_len - 1] <= '9')
        --flags_len;
      // For "%2$5d" the '2' has just been removed from flags_text, so the text ends up as "5" with
      // position 2.
      spec->position = static_cast<int>(number);
      number = 0;
      have_number = false;
    } else if (c == 'l' || c == 'z' || c == 'j' || c == 't') {
      wide = true;
      if (c == 'l' && q[1] == 'l') ++q;
    } else if (c == 'I' && q[1] == '6' && q[2] == '4') {
      wide = true;
      q += 2;
    } else if (c == 'h') {
      // short and char arguments arrive promoted to int
    } else {
      break;
    }
  }
  // A format that ends inside a conversion arrives here with its terminator as c, which the
  // default case refuses.
  char c = *q;
  spec->conversion = c;
  spec->length = static_cast<size_t>(q - p) + 1;
  if (spec->length >= kMaxSpecLength) return false;
  spec->flags_text[flags_len] = '\0';
  switch (c) {
    case 'c':
    case 'C':
    case 'd':
    case 'D':
    case 'i':
    case 'o':
    case 'O':
    case 'u':
    case 'U':
    case 'x':
    case 'X':
      spec->kind = wide ? Kind::kInt64 : Kind::kInt32;
      if (wide && (c == 'c' || c == 'C')) return false;
      return true;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      spec->kind = Kind::kDouble;
      // Of the length prefixes only 'h' is accepted outside integers, so "%lf" and "%ls" are
      // refused.
      return !wide;
    case 'p':
    case 'P':
    case 's':
    case 'S':
      spec->kind = Kind::kPointer;
      return !wide;
    case '%':
      spec->kind = Kind::kNone;
      return spec->position == -1;
    default:
      return false;  // unknown conversion (also "%n" and '*')
  }
}

// Maps the upper-case spellings to standard letters; some C libraries read 'C' and 'S' as
// wide-character conversions.
char PrintfConversion(char c) {
  switch (c) {
    case 'D':
      return 'd';
    case 'O':
      return 'o';
    case 'U':
      return 'u';
    case 'C':
      return 'c';
    case 'S':
      return 's';
    default:
      return c;
  }
}

}  // namespace

size_t FormatV(char* buffer, size_t size, const char* format, va_list args) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  if (!format) return 0;

  Spec specs[kMaxConversions];
  Kind kinds[kMaxConversions + 1] = {};
  int count = 0;
  int last = 0;
  int max_position = 0;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    if (count == kMaxConversions) return 0;
    Spec& s = specs[count];
    if (!ScanFormatSpec(p, &s)) return 0;
    // Stops on the conversion character and lets the loop step past it; otherwise the second '%'
    // of "%%" would start a new conversion.
    p += s.length - 1;
    if (s.kind == Kind::kNone) {
      s.position = 0;
    } else {
      // Without a position, a conversion takes the one after the last used: "%1$d %d" reads 1 and
      // 2, while "%2$s %d" reads 2 and 3 and is refused because 1 stays unused.
      if (s.position == -1) s.position = last + 1;
      // Keeps the index inside kinds and values; "%64$d %d" would otherwise reach 65.
      if (s.position > kMaxConversions) return 0;
      last = s.position;
      if (kinds[s.position] != Kind::kNone && kinds[s.position] != s.kind) return 0;
      kinds[s.position] = s.kind;
      if (s.position > max_position) max_position = s.position;
    }
    ++count;
  }
  Argument values[kMaxConversions + 1];
  for (int pos = 1; pos <= max_position; ++pos) {
    switch (kinds[pos]) {
      case Kind::kNone:
        return 0;  // a position that nothing uses: its size is unknown
      case Kind::kInt32:
        values[pos].i32 = va_arg(args, int32_t);
        break;
      case Kind::kInt64:
        values[pos].i64 = va_arg(args, int64_t);
        break;
      case Kind::kDouble:
        values[pos].d = va_arg(args, double);
        break;
      case Kind::kPointer:
        values[pos].p = va_arg(args, const void*);
        break;
    }
  }

  size_t out = 0;
  // Characters that still fit, with one byte held back for the terminator. out never passes size -
  // 1, so the subtraction cannot wrap.
  auto room = [&] { return size - 1 - out; };
  int next_spec = 0;
  // Skips by the scanned lengths, so it meets the same conversions in the same order as the first
  // pass and next_spec stays in step.
  for (const char* p = format; *p && room() > 0;) {
    if (*p != '%') {
      buffer[out++] = *p++;
      continue;
    }
    const Spec& s = specs[next_spec++];
    p += s.length;
    // Holds the rebuilt conversion: '%', at most 60 characters of flags, "ll", the letter and the
    // terminator.
    char scratch[kMaxSpecLength + 8];
    int produced = 0;
    char* dest = buffer + out;
    size_t avail = room() + 1;
    // For "%%" this refers to slot 0, which is never filled; that case does not read it.
    const Argument& a = values[s.position];
    switch (s.kind) {
      case Kind::kNone:
        produced = std::snprintf(dest, avail, "%%");
        break;
      case Kind::kInt32:
        std::snprintf(scratch, sizeof(scratch), "%%%s%c", s.flags_text, PrintfConversion(s.conversion));
        produced = std::snprintf(dest, avail, scratch, a.i32);
        break;
      case Kind::kInt64:
        std::snprintf(scratch, sizeof(scratch), "%%%sll%c", s.flags_text, PrintfConversion(s.conversion));
        produced = std::snprintf(dest, avail, scratch, static_cast<long long>(a.i64));
        break;
      case Kind::kDouble:
        std::snprintf(scratch, sizeof(scratch), "%%%s%c", s.flags_text, s.conversion);
        produced = std::snprintf(dest, avail, scratch, a.d);
        break;
      case Kind::kPointer:
        if (s.conversion == 'p' || s.conversion == 'P') {
          produced = std::snprintf(dest, avail, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(a.p));
        } else {
          std::snprintf(scratch, sizeof(scratch), "%%%ss", s.flags_text);
          produced = std::snprintf(dest, avail, scratch, a.p ? static_cast<const char*>(a.p) : "(null)");
        }
        break;
    }
    if (produced < 0) produced = 0;
    // snprintf returns the length it wanted, not what it stored. With 6 bytes available and 8
    // characters wanted, only 5 were written, so out advances by 5.
    out += static_cast<size_t>(produced) < avail - 1 ? static_cast<size_t>(produced) : avail - 1;
  }
  buffer[out] = '\0';
  return out;
}

size_t Format(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t n = FormatV(buffer, size, format, args);
  va_end(args);
  return n;
}

}  // namespace Halvorn::String
