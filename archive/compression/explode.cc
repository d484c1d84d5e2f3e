/*
 * Turns an imploded bit stream back into bytes through a 4096-byte circular window. The code
 * tables are built at compile time; Decode pulls bits through the input callback, resolves
 * literals and matches, and gives the bytes to Put, which hands over the window when it fills,
 * while Run flushes the remainder. ExplodeDecompress wraps this for memory-to-memory use, with
 * callbacks that supply the source in one piece and stop at the capacity. Bit and window state is
 * never reset, so one Decoder serves one stream.
 */
#include "archive/compression/explode.h"

#include <array>
#include <cstring>

#include "archive/buffer/inline_buffer.h"
#include "archive/common/byte_ranges.h"
#include "archive/hash/format_generator.h"

namespace System_ZComp {
namespace {

constexpr int kMaxCodeBits = 13;
constexpr uint32_t kWindowSize = 4096;
constexpr int kEndLength = 519;

// A canonical code: how many symbols have each length, and the symbols ordered by length and,
// within a length, by value.
struct Code {
  uint16_t count[kMaxCodeBits + 1];
  uint16_t symbol[256];
};

// Symbols 0..n-1 take the given number of codes of each length, in increasing order.
template <size_t N>
constexpr void LengthsInOrder(uint8_t* lengths, const std::array<uint8_t, N>& perLength, int shortest) {
  // The counts must add up to the size of the lengths array. With {1, 3, ...} and shortest 2 the
  // result starts 2, 3, 3, 3; a count of 0 skips that length.
  int s = 0;
  for (size_t i = 0; i < N; ++i)
    for (int k = 0; k < perLength[i]; ++k) lengths[s++] = static_cast<uint8_t>(shortest + i);
}

// A counting sort: offset[len] is where the symbols of that length start, and scanning s upwards
// keeps them ordered by value. Lengths must be 1 to 13, because offset[0] is not a separate
// region. The loop also writes offset[14], hence the two extra entries.
constexpr Code MakeCode(const uint8_t* lengths, int n) {
  Code code{};
  for (int s = 0; s < n; ++s) ++code.count[lengths[s]];
  uint16_t offset[kMaxCodeBits + 2] = {};
  for (int len = 1; len <= kMaxCodeBits; ++len) offset[len + 1] = offset[len] + code.count[len];
  for (int s = 0; s < n; ++s) code.symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
  return code;
}

// Literal code: 1, 11, 20, 21, 16, 7, 5, 10, 91 and 74 byte values take lengths 4 to 13. Which
// values take which length follows the order of a permutation of the 256 byte values drawn from
// the format generator's "ZNDXPLOD" sequence (FORMAT.md).
constexpr std::array<uint8_t, 10> kLiteralsPerLength = {1, 11, 20, 21, 16, 7, 5, 10, 91, 74};

constexpr std::array<uint8_t, 256> MakeLiteralLengths() {
  std::array<uint8_t, 256> order{};
  for (int i = 0; i < 256; ++i) order[i] = static_cast<uint8_t>(i);
  Zendra::FormatGenerator generator("ZNDXPLOD");
  // A shuffle from the top down, with j in 0..i. The draw order and the modulo decide which byte
  // gets which code, so changing either makes existing streams decode wrongly.
  for (int i = 255; i > 0; --i) {
    const uint32_t j = generator.NextWord() % static_cast<uint32_t>(i + 1);
    const uint8_t t = order[i];
    order[i] = order[j];
    order[j] = t;
  }
  uint8_t byRank[256] = {};
  LengthsInOrder(byRank, kLiteralsPerLength, 4);
  std::array<uint8_t, 256> lengths{};
  // Rank 0 gets the single 4-bit code, ranks 1 to 11 the 5-bit codes, and so on.
  for (int rank = 0; rank < 256; ++rank) lengths[order[rank]] = byRank[rank];
  return lengths;
}

constexpr std::array<uint8_t, 256> kLiteralLengths = MakeLiteralLengths();

constexpr Code MakeLiteralCode() { return MakeCode(kLiteralLengths.data(), 256); }

constexpr Code MakeLengthCode() {
  uint8_t lengths[16] = {};
  // These counts fill the code space exactly: 1/4 + 3/8 + 3/16 + 4/32 + 3/64 + 2/128 = 1.
  LengthsInOrder(lengths, std::array<uint8_t, 6>{1, 3, 3, 4, 3, 2}, 2);
  return MakeCode(lengths, 16);
}

constexpr Code MakeDistanceCode() {
  // Lengths 2, 4, 5, 6, 7 and 8 (no 3) with 1, 2, 4, 15, 26 and 16 symbols.
  uint8_t lengths[64] = {};
  LengthsInOrder(lengths, std::array<uint8_t, 7>{1, 0, 2, 4, 15, 26, 16}, 2);
  return MakeCode(lengths, 64);
}

constexpr Code kLiteralCode = MakeLiteralCode();
constexpr Code kLengthCode = MakeLengthCode();
constexpr Code kDistanceCode = MakeDistanceCode();

// Symbol 0, which has the shortest code, means length 3 and symbol 1 means 2. From symbol 8 on,
// the extra bits close the gap to the next base: 10 + 2 = 12, 12 + 4 = 16.
constexpr uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

class Decoder {
 public:
  Decoder(ExplodeInput input, void* inputContext, ExplodeOutput output, void* outputContext)
      : m_input(input), m_inputContext(inputContext), m_output(output), m_outputContext(outputContext) {}

