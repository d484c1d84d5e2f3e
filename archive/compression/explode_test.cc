#include "archive/compression/explode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/compression/test_inputs.h"
#include "archive/hash/md5.h"
#include "testing/archive-fixtures/implode_writer.h"

namespace System_ZComp {
namespace {

using archivefixtures::ImplodeBitWriter;
using archivetest::Bytes;

struct Pieces {
  const Bytes* data;
  size_t at = 0;
  size_t piece;
};

uint32_t GivePieces(void* context, const uint8_t** data) {
  Pieces* p = static_cast<Pieces*>(context);
  const size_t n = std::min(p->piece, p->data->size() - p->at);
  *data = p->data->data() + p->at;
  p->at += n;
  return static_cast<uint32_t>(n);
}

struct Collected {
  Bytes bytes;
  size_t largestPiece = 0;
  size_t refuseAfter = SIZE_MAX;  // refuse once this many bytes are collected
};

int Collect(void* context, const uint8_t* data, uint32_t length) {
  Collected* c = static_cast<Collected*>(context);
  if (c->bytes.size() + length > c->refuseAfter) return 1;
  c->bytes.insert(c->bytes.end(), data, data + length);
  c->largestPiece = std::max<size_t>(c->largestPiece, length);
  return 0;
}

int Explode(const Bytes& stream, Collected* out, size_t piece = SIZE_MAX) {
  Pieces in{&stream, 0, piece};
  return PkwareExplode(GivePieces, &in, Collect, out);
}

// The test writer's streams decode to the input in every literal mode and dictionary size,
// whole or fed a byte at a time; output comes in pieces of at most one window.
TEST(Explode, DecodesTheTestWritersStreams) {
  auto samples = archivetest::SampleInputs();
  Bytes far;  // repeats at distances up to 4096, across window flushes
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) far.push_back(static_cast<uint8_t>(rng()));
  for (int i = 0; far.size() < 30000; ++i) far.push_back(far[far.size() - 1 - (i % 4096)]);
  samples.push_back({"far", far});
  for (const auto& [name, in] : samples) {
    for (int coded = 0; coded <= 1; ++coded) {
      for (int dictionary = 4; dictionary <= 6; ++dictionary) {
        const Bytes stream = archivefixtures::Implode(in, coded, dictionary);
        for (size_t piece : {SIZE_MAX, size_t{1}, size_t{5}}) {
          Collected out;
          ASSERT_EQ(Explode(stream, &out, piece), EXPLODE_OK) << name << " " << coded << dictionary;
          EXPECT_EQ(out.bytes, in) << name << " " << coded << dictionary << " piece " << piece;
          EXPECT_LE(out.largestPiece, 4096u);
        }
      }
    }
  }
}

TEST(Explode, ResultCodes) {
  auto stream = [](int mode, int dictionary, auto&& body) {
    ImplodeBitWriter w(mode, dictionary);
    body(w);
    return w.Finish();
  };
  const Bytes ok = stream(1, 6, [](ImplodeBitWriter& w) { w.Literal('x'), w.Match(3, 1), w.End(); });
  struct Row {
    const char* name;
    Bytes in;
    int want;
    const char* output;
  };
  const Row rows[] = {
      {"literal then match then end", ok, EXPLODE_OK, "xxxx"},
      {"end code at once", stream(0, 4, [](ImplodeBitWriter& w) { w.End(); }), EXPLODE_OK, ""},
      {"literal mode 2", {2, 6, 0xFF}, EXPLODE_BAD_LITERAL_MODE, ""},
      {"dictionary code 7", {0, 7, 0xFF}, EXPLODE_BAD_DICTIONARY, ""},
      {"dictionary code 3", {1, 3, 0xFF}, EXPLODE_BAD_DICTIONARY, ""},
      {"no input", {}, EXPLODE_INPUT_ENDED, ""},
      {"header only", {0, 4}, EXPLODE_INPUT_ENDED, ""},
      {"cut in a code", Bytes(ok.begin(), ok.end() - 2), EXPLODE_INPUT_ENDED, "xxxx"},
      {"distance before the start",
       stream(0, 6, [](ImplodeBitWriter& w) { w.Literal('a'), w.Literal('b'), w.Match(4, 3), w.End(); }),
       EXPLODE_DISTANCE_TOO_FAR, "ab"},
  };
  for (const Row& r : rows) {
    Collected out;
    EXPECT_EQ(Explode(r.in, &out), r.want) << r.name;
    EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.end()), r.output) << r.name;
  }
}

