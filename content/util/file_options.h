// File options: named bits of a 64-bit set. Each option name takes the next free bit the first
// time it is used (bit 0 is never used, so at most 63 names exist in a process).
#pragma once

#include <cstdint>

namespace quarn {

class FileOptions {
 public:
  constexpr FileOptions() = default;
  // The set holding the named option's bit (registered on first use); empty while the
  // registry does not exist (before start-up has built it, or after exit has destroyed it).
  explicit FileOptions(const char* name);

  uint64_t bits() const { return static_cast<uint64_t>(m_words[1]) << 32 | m_words[0]; }
  bool empty() const { return bits() == 0; }
  bool Contains(const FileOptions& o) const { return (bits() & o.bits()) == o.bits(); }
  friend FileOptions operator|(FileOptions a, FileOptions b) { return FromBits(a.bits() | b.bits()); }
  friend FileOptions operator&(FileOptions a, FileOptions b) { return FromBits(a.bits() & b.bits()); }
  friend bool operator==(FileOptions a, FileOptions b) { return a.bits() == b.bits(); }

  static FileOptions FromBits(uint64_t bits) {
    FileOptions o;
    o.m_words[0] = static_cast<uint32_t>(bits);
    o.m_words[1] = static_cast<uint32_t>(bits >> 32);
    return o;
  }

 private:
  uint32_t m_words[2] = {0, 0};
};

// The options registered at start: "random-access", "short-read" and "resident-only".
extern const FileOptions kFileOptionRandomAccess;
extern const FileOptions kFileOptionShortRead;
extern const FileOptions kFileOptionResidentOnly;

}  // namespace quarn
