/*
 * Pins the zero-run coder to exact bytes in both directions: a table fixes how the encoder splits
 * runs, and the decoder must turn those same bytes back into the input. Sample inputs then go
 * through the round trip and through a second writer. The last tests cover the encoder's capacity
 * limit and the decoder's refusals. Small helpers size the buffers and build the four-byte length
 * header that starts a coded block.
 */
#include "archive/compression/zero_run.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "archive/compression/test_inputs.h"
#include "testing/archive-fixtures/zero_run_writer.h"

namespace System_ZComp {
namespace {

using archivetest::Bytes;

// The length argument carries the capacity in and the coded size out, hence the final resize. The
// 64 spare bytes hold the header and the control bytes of literal runs: 300 literals need 4 + 3 +
// 300 = 307 bytes.
Bytes Encode(const Bytes& in) {
  Bytes out(in.size() + 64);
  uint32_t n = static_cast<uint32_t>(out.size());
  EXPECT_TRUE(ZeroRunEncode(out.data(), &n, in.data(), static_cast<uint32_t>(in.size())));
  out.resize(n);
  return out;
}

// The 0xEE fill makes a zero the decoder failed to write show up as a mismatch. After a refusal,
// out keeps its full capacity and the fill.
bool Decode(const Bytes& in, uint32_t capacity, Bytes* out) {
  out->assign(capacity, 0xEE);
  uint32_t n = capacity;
  if (!ZeroRunDecode(out->data(), &n, in.data(), static_cast<uint32_t>(in.size()))) return false;
  out->resize(n);
  return true;
}

// The length is stored high byte first: 300 becomes 00 00 01 2C.
Bytes Header(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The encoder's run splitting, byte for byte.
TEST(ZeroRun, EncoderEdgeCases) {
  // The values run from 1 to 129, so no zero interrupts the literals.
  Bytes lits129(129);
  for (size_t i = 0; i < lits129.size(); ++i) lits129[i] = static_cast<uint8_t>(i + 1);
  Bytes want129 = Header(129);
  want129.push_back(0x80);
  want129.push_back(1);
  want129.push_back(0xFF);
  want129.insert(want129.end(), lits129.begin() + 1, lits129.end());
  Bytes lits300(300, 9);
  Bytes want300 = Header(300);
  // The control bytes come to 0xFF, 0xFF and 0xAB (0x80 | 43).
  for (size_t run : {128, 128, 44}) {
    want300.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
    want300.insert(want300.end(), run, 9);
  }
  struct Row {
    const char* name;
    Bytes in, want;
  };
  // A control byte below 0x80 stands for that many zeros plus 3, so 0x00 is 3 and 0x7F is 130.
  // From 0x80 up, the low seven bits plus 1 count the literals that follow, so 0x81 is two.
  const Row rows[] = {
      {"129 literals: 1 then 128", lits129, want129},
      {"300 literals: 128, 128, 44", lits300, want300},
      {"130 zeros", Bytes(130, 0), Cat(Header(130), {0x7F})},
      {"131 zeros: 3 then 128", Bytes(131, 0), Cat(Header(131), {0x00, 0x7D})},
      {"132 zeros: 3 then 129", Bytes(132, 0), Cat(Header(132), {0x00, 0x7E})},
      {"133 zeros: 3 then 130", Bytes(133, 0), Cat(Header(133), {0x00, 0x7F})},
      {"134 zeros: 130 then 4", Bytes(134, 0), Cat(Header(134), {0x7F, 0x01})},
      {"literals, zeros, 1-byte tail", {'a', 'b', 0, 0, 0, 'c'}, Cat(Header(6), {0x81, 'a', 'b', 0x00, 0xFF, 'c'})},
      {"zeros, 3-byte tail", {0, 0, 0, 0, 5, 0, 6}, Cat(Header(7), {0x01, 0xFF, 5, 0, 6})},
      {"short zero runs stay literal", {1, 0, 0, 2, 3}, Cat(Header(5), {0x84, 1, 0, 0, 2, 3})},
      {"2 zeros only: tail", {0, 0}, Cat(Header(2), {0x7F})},
      {"3 nonzero only: tail", {7, 8, 9}, Cat(Header(3), {0xFF, 7, 8, 9})},
      {"empty", {}, Header(0)},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Encode(r.in), r.want) << r.name;
    if (r.in.empty()) continue;  // empty blocks are never decoded (a block needs 5 bytes)
    Bytes back;
    // Decoding the expected bytes, not the encoder's result, checks the decoder even when the
    // encoder's row has failed.
    ASSERT_TRUE(Decode(r.want, static_cast<uint32_t>(r.in.size()), &back)) << r.name;
    EXPECT_EQ(back, r.in) << r.name;
  }
}

TEST(ZeroRun, RoundTripsSamplesAndReadsTheIndependentWriter) {
  for (const auto& [name, in] : archivetest::SampleInputs()) {
    if (in.empty()) continue;
    Bytes back;
    ASSERT_TRUE(Decode(Encode(in), static_cast<uint32_t>(in.size()), &back)) << name;
    EXPECT_EQ(back, in) << name;
    // A round trip alone would pass if encoder and decoder shared the same mistake, so bytes from
    // another writer are read too.
    ASSERT_TRUE(Decode(archivefixtures::ZeroRunData(in), static_cast<uint32_t>(in.size()), &back)) << name;
    EXPECT_EQ(back, in) << name;
  }
}

TEST(ZeroRun, EncoderStopsBeforeReachingTheCapacity) {
  const Bytes in(100, 0);  // header + 0x61 = 5 bytes
  Bytes out(16);
  // The coded form is exactly 5 bytes, yet a capacity of 5 is refused: the encoder wants one byte
  // to spare. The real buffer is larger in both calls, so the limit comes from n alone.
  uint32_t n = 5;
  EXPECT_FALSE(ZeroRunEncode(out.data(), &n, in.data(), 100));
  EXPECT_EQ(n, 5u);
  n = 6;
  ASSERT_TRUE(ZeroRunEncode(out.data(), &n, in.data(), 100));
  EXPECT_EQ(n, 5u);
}

TEST(ZeroRun, DecoderRefusesBadInput) {
  struct Row {
    const char* name;
    Bytes in;
    uint32_t capacity;
  };
  // In the cut run, 0x89 promises 10 literals and 3 follow; a lone 0x00 yields 3 of the 100 bytes
  // announced.
  const Row rows[] = {
      {"shorter than 5 bytes", Cat(Header(0), {}), 10},
      {"header above the capacity", Cat(Header(11), {0x7F}), 10},
      {"literal run cut by the input's end", Cat(Header(10), {0x89, 1, 2, 3}), 10},
      {"runs end before the announced length", Cat(Header(100), {0x00}), 100},
      {"no run at all fills it", Cat(Header(4), {0x80}), 4},
  };
  for (const Row& r : rows) {
    Bytes out;
    EXPECT_FALSE(Decode(r.in, r.capacity, &out)) << r.name;
  }
  // The final run may announce more than remains: it is clamped.
  Bytes out;
  ASSERT_TRUE(Decode(Cat(Header(2), {0x7F}), 2, &out));
  EXPECT_EQ(out, Bytes(2, 0));
  // 0xFF announces 128 literals with 3 present, but the header leaves room for 2. The run must be
  // clamped to the header before it is checked against the input's end, and the 6 is ignored.
  ASSERT_TRUE(Decode(Cat(Header(2), {0xFF, 4, 5, 6}), 8, &out));
  EXPECT_EQ(out, (Bytes{4, 5}));
}

}  // namespace
}  // namespace System_ZComp
