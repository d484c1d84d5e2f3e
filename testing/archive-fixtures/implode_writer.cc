/*
 * Turns bytes into an imploded stream: Implode walks the input once, picks a match or a literal at
 * each position and hands it to ImplodeBitWriter, which looks up the prefix code and packs the
 * bits into bytes. The three code tables are built on first use from fixed code lengths and are
 * then shared by all writers. Call order matters: the constructor emits the two header bytes,
 * Literal and Match append fields, End adds the stop code, and Finish comes last because it rounds
 * up to a whole byte.
 */
#include "testing/archive-fixtures/implode_writer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_map>

namespace archivefixtures {
namespace {

// FORMAT.md: SplitMix64 started from the label's 8 letters as a little-endian number; a word is
// the upper half of an output.
struct Sequence {
  uint64_t state = 0;
  explicit Sequence(const char* label) {
    // Reads exactly 8 letters, so a label must have at least that many. The cast to uint8_t keeps
    // a char above 127 from sign-extending over the higher bytes.
    for (int i = 0; i < 8; ++i) state |= static_cast<uint64_t>(static_cast<uint8_t>(label[i])) << (8 * i);
  }
  uint32_t Word() {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<uint32_t>(z >> 32);
  }
};

struct CodeWord {
  uint32_t bits = 0;
  int length = 0;
};

// Canonical codes from code lengths: by length, then by symbol; the first code of each length
// is (first of the previous length + its count) << 1, starting from 0.
std::vector<CodeWord> Canonical(const std::vector<int>& lengths) {
  std::vector<CodeWord> codes(lengths.size());
  // With the match-length table, the one 2-bit code is 00; next becomes 1 and shifts to 2, so the
  // 3-bit codes are 010, 011 and 100, and the 4-bit codes start at 1010. A symbol of length 0 gets
  // no code.
  uint32_t next = 0;
  for (int len = 1; len <= 16; ++len) {
    for (size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] != len) continue;
      codes[s] = {next++, len};
    }
    next <<= 1;
  }
  return codes;
}

std::vector<int> LiteralLengths() {
  std::array<int, 256> order;
  for (int i = 0; i < 256; ++i) order[i] = i;
  Sequence seq("ZNDXPLOD");
  // A Fisher-Yates shuffle driven by the fixed sequence, so the order is the same on every run.
  // Changing the loop direction or the number of Word calls changes every later swap, and with it
  // the table.
  for (int i = 255; i > 0; --i) std::swap(order[i], order[seq.Word() % static_cast<uint32_t>(i + 1)]);
  // The counts add up to 256, one length for each byte value, and fill the code space exactly, so
  // no bit pattern is left without a symbol. A changed count must keep both sums.
  const int perLength[] = {1, 11, 20, 21, 16, 7, 5, 10, 91, 74};  // lengths 4..13
  std::vector<int> lengths(256);
  int rank = 0;
  for (int k = 0; k < 10; ++k)
    for (int j = 0; j < perLength[k]; ++j) lengths[order[rank++]] = 4 + k;
  return lengths;
}

std::vector<int> LengthsInOrder(const std::vector<std::pair<int, int>>& lengthAndCount) {
  std::vector<int> out;
  for (auto [len, count] : lengthAndCount) out.insert(out.end(), count, len);
  return out;
}

const std::vector<CodeWord>& Table(int which) {
  static const std::vector<CodeWord> literal = Canonical(LiteralLengths());
  static const std::vector<CodeWord> length =
      Canonical(LengthsInOrder({{2, 1}, {3, 3}, {4, 3}, {5, 4}, {6, 3}, {7, 2}}));
  static const std::vector<CodeWord> distance =
      Canonical(LengthsInOrder({{2, 1}, {4, 2}, {5, 4}, {6, 15}, {7, 26}, {8, 16}}));
  return which == 0 ? literal : which == 1 ? length : distance;
}

// Symbol s covers the lengths from its base up to base + 2^extra - 1. Symbols 0 and 1 are out of
// numeric order (lengths 3 and 2). Symbol 15 covers 264 to 519, and its last value is the end
// mark.
const uint32_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
const int kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

}  // namespace

int LiteralCodeLength(uint8_t byte) { return Table(0)[byte].length; }

ImplodeBitWriter::ImplodeBitWriter(int literalMode, int dictionaryBits)
    : m_literalMode(literalMode), m_dictionaryBits(dictionaryBits) {
  Bits(static_cast<uint32_t>(literalMode), 8);
  Bits(static_cast<uint32_t>(dictionaryBits), 8);
}

