// Test helpers for wire goldens: bytes written as blank-separated upper-case hex pairs
// ("08 01 15 04"), and back.
#pragma once

#include <string>

#include "base/strings/hex.h"

namespace Halvorn::String::test {

inline std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += UpperHexDigit(c >> 4);
    out += UpperHexDigit(c);
  }
  return out;
}

// Reads pairs that stand three characters apart (a pair, then one separator).
inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3)
    out += static_cast<char>(HexDigitValue(static_cast<unsigned char>(hex[i])) << 4 |
                             HexDigitValue(static_cast<unsigned char>(hex[i + 1])));
  return out;
}

}  // namespace Halvorn::String::test
