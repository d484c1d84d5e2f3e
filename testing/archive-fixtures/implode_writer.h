// Test-only writer of imploded streams (compressed block type 0x08) with the code tables of
// archive/FORMAT.md ("Explode codes"), written from that description alone: it shares no code
// with the library's decoder.
#pragma once

#include <cstdint>
#include <vector>

namespace archivefixtures {

using Bytes = std::vector<uint8_t>;

// Writes the stream bit by bit; the field writers let tests build broken streams too.
class ImplodeBitWriter {
 public:
  // Header: literal mode (0 raw, 1 coded) and dictionary size code (4, 5 or 6), as 8 bits each.
  ImplodeBitWriter(int literalMode, int dictionaryBits);
  void Bits(uint32_t value, int count);  // least significant bit first
  void Literal(uint8_t byte);
  // A match of 2 to 518 bytes at a distance of 1 to 64 << (2 or the dictionary code); nothing
  // checks that the distance lies within the output so far.
  void Match(uint32_t length, uint32_t distance);
  void End();      // the length 519
  Bytes Finish();  // pads the last byte with zero bits

 private:
  void Code(int table, int symbol);

  int m_literalMode;
  int m_dictionaryBits;
  Bytes m_out;
  uint32_t m_buffer = 0;
  int m_count = 0;
};

// Greedy implode of the data (hash-chain search over the window, matches of 2 to 518 bytes),
// ended with the end code.
Bytes Implode(const Bytes& data, int literalMode, int dictionaryBits);

// The literal code's length for each byte value, per FORMAT.md.
int LiteralCodeLength(uint8_t byte);

}  // namespace archivefixtures
