// The range questions of a partial file against a plain model bitfield: random fields (runs of
// present and absent chunks, fields with every chunk present or none) and random ranges, for
// chunk sizes that divide the file and ones that do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "archive/partial/bitfield.h"
#include "archive/partial/partial_file_base.h"

namespace Halvorn::Storage {
namespace {

// A partial file over a given bitfield, without files.
class ModelBacked final : public PartialFileBase {
 public:
  ModelBacked(uint64_t size, int32_t chunkSize, const std::vector<bool>& present) : PartialFileBase(size, 7, &record_) {
    m_chunkSize = chunkSize;
    Bitfield* b = GetLocalBitfieldFactory().Create(static_cast<int32_t>(present.size()));
    for (size_t i = 0; i < present.size(); ++i)
      if (present[i]) Bits::Set(*b, static_cast<int32_t>(i));
    AdoptBitfield(b);
  }
  bool WriteChunks(const void*, uint64_t, uint32_t) override { return false; }
  bool FlushBitfield() override { return true; }
  bool Close() override { return true; }
  void SetComplete(bool on) { m_complete.store(on); }

 private:
  static inline Halvorn::File::StreamRecord record_;
};

struct Model {
  uint64_t size;
  uint64_t c;
  std::vector<bool> present;
  bool At(uint64_t byte) const { return present[byte / c]; }
};

Model RandomModel(std::mt19937& rng, uint64_t c) {
  Model m;
  m.c = c;
  m.size = 1 + rng() % (c * 70);
  const uint64_t n = (m.size + c - 1) / c;
  const int style = rng() % 4;
  bool state = rng() & 1;
  for (uint64_t i = 0; i < n; ++i) {
    if (style == 0)
      state = true;
    else if (style == 1)
      state = false;
    else if (rng() % (style == 2 ? 9 : 2) == 0)
      state = !state;
    m.present.push_back(state);
  }
  return m;
}

TEST(PartialQueries, AgreeWithAModelBitfield) {
  std::mt19937 rng(20240611);
  for (uint64_t c : {16384ull, 4096ull, 1ull << 9, 1ull}) {
    for (int round = 0; round < 300; ++round) {
      const Model m = RandomModel(rng, c);
      ModelBacked f(m.size, static_cast<int32_t>(c), m.present);
      const uint64_t offset = rng() % m.size;
      const uint64_t length = 1 + rng() % (m.size - offset);
      SCOPED_TRACE(::testing::Message() << "c " << c << " size " << m.size << " range " << offset << "+" << length);
      const uint64_t end = offset + length;

      // IsRangePresent and CountPresentBytes.
      bool all = true;
      uint64_t presentBytes = 0;
      for (uint64_t b = offset; b < end; ++b) {
        all = all && m.At(b);
        presentBytes += m.At(b);
      }
      EXPECT_EQ(f.IsRangePresent(offset, length), all);
      EXPECT_EQ(f.CountPresentBytes(offset, length), presentBytes);
      EXPECT_EQ(f.GetPresentBytes(), static_cast<uint64_t>(std::count(m.present.begin(), m.present.end(), true)) * c);

      // SkipPresent: the range now starts at the first absent byte.
      uint64_t firstAbsent = offset;
      while (firstAbsent < end && m.At(firstAbsent)) ++firstAbsent;
      MissingRange r{offset, length, 0, 0};
      EXPECT_EQ(f.SkipPresent(&r), firstAbsent < end);
      EXPECT_EQ(r.offset, firstAbsent);
      EXPECT_EQ(r.offset + r.length, end);

      // MeasureMissing from there: to the boundary of the last absent chunk of the run.
      if (firstAbsent < end) {
        uint64_t runEnd = firstAbsent;
        while (runEnd < end && !m.At(runEnd)) ++runEnd;
        runEnd = (runEnd + c - 1) / c * c;
        MissingRange s = r;
        EXPECT_TRUE(f.MeasureMissing(&s));
        EXPECT_EQ(s.offset + s.length, runEnd);
        f.AlignToChunks(&s);
        EXPECT_EQ(s.offset % c, 0u);
        EXPECT_EQ(s.offset + s.length, std::min(runEnd, m.size));
        EXPECT_EQ(s.count, (s.length + c - 1) / c);
      }

      // FindMissingRun over whole chunks.
      const uint64_t first = offset / c, last = (end - 1) / c;
      uint64_t i = first;
      while (i <= last && m.present[i]) ++i;
      MissingRange run;
      const bool reaches = f.FindMissingRun(offset, length, &run);
      if (i > last) {
        EXPECT_TRUE(reaches);
        EXPECT_EQ(run.count, 0u);
      } else {
        uint64_t j = i;
        while (j <= last && !m.present[j]) ++j;
        EXPECT_EQ(reaches, j > last);
        EXPECT_EQ(run.offset, i * c);
        EXPECT_EQ(run.count, j - i);
        EXPECT_EQ(run.length, std::min((j - i) * c, m.size - i * c));
      }
    }
  }
}

TEST(PartialQueries, CompleteAnswersPresentWithoutBits) {
  ModelBacked f(100000, 16384, std::vector<bool>(7, false));
  f.SetComplete(true);
  MissingRange r{10, 5000, 0, 0};
  EXPECT_FALSE(f.SkipPresent(&r));
  EXPECT_EQ(r.offset, 5010u);
  EXPECT_EQ(r.length, 0u);
  EXPECT_TRUE(f.IsRangePresent(0, 100000));
  EXPECT_EQ(f.CountPresentBytes(3, 99), 99u);
  EXPECT_EQ(f.GetPresentBytes(), 100000u);
  MissingRange run;
  EXPECT_TRUE(f.FindMissingRun(0, 100000, &run));
  EXPECT_EQ(run.count, 0u);
}

TEST(PartialQueries, InvalidateClearsBitsAndComplete) {
  ModelBacked f(5 * 16384, 16384, std::vector<bool>(5, true));
  f.SetComplete(true);
  EXPECT_TRUE(f.InvalidateRange(16384 + 10, 16384));  // touches chunks 1 and 2
  EXPECT_FALSE(f.IsAllPresent());
  EXPECT_TRUE(f.IsChunkPresent(0));
  EXPECT_FALSE(f.IsChunkPresent(1));
  EXPECT_FALSE(f.IsChunkPresent(2));
  EXPECT_TRUE(f.IsChunkPresent(3));
}

TEST(PartialQueries, MarkWrittenCompletesChunksOnlyWhenEveryByteArrived) {
  const uint64_t c = 16384;
  ModelBacked f(3 * c + 100, 16384, std::vector<bool>(4, false));  // the last chunk holds 100 bytes
  // Two whole chunks at 0: chunks 0 and 1.
  f.MarkWritten(0, 2 * c);
  EXPECT_TRUE(f.IsChunkPresent(0) && f.IsChunkPresent(1));
  EXPECT_FALSE(f.IsChunkPresent(2));
  // The same bytes twice do not count twice.
  f.MarkWritten(2 * c, 1000);
  f.MarkWritten(2 * c, 1000);
  EXPECT_EQ(f.ReceivedOfChunk(2), 1000u);
  f.MarkWritten(2 * c + 500, c - 1000);
  EXPECT_FALSE(f.IsChunkPresent(2));
  EXPECT_EQ(f.ReceivedOfChunk(2), c - 500);
  f.MarkWritten(2 * c + c - 500, 500);
  EXPECT_TRUE(f.IsChunkPresent(2));
  EXPECT_EQ(f.ReceivedOfChunk(2), 0u);
  // The short last chunk completes at its own length.
  f.MarkWritten(3 * c, 60);
  EXPECT_FALSE(f.IsChunkPresent(3));
  f.MarkWritten(3 * c + 60, 40);
  EXPECT_TRUE(f.IsChunkPresent(3));
}

TEST(Bitfield, FactoryAndPadding) {
  Bitfield* b = GetLocalBitfieldFactory().Create(13);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->byteCount, 2);
  EXPECT_EQ(b->data[0] | b->data[1], 0);
  b->data[1] = 0xFF;  // as a stored file may carry it
  Bits::ClearPadding(*b);
  EXPECT_EQ(b->data[1], 0x1F);
  EXPECT_EQ(Bits::Count(*b), 5);
  EXPECT_EQ(Bits::FindSet(*b, 0, 13), 8);
  EXPECT_EQ(Bits::FindClear(*b, 8, 13), 13);
  GetLocalBitfieldFactory().Destroy(b);
  GetLocalBitfieldFactory().Destroy(nullptr);
  EXPECT_EQ(GetLocalBitfieldFactory().Create(-1), nullptr);
  int x = 0;
  EXPECT_EQ(GetLocalBitfieldFactory().Reserved(nullptr, nullptr, nullptr, &x), &x);
}

}  // namespace
}  // namespace Halvorn::Storage