  int Run() {
    int result = Decode();
    // Bytes decoded before an error are still delivered, and a refusal here does not replace that
    // error's code.
    if (result != EXPLODE_OUTPUT_REFUSED && m_used > 0 && m_output(m_outputContext, m_window, m_used) != 0 &&
        result == EXPLODE_OK)
      result = EXPLODE_OUTPUT_REFUSED;
    return result;
  }

 private:
  // n bits (at most 16), least significant first; false when the input ends.
  bool Bits(int n, uint32_t* value) {
    // Fewer than n bits are held before a byte is added, so the 32-bit buffer cannot overflow for
    // n up to 16. Unused bits carry over between input pieces; n = 0 reads nothing and yields 0.
    while (m_bitCount < n) {
      if (m_next == m_end) {
        const uint8_t* piece = nullptr;
        const uint32_t length = m_input(m_inputContext, &piece);
        if (length == 0 || !piece) return false;
        m_next = piece;
        m_end = piece + length;
      }
      m_bitBuffer |= static_cast<uint32_t>(*m_next++) << m_bitCount;
      m_bitCount += 8;
    }
    *value = m_bitBuffer & ((1u << n) - 1);
    m_bitBuffer >>= n;
    m_bitCount -= n;
    return true;
  }

  // Codes are sent most significant bit first with every bit inverted.
  int Symbol(const Code& code, uint32_t* symbol) {
    // first is the lowest code of the current length and index the position of its symbol. With
    // the length code, stream bits 1, 0, 1 invert to 0, 1, 0: at two bits value 1 is past the one
    // code, then first = 2, index = 1 and value = 2 select symbol[1].
    uint32_t value = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      uint32_t bit;
      if (!Bits(1, &bit)) return EXPLODE_INPUT_ENDED;
      value |= bit ^ 1;
      const uint32_t count = code.count[len];
      if (value - first < count) {
        *symbol = code.symbol[index + (value - first)];
        return EXPLODE_OK;
      }
      index += count;
      first = (first + count) << 1;
      value <<= 1;
    }
    return EXPLODE_BAD_CODE;
  }

  // False when the output function refused the full window.
  bool Put(uint8_t byte) {
    m_window[m_used++] = byte;
    if (m_used < kWindowSize) return true;
    // The bytes stay in place as history for later matches. Output of an exact multiple of 4096
    // bytes leaves nothing for Run to flush.
    m_used = 0;
    m_firstWindow = false;
    return m_output(m_outputContext, m_window, kWindowSize) == 0;
  }

