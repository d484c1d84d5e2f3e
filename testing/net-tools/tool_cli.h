// What the network library's command-line tools (tzl-fetch, tzl-download) share: numbers and
// byte ranges from their arguments, the digest text they print, and their diagnostics sink.
// Header-only; the tools link the network library themselves.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "net/base/diag_log.h"
#include "net/base/md5.h"
#include "net/base/util.h"

namespace nettools {

// A whole decimal number of at most 19 digits.
inline bool ParseNumber(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  return tzl::ParseDecimal(out, text.data(), text.size()) == text.size();
}

// "A-B" (bytes A to B inclusive) or "A-" (from A to the end: size stays all ones).
inline bool ParseRange(const std::string& text, uint64_t* offset, uint64_t* size) {
  const size_t dash = text.find('-');
  uint64_t first = 0, last = 0;
  if (dash == std::string::npos || !ParseNumber(text.substr(0, dash), &first)) return false;
  *offset = first;
  *size = ~0ull;
  if (dash + 1 < text.size()) {
    if (!ParseNumber(text.substr(dash + 1), &last) || last < first || last == ~0ull) return false;
    *size = last - first + 1;
  }
  return true;
}

// Finishes the digest: 32 lower-case hex digits.
inline std::string Md5Text(tzl::MD5Context* md5) {
  uint8_t digest[16];
  tzl::MD5Final(md5, digest);
  char hex[33];
  tzl::HexEncode(digest, sizeof digest, hex);
  hex[32] = '\0';
  return hex;
}

// A diagnostics sink that prints every line on standard error.
inline void PrintDiagLine(void*, tzl::DiagLevel, const char* channel, const char* text) {
  std::fprintf(stderr, "[%s] %s\n", channel, text);
}

}  // namespace nettools
