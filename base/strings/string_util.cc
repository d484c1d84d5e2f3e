/*
 * Copies, compares and searches C strings, with null handled as an ordinary input. Append is Copy
 * at an offset, EqualNoCase rests on CompareNoCase, and case folding goes through Lower, which
 * changes only A to Z and so does not depend on the locale. Duplicate alone allocates; the rest
 * work in the caller's memory.
 */
#include "base/strings/string_util.h"

#include <cstring>

#include "base/memory/memory.h"

namespace Halvorn::String {

namespace {
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

size_t Copy(char* destination, const char* source, size_t size) {
  if (!destination || size == 0) return 0;
  size_t n = 0;
  if (source) {
    while (n + 1 < size && source[n] != '\0') {
      destination[n] = source[n];
      ++n;
    }
  }
  destination[n] = '\0';
  return n;
}

size_t Append(char* destination, const char* source, size_t size) {
  if (!destination || size == 0) return 0;
  size_t length = 0;
  while (length < size && destination[length] != '\0') ++length;
  // No terminator within the bound, so there is no end to append at.
  if (length == size) return size;
  // With "ab" in 8 bytes, 6 remain; Copy stores 5 characters and a terminator, and the result is
  // 7.
  return length + Copy(destination + length, source, size - length);
}

char* Duplicate(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  void* block = nullptr;
  if (!Halvorn::Memory::AllocateTagged(&block, n, "String::Duplicate") || !block) return nullptr;
  std::memcpy(block, text, n);
  return static_cast<char*>(block);
}

size_t Length(const char* text) { return text ? std::strlen(text) : 0; }

bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

bool EqualN(const char* a, const char* b, size_t n) { return a && b && std::strncmp(a, b, n) == 0; }

// The null checks come first because CompareNoCase calls two nulls equal.
bool EqualNoCase(const char* a, const char* b) { return a && b && CompareNoCase(a, b) == 0; }

bool EqualNoCaseN(const char* a, const char* b, size_t n) {
  if (!a || !b) return false;
  for (size_t i = 0; i < n; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
    // The characters matched, so both texts end here; going on would read past them.
    if (a[i] == '\0') return true;
  }
  return true;
}

int CompareNoCase(const char* a, const char* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  for (;; ++a, ++b) {
    // Compared as unsigned, so that bytes above 0x7F sort after ASCII whether or not char is
    // signed.
    unsigned char ca = static_cast<unsigned char>(Lower(*a));
    unsigned char cb = static_cast<unsigned char>(Lower(*b));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == '\0') return 0;
  }
}

void ToLower(char* text) {
  if (!text) return;
  for (; *text; ++text) *text = Lower(*text);
}

const char* Find(const char* haystack, const char* needle) {
  if (!haystack || !needle) return nullptr;
  return std::strstr(haystack, needle);
}

const char* FindN(const char* haystack, const char* needle, size_t n) {
  if (!haystack || !needle) return nullptr;
  size_t nl = std::strlen(needle);
  if (nl == 0) return haystack;
  if (n < nl) return nullptr;
  // n = 7 with a 3-character needle allows starts 0 to 4.
  size_t starts = n - nl + 1;
  for (size_t i = 0; i < starts && haystack[i] != '\0'; ++i) {
    if (std::strncmp(haystack + i, needle, nl) == 0) return haystack + i;
  }
  return nullptr;
}

const char* FindChar(const char* text, char c) {
  // Searching for '\0' finds the terminator, not null.
  if (!text) return nullptr;
  return std::strchr(text, c);
}

const char* FindAnyOf(const char* text, const char* set, size_t n) {
  if (!text || !set) return nullptr;
  // The terminator must be tested first: strchr would match it against the end of the set.
  for (size_t i = 0; i < n && text[i] != '\0'; ++i) {
    if (std::strchr(set, text[i])) return text + i;
  }
  return nullptr;
}

void MoveBytes(void* destination, const void* source, size_t count) {
  if (!destination || !source || count == 0) return;
  std::memmove(destination, source, count);
}

}  // namespace Halvorn::String