  int Decode() {
    uint32_t literalMode, dictionary;
    if (!Bits(8, &literalMode) || !Bits(8, &dictionary)) return EXPLODE_INPUT_ENDED;
    if (literalMode > 1) return EXPLODE_BAD_LITERAL_MODE;
    if (dictionary < 4 || dictionary > 6) return EXPLODE_BAD_DICTIONARY;
    for (;;) {
      uint32_t isMatch, value;
      if (!Bits(1, &isMatch)) return EXPLODE_INPUT_ENDED;
      int status;
      if (!isMatch) {
        if (literalMode)
          status = Symbol(kLiteralCode, &value);
        else
          status = Bits(8, &value) ? EXPLODE_OK : EXPLODE_INPUT_ENDED;
        if (status != EXPLODE_OK) return status;
        if (!Put(static_cast<uint8_t>(value))) return EXPLODE_OUTPUT_REFUSED;
        continue;
      }
      uint32_t symbol, extra;
      if ((status = Symbol(kLengthCode, &symbol)) != EXPLODE_OK) return status;
      if (!Bits(kLengthExtra[symbol], &extra)) return EXPLODE_INPUT_ENDED;
      const uint32_t length = kLengthBase[symbol] + extra;
      // Symbol 15 with all extra bits set gives 264 + 255 = 519, the end mark, so the longest real
      // match is 518. No distance follows it.
      if (length == kEndLength) return EXPLODE_OK;
      if ((status = Symbol(kDistanceCode, &symbol)) != EXPLODE_OK) return status;
      // Two-byte matches use 2 low bits and reach at most 63 * 4 + 3 + 1 = 256 bytes back; with
      // dictionary 6 other lengths reach 63 * 64 + 63 + 1 = 4096, the whole window.
      const int lowBits = length == 2 ? 2 : static_cast<int>(dictionary);
      if (!Bits(lowBits, &extra)) return EXPLODE_INPUT_ENDED;
      const uint32_t distance = (symbol << lowBits) + extra + 1;
      // Until the first flush only m_used bytes exist to copy from; afterwards the whole window is
      // history.
      if (m_firstWindow && distance > m_used) return EXPLODE_DISTANCE_TOO_FAR;
      for (uint32_t i = 0; i < length; ++i) {
        // Copying bytewise lets a match read its own output: 'x' followed by length 3, distance 1
        // gives "xxxx". The mask wraps into the previous window: m_used 10 and distance 20 read
        // index 4086.
        if (!Put(m_window[(m_used - distance) & (kWindowSize - 1)])) return EXPLODE_OUTPUT_REFUSED;
      }
    }
  }

  ExplodeInput m_input;
  void* m_inputContext;
  ExplodeOutput m_output;
  void* m_outputContext;
  const uint8_t* m_next = nullptr;
  const uint8_t* m_end = nullptr;
  uint32_t m_bitBuffer = 0;
  int m_bitCount = 0;
  uint32_t m_used = 0;  // bytes in the window
  bool m_firstWindow = true;
  uint8_t m_window[kWindowSize];
};

struct WholeInput {
  const uint8_t* data;
  uint32_t length;
};

uint32_t GiveWholeInput(void* context, const uint8_t** data) {
  WholeInput* in = static_cast<WholeInput*>(context);
  const uint32_t length = in->length;
  *data = in->data;
  // The next call then returns 0, which the decoder takes as the end of input.
  in->length = 0;
  return length;
}

struct BoundedOutput {
  uint8_t* data;
  uint32_t capacity;
  uint32_t produced;
};

int AppendBounded(void* context, const uint8_t* data, uint32_t length) {
  BoundedOutput* out = static_cast<BoundedOutput*>(context);
  // produced never exceeds capacity, so the subtraction cannot wrap, whereas adding length to
  // produced could. A piece that does not fit is refused whole.
  if (length > out->capacity - out->produced) return 1;
  std::memcpy(out->data + out->produced, data, length);
  out->produced += length;
  return 0;
}

}  // namespace

int PkwareExplode(ExplodeInput input, void* inputContext, ExplodeOutput output, void* outputContext) {
  Decoder decoder(input, inputContext, output, outputContext);
  return decoder.Run();
}

bool ExplodeDecompress(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
  const uint32_t capacity = *length;
  if (sourceLength == capacity) {
    // The ranges may overlap, hence memmove; *length already equals the bytes stored.
    if (destination != source && sourceLength > 0) std::memmove(destination, source, sourceLength);
    return true;
  }
  // Output written from the start would overtake input that lies behind it: decode from a copy.
  Halvorn::InlineBuffer<16384> copy;
  if (Zendra::RangesOverlap(source, sourceLength, destination, capacity)) {
    if (!copy.Resize(sourceLength)) return false;
    std::memcpy(copy.Data(), source, sourceLength);
    source = copy.Data();
  }
  WholeInput in{source, sourceLength};
  BoundedOutput out{destination, capacity, 0};
  // On failure *length keeps the capacity, though destination may already hold part of the output.
  if (PkwareExplode(GiveWholeInput, &in, AppendBounded, &out) != EXPLODE_OK) return false;
  *length = out.produced;
  return true;
}

int ExplodeLiteralCodeLength(uint8_t byte) { return kLiteralLengths[byte]; }

}  // namespace System_ZComp
