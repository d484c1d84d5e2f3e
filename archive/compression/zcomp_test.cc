/*
 * Checks the block format from both sides: samples are compressed with various lists, decoded
 * again and compared, and hand-built or damaged blocks must be refused. Two helpers carry most
 * tests: one turns an input and a list into a block cut to its length, the other decodes a block
 * against a given capacity. That capacity matters throughout, because a block as long as the
 * capacity is read as stored data. Error records outlive a call, so tests that compare the error
 * text clear the records first. The last tests cover zlib's window size, its arena and concurrent
 * use.
 */
#include "archive/compression/zcomp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/compression/test_inputs.h"
#include "archive/compression/zero_run.h"
#include "archive/compression/zlib_stage.h"
#include "base/file/file.h"
#include "testing/archive-fixtures/implode_writer.h"

namespace System_ZComp {
namespace {

using archivetest::Bytes;

// The initial 0xCC is neither 0 nor 1, so a Compress that leaves the flag unset fails the
// comparisons.
struct Block {
  Bytes bytes;
  uint8_t needsChecksum = 0xCC;
};

// The capacity is 8 bytes above the input length, which shows that Compress judges savings by the
// source length and not by the capacity. The result is cut to the reported length, so its size can
// be compared directly.
Block CompressWith(const Bytes& in, std::vector<uint16_t> list) {
  Block b;
  b.bytes.assign(in.size() + 8, 0xEE);
  uint32_t n = static_cast<uint32_t>(b.bytes.size());
  EXPECT_TRUE(Compress(b.bytes.data(), &n, &b.needsChecksum, in.data(), static_cast<uint32_t>(in.size()),
                       static_cast<int>(list.size()), list.data()));
  b.bytes.resize(n);
  return b;
}

// The capacity must be the exact uncompressed length when the block may be stored data, since
// equality of the two lengths is the only sign of it. After a failure *out still has the full
// capacity, and its content means nothing.
bool DecompressTo(const Bytes& block, uint32_t capacity, Bytes* out) {
  out->assign(capacity, 0xEE);
  uint32_t n = capacity;
  if (!Decompress(out->data(), &n, block.data(), static_cast<uint32_t>(block.size()))) return false;
  out->resize(n);
  return true;
}

// Gives "code message", or an empty string when there is no record. A record from an earlier call
// would show up here too, hence the ClearErrors before the calls under test.
std::string LastErrorText() {
  const Halvorn::File::ErrorRecord* e = Halvorn::File::GetErrorMessages();
  return e ? std::to_string(e->code) + " " + e->message : "";
}

// Every sample through every list: the block decodes to the input, is never longer than it,
// carries a type byte exactly when it is shorter, and says whether it needs a checksum.
TEST(ZComp, EveryListRoundTrips) {
  // The empty list, the imploding type and the two reserved types offer no usable method, so these
  // lists must yield stored data. The last list gives zlib two different levels beside a zero-run
  // entry.
  const std::vector<std::vector<uint16_t>> lists = {
      {},
      {ListEntry(TYPE_ZLIB)},
      {ListEntry(TYPE_ZERO_RUN)},
      {ListEntry(TYPE_ZERO_RUN_ZLIB)},
      {ListEntry(TYPE_ZLIB), ListEntry(TYPE_ZERO_RUN)},
      {ListEntry(TYPE_IMPLODE)},
      {ListEntry(TYPE_RESERVED_10), ListEntry(TYPE_RESERVED_30)},
      {ListEntry(TYPE_ZERO_RUN), ListEntry(TYPE_ZLIB, 1), ListEntry(TYPE_ZERO_RUN_ZLIB, 2)},
  };
  for (const auto& [name, in] : archivetest::SampleInputs()) {
    for (size_t l = 0; l < lists.size(); ++l) {
      const Block b = CompressWith(in, lists[l]);
      ASSERT_LE(b.bytes.size(), in.size()) << name << " list " << l;
      if (in.empty()) continue;  // a block of 0 bytes is never decoded
      Bytes back;
      ASSERT_TRUE(DecompressTo(b.bytes, static_cast<uint32_t>(in.size()), &back)) << name << " list " << l;
      EXPECT_EQ(back, in) << name << " list " << l;
      if (b.bytes.size() == in.size()) {
        EXPECT_EQ(b.bytes, in) << name << " list " << l;
        EXPECT_EQ(b.needsChecksum, 1) << name;
      } else {
        // Only plain zlib (0x02) reports 0. The chain 0x22 also ends in a zlib stream, yet it
        // reports 1 like the zero-run code.
        EXPECT_EQ(b.needsChecksum, b.bytes[0] == TYPE_ZLIB ? 0 : 1) << name << " list " << l;
      }
    }
  }
}

// Random bytes leave deflate nothing to remove, and the zero-run code adds a 4-byte header plus
// one control byte per 128 literals. Every entry therefore fails to save two bytes.
TEST(ZComp, MethodsThatCannotShrinkGiveStoredData) {
  Bytes noise(4096);
  std::mt19937 rng(5);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  Block b = CompressWith(noise, {ListEntry(TYPE_ZLIB), ListEntry(TYPE_ZERO_RUN), ListEntry(TYPE_ZERO_RUN_ZLIB)});
  EXPECT_EQ(b.bytes, noise);
  EXPECT_EQ(b.needsChecksum, 1);
  // Imploding is decode-only: the list {0x08} always stores.
  const Bytes zeros(4096, 0);
  b = CompressWith(zeros, {ListEntry(TYPE_IMPLODE)});
  EXPECT_EQ(b.bytes, zeros);
  EXPECT_EQ(b.needsChecksum, 1);
}

// Zero-run output of n - 1 bytes saves only one byte: stored. n - 2 bytes: kept.
TEST(ZComp, CompressionMustSaveTwoPayloadBytes) {
  // Coded size: 4 for the length header, 1 + 2 for "ab", 1 for the eight zeros, and 1 + 2 for the
  // tail "cd", which makes 11. With the type byte the block would be 12 bytes, as long as the
  // input, and would be read as stored data.
  Bytes eight = {'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 'c', 'd'};  // 12 bytes -> 11 coded
  Block b = CompressWith(eight, {ListEntry(TYPE_ZERO_RUN)});
  EXPECT_EQ(b.bytes, eight);
  Bytes nine = {'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 'c', 'd'};  // 13 bytes -> 11 coded
  b = CompressWith(nine, {ListEntry(TYPE_ZERO_RUN)});
  // The ninth zero still fits in the same control byte, so the payload stays at 11 and the type
  // byte makes 12, one less than the input.
  ASSERT_EQ(b.bytes.size(), 12u);
  EXPECT_EQ(b.bytes[0], TYPE_ZERO_RUN);
  EXPECT_EQ(b.needsChecksum, 1);
}

// Equal payloads go to the later entry. Inputs where deflate and the zero-run code give the
// same length are searched for (the zlib version decides which ones they are).
TEST(ZComp, TiesGoToTheLaterEntry) {
  std::mt19937 rng(99);
  Bytes tie;
  for (int attempt = 0; attempt < 20000 && tie.empty(); ++attempt) {
    Bytes in;
    const size_t pieces = 1 + rng() % 8;
    const uint32_t alphabet = 2 + rng() % 200;
    for (size_t p = 0; p < pieces; ++p) {
      const size_t literals = rng() % 40;
      // Literals run from 1 to at most 201 and are never zero, so the zero runs are exactly the
      // ones inserted after them.
      for (size_t k = 0; k < literals; ++k) in.push_back(static_cast<uint8_t>(1 + rng() % alphabet));
      in.insert(in.end(), 3 + rng() % 200, 0);
    }
    // The capacity is one below the input length, so an encoding that saves nothing fails here.
    uint32_t zlibLength = static_cast<uint32_t>(in.size()) - 1, zeroLength = zlibLength;
    Bytes a(in.size()), b(in.size());
    // The tie must also be shorter than the input by at least two bytes. Otherwise both entries
    // would lose to stored data and byte 0 would not be a type.
    if (DeflateStage(a.data(), &zlibLength, in.data(), static_cast<uint32_t>(in.size()), 0) &&
        ZeroRunEncode(b.data(), &zeroLength, in.data(), static_cast<uint32_t>(in.size())) && zlibLength == zeroLength &&
        zlibLength < in.size() - 1)
      tie = in;
  }
  ASSERT_FALSE(tie.empty()) << "no tie found";
  EXPECT_EQ(CompressWith(tie, {ListEntry(TYPE_ZLIB), ListEntry(TYPE_ZERO_RUN)}).bytes[0], TYPE_ZERO_RUN);
  EXPECT_EQ(CompressWith(tie, {ListEntry(TYPE_ZERO_RUN), ListEntry(TYPE_ZLIB)}).bytes[0], TYPE_ZLIB);
}

TEST(ZComp, CompressesAndDecompressesInPlaceAndOverlapping) {
  for (const auto& [name, in] : archivetest::SampleInputs()) {
    if (in.empty()) continue;
    const std::vector<uint16_t> list = {ListEntry(TYPE_ZERO_RUN), ListEntry(TYPE_ZLIB), ListEntry(TYPE_ZERO_RUN_ZLIB)};
    const Block expected = CompressWith(in, list);
    // Shift 0 makes source and destination start at the same byte; 1 and 7 let output overrun
    // input that lies just ahead of it.
    for (size_t shift : {size_t{0}, size_t{1}, size_t{7}}) {
      // The source lies `shift` bytes behind the destination's start, in one buffer.
      Bytes buffer(in.size() + shift + 8, 0);
      std::memcpy(buffer.data() + shift, in.data(), in.size());
      uint32_t n = static_cast<uint32_t>(in.size() + 8);
      uint8_t needs = 0;
      ASSERT_TRUE(Compress(buffer.data(), &n, &needs, buffer.data() + shift, static_cast<uint32_t>(in.size()),
                           static_cast<int>(list.size()), list.data()));
      // Overlap must not change the result, so the block has to match the one made in separate
      // buffers byte for byte.
      ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + n), expected.bytes) << name << " shift " << shift;
      // Decode with the block at the end of the output area, as sector reads do.
      Bytes out(in.size() + shift);
      std::memcpy(out.data() + out.size() - n, expected.bytes.data(), n);
      // The capacity is the input length, without the shift. With the larger buffer size, a stored
      // block would no longer equal the capacity and its first byte would be taken as a type.
      uint32_t produced = static_cast<uint32_t>(in.size());
      ASSERT_TRUE(Decompress(out.data(), &produced, out.data() + out.size() - n, n)) << name;
      EXPECT_EQ(Bytes(out.begin(), out.begin() + produced), in) << name << " shift " << shift;
    }
  }
}

TEST(ZComp, CompressErrors) {
  const Bytes in(100, 0);
  Bytes out(200);
  uint8_t needs = 0;
  struct Row {
    uint16_t entry;
    const char* want;
  };
  const Row rows[] = {
      {ListEntry(TYPE_LZMA), "18 System_ZComp::Compress - Lzma compression isn't enabled"},
      {ListEntry(0x40), "64 System_ZComp::Compress - Unrecognized Compression Type"},
      {ListEntry(0x01), "1 System_ZComp::Compress - Unrecognized Compression Type"},
  };
  for (const Row& r : rows) {
    Halvorn::File::ClearErrors();
    // The bad entry comes second, after a usable zlib entry, so one bad entry must fail the whole
    // call even though another could compress the data.
    const uint16_t list[2] = {ListEntry(TYPE_ZLIB), r.entry};
    uint32_t n = 200;
    EXPECT_FALSE(Compress(out.data(), &n, &needs, in.data(), 100, 2, list));
    EXPECT_EQ(LastErrorText(), r.want);
  }
  Halvorn::File::ClearErrors();
  // One byte less than the source is refused, although 100 zeros would compress to far less than
  // 99.
  uint32_t n = 99;
  const uint16_t list[1] = {ListEntry(TYPE_ZLIB)};
  EXPECT_FALSE(Compress(out.data(), &n, &needs, in.data(), 100, 1, list));
  EXPECT_EQ(LastErrorText(), "87 System_ZComp::Compress - size error 99 100");
}

TEST(ZComp, DecompressRules) {
  Bytes out;
  Halvorn::File::ClearErrors();
  EXPECT_FALSE(DecompressTo(Bytes{}, 100, &out));
  EXPECT_EQ(LastErrorText(), "87 System_ZComp::Decompress - size error 100 0 0");
  EXPECT_FALSE(DecompressTo(Bytes(101, 0), 100, &out));
  EXPECT_EQ(LastErrorText(), "87 System_ZComp::Decompress - size error 100 101 0");
  // As long as the capacity: stored, whatever the first byte.
  Bytes stored(50, 0x22);
  ASSERT_TRUE(DecompressTo(stored, 50, &out));
  EXPECT_EQ(out, stored);
  // 0x10 and 0x30 are accepted in a compression list but have no decoder. The 4-byte blocks are
  // shorter than the capacity of 100, so byte 0 is read as the type.
  for (uint8_t type : {uint8_t{0x10}, uint8_t{0x30}, uint8_t{0x12}, uint8_t{0x00}, uint8_t{0xFF}}) {
    Halvorn::File::ClearErrors();
    EXPECT_FALSE(DecompressTo(Bytes{type, 1, 2, 3}, 100, &out));
    EXPECT_EQ(LastErrorText(), std::to_string(type) + " System_ZComp::Decompress - Unrecognized Compression Type");
  }
}

// Broken payloads fail without an error record; none writes past the capacity.
TEST(ZComp, DecoderFailuresSetNoError) {
  // Each 50-byte stretch starts with 25 zeros followed by 25 sevens, so both zlib and the zero-run
  // chain shrink it and the type bytes asserted below are certain to be there.
  Bytes in(4000, 7);
  for (size_t i = 0; i < in.size(); i += 50)
    std::fill(in.begin() + static_cast<long>(i), in.begin() + static_cast<long>(i + 25), 0);
  const Block zlib = CompressWith(in, {ListEntry(TYPE_ZLIB)});
  const Block chain = CompressWith(in, {ListEntry(TYPE_ZERO_RUN_ZLIB)});
  ASSERT_EQ(zlib.bytes[0], TYPE_ZLIB);
  ASSERT_EQ(chain.bytes[0], TYPE_ZERO_RUN_ZLIB);
  Bytes corrupt = zlib.bytes;
  corrupt[corrupt.size() / 2] ^= 0x55;
  // A zlib stream ends in a 4-byte checksum, so dropping 3 bytes damages only that. The data
  // itself is complete, and the decoder must still fail.
  Bytes truncated(zlib.bytes.begin(), zlib.bytes.end() - 3);
  const Bytes shortZeroRun = {TYPE_ZERO_RUN, 0, 0, 0x0F, 0xA0, 0x7F};  // announces 4000, gives 130
  const std::vector<std::pair<const char*, Bytes>> rows = {
      {"corrupt zlib", corrupt},
      {"truncated zlib", truncated},
      {"zero-run too short", shortZeroRun},
      {"zero-run header only", {TYPE_ZERO_RUN, 0, 0, 0, 1}},
      {"chain with a broken zlib part", Bytes(chain.bytes.begin(), chain.bytes.end() - 2)},
      {"implode with a bad header", {TYPE_IMPLODE, 2, 6, 0}},
  };
  for (const auto& [name, block] : rows) {
    Halvorn::File::ClearErrors();
    Bytes out;
    EXPECT_FALSE(DecompressTo(block, 4000, &out)) << name;
    EXPECT_EQ(LastErrorText(), "") << name;
  }
  // A stream that decodes to more than the capacity fails.
  Bytes out;
  // The stream holds 4000 bytes, one more than the capacity given here.
  EXPECT_FALSE(DecompressTo(zlib.bytes, 3999, &out));
}

TEST(ZComp, ImplodedBlocksDecode) {
  for (const auto& [name, in] : archivetest::SampleInputs()) {
    if (in.empty()) continue;
    // Compress cannot produce this type, so the block is put together by hand from the type byte
    // and the stream of the fixture writer.
    Bytes block = {TYPE_IMPLODE};
    const Bytes stream = archivefixtures::Implode(in, 1, 6);
    block.insert(block.end(), stream.begin(), stream.end());
    if (block.size() >= in.size()) continue;  // would be taken as stored
    Bytes out;
    ASSERT_TRUE(DecompressTo(block, static_cast<uint32_t>(in.size()), &out)) << name;
    EXPECT_EQ(out, in) << name;
  }
}

// The expected value is the smallest exponent from 8 to 15 whose power of two covers the input:
// 4096 fits in 2^12, 4097 needs 13, and 1 MiB stops at 15.
TEST(ZlibStage, WindowFollowsTheInputLength) {
  const std::pair<uint32_t, int> rows[] = {{0, 8},     {256, 8},    {257, 9},    {512, 9},
                                           {1024, 10}, {2048, 11},  {4096, 12},  {4097, 13},
                                           {8192, 13}, {16384, 14}, {16385, 15}, {1u << 20, 15}};
  for (auto [n, bits] : rows) EXPECT_EQ(WindowBitsFor(n), bits) << n;
}

// Sector-sized blocks take all of zlib's memory from the thread's arena.
TEST(ZlibStage, SectorBlocksStayInTheArena) {
  const auto samples = archivetest::SampleInputs();
  // The counter is compared before and after, so requests that earlier tests made outside the
  // arena do not matter.
  const uint64_t before = ArenaMisses();
  for (const auto& [name, in] : samples) {
    for (size_t offset = 0; offset + 4096 <= in.size(); offset += 4096) {
      Bytes chunk(in.begin() + static_cast<long>(offset), in.begin() + static_cast<long>(offset + 4096));
      const Block b = CompressWith(chunk, {ListEntry(TYPE_ZLIB)});
      Bytes back;
      ASSERT_TRUE(DecompressTo(b.bytes, 4096, &back));
    }
  }
  // A 64 KiB block with the full window fits as well.
  const Block big = CompressWith(Bytes(65536, 3), {ListEntry(TYPE_ZLIB, 1)});
  Bytes back;
  ASSERT_TRUE(DecompressTo(big.bytes, 65536, &back));
  EXPECT_EQ(ArenaMisses(), before);
}

// Each thread has its own arena: concurrent calls do not disturb each other.
TEST(ZComp, ConcurrentThreads) {
  const auto samples = archivetest::SampleInputs();
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the joins below make the
  // counts visible before they are read.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Adding the thread number to the round puts the threads on different samples at the same
        // time, so mixed-up state would show as wrong output.
        const Bytes& in = samples[(t + round) % samples.size()].second;
        if (in.empty()) continue;
        const std::vector<uint16_t> list = {ListEntry(TYPE_ZLIB), ListEntry(TYPE_ZERO_RUN_ZLIB)};
        Bytes block(in.size() + 8);
        uint32_t n = static_cast<uint32_t>(block.size());
        uint8_t needs = 0;
        Bytes back(in.size());
        uint32_t m = static_cast<uint32_t>(in.size());
        if (!Compress(block.data(), &n, &needs, in.data(), static_cast<uint32_t>(in.size()), 2, list.data()) ||
            (n > 0 && !Decompress(back.data(), &m, block.data(), n)) || (n > 0 && back != in))
          ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace System_ZComp