void ImplodeBitWriter::Bits(uint32_t value, int count) {
  for (int i = 0; i < count; ++i) {
    m_buffer |= ((value >> i) & 1u) << m_count;
    if (++m_count == 8) {
      m_out.push_back(static_cast<uint8_t>(m_buffer));
      m_buffer = 0;
      m_count = 0;
    }
  }
}

// A code goes most significant bit first, every bit inverted.
void ImplodeBitWriter::Code(int table, int symbol) {
  const CodeWord c = Table(table)[static_cast<size_t>(symbol)];
  for (int i = c.length - 1; i >= 0; --i) Bits(((c.bits >> i) & 1u) ^ 1u, 1);
}

void ImplodeBitWriter::Literal(uint8_t byte) {
  Bits(0, 1);
  if (m_literalMode)
    Code(0, byte);
  else
    Bits(byte, 8);
}

// Length 20 takes symbol 10 (base 16, 3 extra bits) with extra value 4. Distance 100 with
// dictionary code 4 stores 99 as distance symbol 6 and low bits 3. The symbol must stay below 64,
// which caps the distance at 64 << low.
void ImplodeBitWriter::Match(uint32_t length, uint32_t distance) {
  Bits(1, 1);
  int s = 15;
  while (s > 0 && !(kLengthBase[s] <= length && length < kLengthBase[s] + (1u << kLengthExtra[s]))) --s;
  Code(1, s);
  Bits(length - kLengthBase[s], kLengthExtra[s]);
  // The end mark carries no distance; going on would compute distance - 1 from the 0 that End
  // passes.
  if (length == 519) return;
  const int low = length == 2 ? 2 : m_dictionaryBits;
  Code(2, static_cast<int>((distance - 1) >> low));
  Bits((distance - 1) & ((1u << low) - 1), low);
}

void ImplodeBitWriter::End() { Match(519, 0); }

Bytes ImplodeBitWriter::Finish() {
  Bytes out = m_out;
  if (m_count > 0) out.push_back(static_cast<uint8_t>(m_buffer));
  return out;
}

Bytes Implode(const Bytes& data, int literalMode, int dictionaryBits) {
  ImplodeBitWriter w(literalMode, dictionaryBits);
  const size_t window = size_t{64} << dictionaryBits;
  std::unordered_map<uint32_t, std::vector<size_t>> chains;  // 3-byte prefix -> positions
  auto key = [&](size_t i) { return uint32_t{data[i]} | uint32_t{data[i + 1]} << 8 | uint32_t{data[i + 2]} << 16; };
  size_t i = 0;
  while (i < data.size()) {
    size_t bestLength = 0, bestDistance = 0;
    if (i + 3 <= data.size()) {
      auto it = chains.find(key(i));
      if (it != chains.end()) {
        const auto& positions = it->second;
        int tries = 0;
        // Positions were appended in rising order, so the reverse walk meets the nearest first and
        // can stop at the first one outside the window. The limit of 64 tries bounds the work on
        // repetitive input. The source may run past i into the match itself: in AAAAA, the literal
        // A is followed by a match of length 4 at distance 1.
        for (auto p = positions.rbegin(); p != positions.rend() && tries < 64; ++p, ++tries) {
          const size_t distance = i - *p;
          if (distance > window) break;
          size_t n = 0;
          while (i + n < data.size() && n < 518 && data[*p + n] == data[i + n]) ++n;
          // Strictly greater, so that among equal lengths the nearest position wins.
          if (n > bestLength) bestLength = n, bestDistance = distance;
        }
      }
    }
    if (bestLength < 3 && i + 2 <= data.size()) {
      // Two-byte matches reach 256 bytes back.
      for (size_t d = 1; d <= 256 && d <= i; ++d) {
        if (data[i - d] == data[i] && data[i - d + 1] == data[i + 1]) {
          bestLength = 2, bestDistance = d;
          break;
        }
      }
    }
    const size_t step = bestLength >= 2 ? bestLength : 1;
    if (bestLength >= 2)
      w.Match(static_cast<uint32_t>(bestLength), static_cast<uint32_t>(bestDistance));
    else
      w.Literal(data[i]);
    // Positions inside a match are indexed too, so later matches can start there. This happens
    // only after the search, so a position never finds itself at distance 0.
    for (size_t k = 0; k < step; ++k, ++i)
      if (i + 3 <= data.size()) chains[key(i)].push_back(i);
  }
  w.End();
  return w.Finish();
}

}  // namespace archivefixtures
