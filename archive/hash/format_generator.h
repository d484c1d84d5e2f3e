// The generator that makes the archive format's own constants (see archive/FORMAT.md).
//
// Every constant the format needs beyond its layouts (the 5 x 256-word table, the cipher and name
// hash steps, the two table keys, the explode literal code assignment) is drawn from this
// generator: a SplitMix64 sequence started from an 8-letter label. The values are frozen by
// golden tests; changing anything here makes every stored archive unreadable.
#pragma once

#include <cstdint>

namespace Zendra {

class FormatGenerator {
 public:
  // The label's 8 ASCII letters read as a little-endian 64-bit number start the sequence.
  explicit constexpr FormatGenerator(const char (&label)[9]) : m_state(0) {
    for (int i = 7; i >= 0; --i) m_state = (m_state << 8) | static_cast<uint8_t>(label[i]);
  }

  constexpr uint64_t Next() {
    m_state += 0x9E3779B97F4A7C15ull;
    uint64_t z = m_state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // A 32-bit word of the sequence: the upper half of the next number.
  constexpr uint32_t NextWord() { return static_cast<uint32_t>(Next() >> 32); }

 private:
  uint64_t m_state;
};

}  // namespace Zendra
