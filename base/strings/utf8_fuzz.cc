// Fuzzes the UTF-8 -> UTF-16 -> UTF-8 conversions with arbitrary bytes, buffer sizes included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/strings/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the output capacity; the rest is the text, in an exactly sized block
  // so that any read past its terminator is caught.
  size_t capacity = data[0];
  char* text = static_cast<char*>(std::malloc(size));
  std::memcpy(text, data + 1, size - 1);
  text[size - 1] = '\0';

  std::vector<char16_t> wide(capacity ? capacity : 1);
  size_t units = 0;
  int r = Halvorn::String::Utf8ToUtf16(capacity ? wide.data() : nullptr, capacity, text, &units);
  if (capacity && (units >= capacity || wide[units] != 0)) std::abort();
  if (r != 0 && r != 1) std::abort();

  std::vector<char16_t> full(size + 1);
  if (Halvorn::String::Utf8ToUtf16(full.data(), full.size(), text, &units) != 0) std::abort();
  // Back to UTF-8: the result must hold only well-formed sequences (no surrogates were made).
  std::vector<char> back(units * 3 + 1);
  size_t bytes = 0;
  if (Halvorn::String::Utf16ToUtf8(back.data(), back.size(), full.data(), -1, &bytes) != 0) std::abort();
  std::vector<char16_t> again(bytes + 1);
  size_t units_again = 0;
  if (Halvorn::String::Utf8ToUtf16(again.data(), again.size(), back.data(), &units_again) != 0) std::abort();
  if (units_again != units || std::memcmp(again.data(), full.data(), units * sizeof(char16_t)) != 0) std::abort();

  // Counted UTF-16 input of any length, including a cut surrogate pair.
  size_t half = units / 2;
  std::vector<char> small(capacity + 1);
  Halvorn::String::Utf16ToUtf8(small.data(), small.size(), full.data(), static_cast<ptrdiff_t>(half), nullptr);
  std::free(text);
  return 0;
}
