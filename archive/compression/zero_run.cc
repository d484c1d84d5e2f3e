/*
 * Codes runs of zeros in one byte each and copies everything else behind a control byte. The
 * encoder walks the input, alternating between a literal stretch and the zero run that ends it,
 * and passes both to helpers that split them into pieces a control byte can hold. All output goes
 * through a small bounded writer, so an encoding that grows too long stops early. The decoder
 * trusts neither the header nor the runs and clamps each run to what is left.
 */
#include "archive/compression/zero_run.h"

#include <cstring>

namespace System_ZComp {
namespace {

// Seven bits of a control byte hold the count: 1 to 128 literals are stored less 1, and 3 to 130
// zeros less 3.
constexpr uint32_t kMaxLiteralRun = 128;
constexpr uint32_t kMinZeroRun = 3;
constexpr uint32_t kMaxZeroRun = 130;

class Writer {
 public:
  Writer(uint8_t* out, uint32_t capacity) : m_out(out), m_capacity(capacity) {}

  // False once an emission would reach the capacity; nothing more is written then.
  bool Literals(const uint8_t* bytes, uint32_t count) {
    if (!Room(1 + count)) return false;
    // count must be 1 to 128: 1 gives 0x80 and 128 gives 0xFF.
    m_out[m_length++] = static_cast<uint8_t>(0x80 | (count - 1));
    std::memcpy(m_out + m_length, bytes, count);
    m_length += count;
    return true;
  }
  bool Zeros(uint32_t count) {
    if (!Room(1)) return false;
    m_out[m_length++] = static_cast<uint8_t>(count - kMinZeroRun);
    return true;
  }
  bool Raw(const uint8_t* bytes, uint32_t count) {
    if (!Room(count)) return false;
    std::memcpy(m_out + m_length, bytes, count);
    m_length += count;
    return true;
  }
  uint32_t Length() const { return m_length; }

 private:
  // The comparison is strict, so the output always stays below the capacity: with 12 the length
  // reaches 11 at most.
  bool Room(uint32_t count) const { return m_length < m_capacity && count < m_capacity - m_length; }

  uint8_t* m_out;
  uint32_t m_capacity;
  uint32_t m_length = 0;
};

// Literal bytes in runs of 128 while 130 or more remain; 129 go as 1 + 128, any other rest as one.
bool EmitLiterals(Writer& w, const uint8_t* p, uint32_t count) {
  // Stopping below 130 leaves 129 to the step below; 257 literals go as 128 + 1 + 128.
  while (count >= kMaxLiteralRun + 2) {
    if (!w.Literals(p, kMaxLiteralRun)) return false;
    p += kMaxLiteralRun;
    count -= kMaxLiteralRun;
  }
  if (count == kMaxLiteralRun + 1) {
    if (!w.Literals(p, 1)) return false;
    ++p;
    --count;
  }
  return count == 0 || w.Literals(p, count);
}

// A zero run of at least 3: 130 at a time while more than 133 remain; 131 to 133 go as 3 + rest.
bool EmitZeros(Writer& w, uint32_t count) {
  // The split never leaves a rest below 3, which has no code: 132 goes as 3 + 129, since 130 would
  // leave 2.
  while (count > kMaxZeroRun + kMinZeroRun) {
    if (!w.Zeros(kMaxZeroRun)) return false;
    count -= kMaxZeroRun;
  }
  if (count > kMaxZeroRun) {
    if (!w.Zeros(kMinZeroRun)) return false;
    count -= kMinZeroRun;
  }
  return w.Zeros(count);
}

// One or two zeros do not count as a run and stay among the literals.
bool IsZeroRunAt(const uint8_t* in, uint32_t at, uint32_t length) {
  return at + kMinZeroRun <= length && in[at] == 0 && in[at + 1] == 0 && in[at + 2] == 0;
}

}  // namespace

bool ZeroRunEncode(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength) {
  Writer w(out, *outLength);
  const uint8_t header[4] = {static_cast<uint8_t>(inLength >> 24), static_cast<uint8_t>(inLength >> 16),
                             static_cast<uint8_t>(inLength >> 8), static_cast<uint8_t>(inLength)};
  if (!w.Raw(header, 4)) return false;
  uint32_t p = 0;
  while (inLength - p >= 4) {
    uint32_t q = p;
    while (q < inLength && !IsZeroRunAt(in, q, inLength)) ++q;
    if (!EmitLiterals(w, in + p, q - p)) return false;
    p = q;
    if (p == inLength) break;
    // p is at a zero run here, so the count is at least 3, as EmitZeros needs.
    uint32_t zeros = 0;
    while (p + zeros < inLength && in[p + zeros] == 0) ++zeros;
    if (!EmitZeros(w, zeros)) return false;
    p += zeros;
  }
  // A tail of 1 to 3 bytes: one control byte announcing more than enough, clamped when decoding.
  const uint32_t tail = inLength - p;
  if (tail > 0) {
    bool allZero = true;
    for (uint32_t i = p; i < inLength; ++i) allZero = allZero && in[i] == 0;
    if (allZero) {
      if (!w.Zeros(kMaxZeroRun)) return false;
    } else {
      // 0xFF announces 128 literals, and the decoder takes only the 1 to 3 that are left.
      const uint8_t control = 0xFF;
      if (!w.Raw(&control, 1) || !w.Raw(in + p, tail)) return false;
    }
  }
  *outLength = w.Length();
  return true;
}

// Literals are copied with memcpy, so the two buffers must not overlap.
bool ZeroRunDecode(uint8_t* out, uint32_t* outLength, const uint8_t* in, uint32_t inLength) {
  if (inLength < 5) return false;
  const uint32_t expected = static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
                            static_cast<uint32_t>(in[2]) << 8 | in[3];
  if (expected > *outLength) return false;
  uint32_t p = 4, produced = 0;
  // Input after the announced length is reached is ignored.
  while (p < inLength && produced < expected) {
    const uint8_t control = in[p++];
    uint32_t run;
    if (control & 0x80) {
      run = (control & 0x7Fu) + 1;
      if (run > expected - produced) run = expected - produced;
      // Keeps the copy inside the input; the missing bytes then make the final length check fail.
      if (run > inLength - p) run = inLength - p;
      std::memcpy(out + produced, in + p, run);
      p += run;
    } else {
      run = (control & 0x7Fu) + kMinZeroRun;
      if (run > expected - produced) run = expected - produced;
      std::memset(out + produced, 0, run);
    }
    produced += run;
  }
  // Runs that end before the announced length leave bytes that were never written.
  if (produced != expected) return false;
  *outLength = expected;
  return true;
}

}  // namespace System_ZComp
