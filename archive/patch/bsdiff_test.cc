/*
 * Checks the patch transforms against data built by the fixtures' writer or by hand. Valid patches
 * are compared byte for byte with results worked out in advance, and damaged ones must make the
 * functions return false. The damaged inputs sit in tables of named rows, each aimed at one check,
 * so a failure message tells which check let its row through.
 */
#include "archive/patch/bsdiff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/archive-fixtures/patch_writer.h"

namespace Halvorn::Patch {
namespace {

namespace fx = archivefixtures;
using Bytes = std::vector<uint8_t>;
using fx::SignMagnitude;

constexpr uint32_t kNegativeZero = 0x80000000;

// Fills the buffer with 0xEE first, so a byte the patch leaves unwritten shows up in the
// comparison.
bool Apply(const Bytes& data, const Bytes& oldData, Bytes* out, size_t n) {
  out->assign(n, 0xEE);
  return ApplyBsdiff(data.data(), static_cast<uint32_t>(data.size()), oldData.data(),
                     static_cast<uint32_t>(oldData.size()), out->data(), static_cast<uint32_t>(n));
}

TEST(Bsdiff, SignMagnitudeNumbers) {
  // The bytes are little-endian, so the sign is the top bit of the fourth byte.
  const uint8_t five[4] = {5, 0, 0, 0}, minusFive[4] = {5, 0, 0, 0x80}, minusZero[4] = {0, 0, 0, 0x80},
                largest[4] = {0xFF, 0xFF, 0xFF, 0x7F};
  EXPECT_EQ(ReadSignMagnitude(five), 5);
  EXPECT_EQ(ReadSignMagnitude(minusFive), -5);
  EXPECT_EQ(ReadSignMagnitude(minusZero), 0);
  EXPECT_EQ(ReadSignMagnitude(largest), 0x7FFFFFFF);
}

// Difference bytes are added to the old byte at the same relative position, and where that
// position is before or past the old data the old byte counts as 0.
TEST(Bsdiff, DifferenceBytesOutsideTheOldDataAreTakenAsTheyAre) {
  const Bytes oldData = {10, 20, 30, 40};
  // Tuple 1: x=4 at old position 0 -> 11 22 33 44; z = -6 moves to -2.
  // Tuple 2: x=4 at old position -2 -> 1, 2, 10+3, 20+4; z = +1 moves to 3.
  // Tuple 3: x=3 at old position 3 -> 40+5, 6, 7.
  const std::vector<fx::ControlWords> tuples = {
      {SignMagnitude(4), 0, SignMagnitude(-6)},
      {SignMagnitude(4), 0, SignMagnitude(1)},
      {SignMagnitude(3), 0, 0},
  };
  // The 11 bytes are the three runs of 4, 4 and 3 in order, and with no extra bytes they are also
  // the whole new size.
  const Bytes difference = {1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7};
  Bytes out;
  ASSERT_TRUE(Apply(fx::BsdiffData(tuples, difference, {}), oldData, &out, 11));
  EXPECT_EQ(out, (Bytes{11, 22, 33, 44, 1, 2, 13, 24, 45, 6, 7}));
  // Far outside on both sides: nothing of the old data is read.
  const std::vector<fx::ControlWords> far = {{SignMagnitude(2), 0, SignMagnitude(-0x7FFFFFFF)},
                                             {SignMagnitude(2), 0, SignMagnitude(0x7FFFFFFF)},
                                             {SignMagnitude(2), 0, SignMagnitude(0x7FFFFFFF)},
                                             {SignMagnitude(2), 0, 0}};
  // The old position goes from 0 to 2 - 0x7FFFFFFF, then to 4, just past the old data, then to
  // 2,147,483,653, which no longer fits in a signed 32-bit value. Only the first run meets old
  // bytes: 10 + 1 and 20 + 1.
  ASSERT_TRUE(Apply(fx::BsdiffData(far, Bytes{1, 1, 2, 2, 3, 3, 4, 4}, {}), oldData, &out, 8));
  EXPECT_EQ(out, (Bytes{11, 21, 2, 2, 3, 3, 4, 4}));
}

TEST(Bsdiff, HostileData) {
  const Bytes oldData(64, 7);
  // One tuple takes 4 difference bytes and 2 extra bytes, so the new size is 6. Several rows below
  // are this patch with a single change.
  const Bytes good = fx::BsdiffData({{SignMagnitude(4), SignMagnitude(2), 0}}, Bytes(4, 1), Bytes(2, 9));
  // Overwrites four bytes in little-endian order. Offsets 8, 16 and 24 hold the control length,
  // the difference length and the new size.
  auto patched = [&](size_t at, uint32_t word) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(word >> (8 * i));
    return b;
  };
  Bytes badMagic = good;
  badMagic[7] = '1';
  struct Row {
    const char* name;
    Bytes data;
    size_t n;
  };
  // Rows that build their own tuples state a new size of 6 to match the buffer, so they get past
  // the header check and fail on the flaw they name. In the negative rows the lengths are -4 and
  // 10, which add up to 6: only the sign check tells them from a fitting tuple.
  const Row rows[] = {
      {"shorter than the header", Bytes(good.begin(), good.begin() + 31), 6},
      {"wrong magic", badMagic, 6},
      {"negative control length", patched(8, 0x8000000C), 6},
      {"negative difference length", patched(16, 0x80000004), 6},
      {"new size differs from the buffer", good, 7},
      {"negative new size", patched(24, 0x80000006), 6},
      {"blocks longer than the data", patched(16, 0x7FFFFFF0), 6},
      {"negative x", fx::BsdiffData({{0x80000004, SignMagnitude(10), 0}}, {}, Bytes(10, 0), SignMagnitude(6)), 6},
      {"negative y", fx::BsdiffData({{SignMagnitude(10), 0x80000004, 0}}, Bytes(10, 0), {}, SignMagnitude(6)), 6},
      {"x past the new size", fx::BsdiffData({{SignMagnitude(7), 0, 0}}, Bytes(7, 0), {}, SignMagnitude(6)), 6},
      {"x past the difference block", fx::BsdiffData({{SignMagnitude(6), 0, 0}}, Bytes(5, 0), {}, SignMagnitude(6)), 6},
      {"y past the extra block", fx::BsdiffData({{0, SignMagnitude(6), 0}}, {}, Bytes(5, 0), SignMagnitude(6)), 6},
      {"control ends before the new data",
       fx::BsdiffData({{SignMagnitude(3), 0, 0}}, Bytes(3, 0), {}, SignMagnitude(6)), 6},
      {"control bytes left over",
       fx::BsdiffData({{SignMagnitude(6), 0, 0}, {0, 0, 0}}, Bytes(6, 0), {}, SignMagnitude(6)), 6},
      {"difference bytes left over", fx::BsdiffData({{SignMagnitude(6), 0, 0}}, Bytes(7, 0), {}, SignMagnitude(6)), 6},
      {"extra bytes left over", fx::BsdiffData({{0, SignMagnitude(6), 0}}, {}, Bytes(7, 0), SignMagnitude(6)), 6},
      {"control length not whole tuples", patched(8, SignMagnitude(11)), 6},
  };
  for (const Row& r : rows) {
    Bytes out;
    EXPECT_FALSE(Apply(r.data, oldData, &out, r.n)) << r.name;
  }
  Bytes out;
  // The unchanged patch has to work, or the failures above would prove nothing. Old bytes of 7
  // plus 1 give 8 four times, followed by the two extra bytes.
  ASSERT_TRUE(Apply(good, oldData, &out, 6));
  EXPECT_EQ(out, (Bytes{8, 8, 8, 8, 9, 9}));
  // Negative zero counts as zero, in control values and header fields alike.
  const Bytes zeros = fx::BsdiffData({{kNegativeZero, SignMagnitude(3), kNegativeZero}}, {}, Bytes(3, 5));
  ASSERT_TRUE(Apply(zeros, oldData, &out, 3));
  EXPECT_EQ(out, Bytes(3, 5));
  // No tuples and a new size of negative zero: the loop never runs, and the three empty blocks
  // count as fully consumed.
  const Bytes empty = fx::BsdiffData({}, {}, {}, kNegativeZero);
  EXPECT_TRUE(Apply(empty, oldData, &out, 0));
}

TEST(Bsd0, UnpacksAndRefusesWhatCannotBeFilled) {
  Bytes unpacked(1000, 0);
  // Sets one byte in every 37 and leaves 36 zeros between, so the data mixes zeros with literals.
  // The OR with 1 keeps the set bytes odd and therefore never 0.
  for (size_t i = 0; i < unpacked.size(); i += 37) unpacked[i] = static_cast<uint8_t>(i | 1);
  for (bool legacy : {false, true}) {
    const Bytes packed = fx::PackBsd0(unpacked, legacy);
    UnpackedBuffer out;
    uint32_t n = 0;
    ASSERT_TRUE(UnpackBsd0(packed.data(), static_cast<uint32_t>(packed.size()), legacy, &out, &n));
    ASSERT_EQ(n, unpacked.size());
    EXPECT_EQ(Bytes(out.get(), out.get() + n), unpacked);
  }
  // Puts the size in front of the packed bytes as given, so a row can declare a size that its data
  // does not match.
  auto le = [](uint32_t v, Bytes rest) {
    Bytes b = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
               static_cast<uint8_t>(v >> 24)};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  struct Row {
    const char* name;
    Bytes data;
    bool legacy;
  };
  // One input byte yields at most 128, so 129 is refused before anything is allocated. Control
  // byte 0x00 yields a single zero, so two of them give 2 of the 100 bytes. 0x89 announces 10
  // literals, but only 3 follow.
  const Row rows[] = {
      {"shorter than the size", {1, 0, 0}, false},
      {"legacy size below 24", le(23, {0x00}), true},
      {"size the input cannot hold", le(0xFFFFFFFF, {0x7F, 0x7F}), false},
      {"size just above what one byte holds", le(129, {0x7F}), false},
      {"runs fill less than the size", le(100, {0x00, 0x00}), false},
      {"literal run cut by the end", le(10, {0x89, 1, 2, 3}), false},
  };
  for (const Row& r : rows) {
    UnpackedBuffer out;
    uint32_t n = 0;
    EXPECT_FALSE(UnpackBsd0(r.data.data(), static_cast<uint32_t>(r.data.size()), r.legacy, &out, &n)) << r.name;
  }
  // The last run is clamped to what is left.
  UnpackedBuffer out;
  uint32_t n = 0;
  // The legacy size 26 stands for 2 bytes. 0x85 announces 6 literals, the run is clamped to 2, and
  // the unread 6 at the end does no harm.
  const Bytes clamp = le(2 + 24, {0x85, 4, 5, 6});
  ASSERT_TRUE(UnpackBsd0(clamp.data(), static_cast<uint32_t>(clamp.size()), true, &out, &n));
  EXPECT_EQ(Bytes(out.get(), out.get() + n), (Bytes{4, 5}));
}

}  // namespace
}  // namespace Halvorn::Patch