// After the first window went out, distances up to the window size reach back into it.
TEST(Explode, DistancesReachBackAcrossTheWindowOnceItFilled) {
  ImplodeBitWriter w(0, 6);
  Bytes want;
  for (int i = 0; i < 4096; ++i) {
    w.Literal(static_cast<uint8_t>(i * 13));
    want.push_back(static_cast<uint8_t>(i * 13));
  }
  w.Match(10, 4096);
  for (int i = 0; i < 10; ++i) want.push_back(want[want.size() - 4096]);
  w.End();
  Collected out;
  ASSERT_EQ(Explode(w.Finish(), &out), EXPLODE_OK);
  EXPECT_EQ(out.bytes, want);
}

TEST(Explode, RefusedOutputIsResultOne) {
  const Bytes in(10000, 'q');
  const Bytes stream = archivefixtures::Implode(in, 0, 6);
  Collected full;
  full.refuseAfter = 4096;  // takes the first window, refuses the second
  EXPECT_EQ(Explode(stream, &full), EXPLODE_OUTPUT_REFUSED);
  Collected last;
  last.refuseAfter = 9999;  // refuses only the final flush
  EXPECT_EQ(Explode(stream, &last), EXPLODE_OUTPUT_REFUSED);
  // The sector form fails when the output would pass the capacity.
  Bytes dst(9999);
  uint32_t n = 9999;
  EXPECT_FALSE(ExplodeDecompress(dst.data(), &n, stream.data(), static_cast<uint32_t>(stream.size())));
  dst.resize(10000);
  n = 10000;
  ASSERT_TRUE(ExplodeDecompress(dst.data(), &n, stream.data(), static_cast<uint32_t>(stream.size())));
  EXPECT_EQ(n, 10000u);
  EXPECT_EQ(dst, in);
}

TEST(Explode, SectorFormStoresFullLengthSourcesAndSurvivesOverlap) {
  Bytes stored(64);
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(i);
  Bytes dst(64);
  uint32_t n = 64;
  ASSERT_TRUE(ExplodeDecompress(dst.data(), &n, stored.data(), 64));
  EXPECT_EQ(dst, stored);
  // Sector reads put the stored bytes at the end of the output area; the output, written from
  // the start, overtakes them.
  Bytes in;
  for (int i = 0; i < 3000; ++i) in.push_back(static_cast<uint8_t>("abcabcabd"[i % 9]));
  const Bytes stream = archivefixtures::Implode(in, 1, 5);
  ASSERT_LT(stream.size(), in.size());
  Bytes area(in.size());
  std::memcpy(area.data() + area.size() - stream.size(), stream.data(), stream.size());
  n = static_cast<uint32_t>(area.size());
  ASSERT_TRUE(ExplodeDecompress(area.data(), &n, area.data() + area.size() - stream.size(),
                                static_cast<uint32_t>(stream.size())));
  EXPECT_EQ(area, in);
}

// The literal code assignment is frozen (archive/FORMAT.md), and the test writer, which builds
// it from that description alone, agrees with the decoder on every byte.
TEST(Explode, LiteralCodeAssignmentIsFrozen) {
  int perLength[14] = {};
  uint8_t lengths[256];
  for (int b = 0; b < 256; ++b) {
    lengths[b] = static_cast<uint8_t>(ExplodeLiteralCodeLength(static_cast<uint8_t>(b)));
    ++perLength[lengths[b]];
    EXPECT_EQ(lengths[b], archivefixtures::LiteralCodeLength(static_cast<uint8_t>(b))) << b;
  }
  const int want[14] = {0, 0, 0, 0, 1, 11, 20, 21, 16, 7, 5, 10, 91, 74};
  for (int len = 0; len < 14; ++len) EXPECT_EQ(perLength[len], want[len]) << len;
  EXPECT_EQ(lengths[164], 4);
  for (int b : {2, 20, 77, 96, 104, 127, 133, 135, 155, 167, 206}) EXPECT_EQ(lengths[b], 5) << b;
  uint8_t digest[16];
  Zendra::Md5Digest(digest, lengths, 256);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_STREQ(hex, "25d7b5fe7f35a529126062f098ff9886");
}

}  // namespace
}  // namespace System_ZComp
