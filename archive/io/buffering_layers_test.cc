// The unbuffered, align-unit and write-verification layers: over a recording stand-in for the
// layers below (which can corrupt what is read back), and over real files.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format/archive_flags.h"
#include "archive/io/archive_file.h"
#include "archive/io/buffering_layers.h"
#include "archive/io/io_stack.h"
#include "base/file/file.h"
#include "platform/process/sandbox_test_util.h"

namespace System_Zendra {
namespace {

using namespace Zendra;
using Bytes = std::vector<uint8_t>;

// The layers below: a file in memory that records every transfer.
struct Recorded {
  int op;
  // The length asked for, logged before a read is cut at the end of the data, so a test can see a
  // request that reaches past it.
  uint64_t offset;
  uint64_t length;
};
struct Lower {
  Bytes data;
  std::vector<Recorded> log;
  bool corruptReads = false;
} g_lower;

bool LowerOpen(IOLayer*, IORequest*) { return true; }
bool LowerClose(IOLayer*, IORequest*) { return true; }
bool LowerRead(IOLayer*, IORequest* r) {
  // Testing the offset first keeps the unsigned subtraction from wrapping. With 100 bytes held, a
  // read of 30 at 90 moves 10, and a read at 100 or beyond moves 0.
  const uint64_t n = r->offset >= g_lower.data.size()
                         ? 0
                         : std::min<uint64_t>(static_cast<uint32_t>(r->size), g_lower.data.size() - r->offset);
  g_lower.log.push_back({IO_READ, r->offset, static_cast<uint32_t>(r->size)});
  if (n) std::memcpy(r->buffer, g_lower.data.data() + r->offset, n);
  // Flips one bit in the caller's copy only. The stored bytes stay right, so a failure can come
  // only from comparing what was read back.
  if (n && g_lower.corruptReads) static_cast<uint8_t*>(r->buffer)[n / 2] ^= 1;
  r->size = static_cast<int32_t>(n);
  return n > 0 || r->size == 0;
}
bool LowerWrite(IOLayer*, IORequest* r) {
  const uint64_t end = r->offset + static_cast<uint32_t>(r->size);
  g_lower.log.push_back({IO_WRITE, r->offset, static_cast<uint32_t>(r->size)});
  // Grows but never shrinks. A write that starts past the end leaves zeros in the gap, because
  // resize value-initializes the new bytes.
  if (end > g_lower.data.size()) g_lower.data.resize(end);
  std::memcpy(g_lower.data.data() + r->offset, r->buffer, static_cast<uint32_t>(r->size));
  return true;
}
bool LowerGetSize(IOLayer*, IORequest* r) {
  // The size travels back in the 64-bit offset field; the request's size field is only a signed
  // 32-bit count.
  r->offset = g_lower.data.size();
  return true;
}
bool LowerSetSize(IOLayer*, IORequest* r) {
  g_lower.data.resize(r->offset);
  return true;
}
bool LowerFlush(IOLayer*, IORequest*) { return true; }

// A stack of one layer over the stand-in.
class OneLayer {
 public:
  // The stack pointer and the next pointer lead into this object, so it must stay where it was
  // built. Fill g_lower.data beforehand: the file size is copied from it here.
  explicit OneLayer(const IOLayer& layer) {
    m_lower.operations[IO_OPEN] = &LowerOpen;
    m_lower.operations[IO_CLOSE] = &LowerClose;
    m_lower.operations[IO_READ] = &LowerRead;
    m_lower.operations[IO_WRITE] = &LowerWrite;
    m_lower.operations[IO_GET_SIZE] = &LowerGetSize;
    m_lower.operations[IO_SET_SIZE] = &LowerSetSize;
    m_lower.operations[IO_FLUSH] = &LowerFlush;
    m_top = layer;
    m_top.next = &m_lower;
    for (int i = 0; i < IO_OPERATION_COUNT; ++i) {
      if (!m_top.operations[i]) m_top.operations[i] = m_lower.operations[i];
    }
    m_file = AllocateArchiveFile();
    m_file->stack = &m_top;
    m_file->entry.fileSize = g_lower.data.size();
    IORequest open;
    m_handle = OpenOnStack(m_file, &open);
  }
  ArchiveFileHandle& handle() { return m_handle; }

 private:
  IOLayer m_lower;
  IOLayer m_top;
  ArchiveFile* m_file;
  // Declared last and so destroyed first, while both layer nodes still exist.
  ArchiveFileHandle m_handle;
};

// The same size and seed give the same bytes again, so a test can rebuild its expected data
// instead of keeping the original buffer.
Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

class BufferingLayers : public platform::testing_util::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    g_lower = Lower();
  }
  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a test opens the path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(BufferingLayers, PlainFileStacks) {
  auto layers = [](uint32_t openFlags) {
    uint32_t own[16];
    // Only the shape of the stack matters here, so no test file is needed.
    const std::string path = "/dev/null";
    ArchiveFileHandle h = OpenPlainFile(path.c_str(), openFlags);
    const int n = DescribeStack(h.file()->stack, own, 16);
    return std::vector<uint32_t>(own, own + n);
  };
  const uint32_t shift = STACK_NO_OFFSET_SHIFT;
  EXPECT_EQ(layers(OPEN_UNBUFFERED), (std::vector<uint32_t>{STACK_UNBUFFERED, shift, STACK_FILE, STACK_TERMINAL}))
      << "0x40 asks for the align unit too, which comes only with write verification";
  // The align unit sits above the verifier because the verifier refuses writes that do not start
  // at a block boundary.
  EXPECT_EQ(layers(OPEN_WRITE_VERIFY),
            (std::vector<uint32_t>{STACK_ALIGN_UNIT, STACK_WRITE_VERIFY, shift, STACK_FILE, STACK_TERMINAL}));
}

TEST_F(BufferingLayers, UnbufferedTransfersThroughTheBounceBuffer) {
  const Bytes original = Pattern(10000, 1);
  const std::string path = WriteFile("u.bin", original);
  {
    ArchiveFileHandle h = OpenPlainFile(path.c_str(), OPEN_WRITE | OPEN_UNBUFFERED);
    ASSERT_TRUE(h);
    // An odd buffer and count go through the aligned buffer: the bytes behind the padded piece
    // are kept.
    const Bytes ten = Pattern(11, 2);
    // Adding 1 makes the source address odd. The range 100 to 109 also starts and ends inside a
    // sector, so its neighbours survive only if the layer merges the new bytes with what is on
    // disk.
    ASSERT_TRUE(h.Write(ten.data() + 1, 100, 10));
    Bytes back(3001, 0);
    uint32_t done = 0;
    // The range 9500 to 12499 crosses the end at 10000, which leaves 500 bytes to report.
    ASSERT_TRUE(h.Read(back.data() + 1, 9500, 3000, &done));
    EXPECT_EQ(done, 500u) << "a read at the end reports only the bytes that exist";
    EXPECT_EQ(Bytes(back.begin() + 1, back.begin() + 501), Bytes(original.begin() + 9500, original.end()));
    // Growing the file: the logical size follows the write, the padding goes at close.
    const Bytes tail = Pattern(1001, 3);
    ASSERT_TRUE(h.Write(tail.data() + 1, 10000, 1000));
    EXPECT_EQ(h.GetSize(), 11000u);
  }
  Bytes expected = original;
  std::copy_n(Pattern(11, 2).begin() + 1, 10, expected.begin() + 100);
  const Bytes tail = Pattern(1001, 3);
  expected.insert(expected.end(), tail.begin() + 1, tail.end());
  // Compared only after the inner scope has closed the handle, since the padding is still allowed
  // on disk before that.
  EXPECT_EQ(ReadFile(path), expected) << "trimmed to the logical size at close";
}

TEST_F(BufferingLayers, AlignUnitRanges) {
  g_lower.data = Pattern(3 * kAlignUnitSize + 500, 4);
  OneLayer stack(AlignUnitLayerTemplate());
  ArchiveFileHandle& h = stack.handle();
  ASSERT_TRUE(h);
  uint8_t byte = 0;
  // A nonzero start proves that the read itself stores the 0.
  uint32_t done = 7;
  EXPECT_TRUE(h.Read(&byte, g_lower.data.size(), 1, &done));
  EXPECT_EQ(done, 0u) << "a read at the logical size gives 0 bytes";
  // Drops earlier errors so that the message checked below can only come from the next read.
  Halvorn::File::ClearErrors();
  EXPECT_FALSE(h.Read(&byte, g_lower.data.size() + 1, 1, &done));
  ASSERT_NE(Halvorn::File::GetErrorMessages(), nullptr);
  EXPECT_EQ(Halvorn::File::GetErrorMessages()->code, 10);
  EXPECT_EQ(Halvorn::File::GetErrorMessages()->message, "IOAlignUnit::Read - Range Error");
  // One byte written into a cached unit reads back before any flush, and nothing reached below.
  const uint8_t x = 0x5A;
  ASSERT_TRUE(h.Write(&x, kAlignUnitSize + 12345, 1));
  g_lower.log.clear();
  ASSERT_TRUE(h.Read(&byte, kAlignUnitSize + 12345, 1, &done));
  EXPECT_EQ(byte, 0x5A);
  EXPECT_TRUE(g_lower.log.empty());
  // Reads that end at the file's end are not padded to a unit.
  Bytes rest(2 * kAlignUnitSize + 500);
  ASSERT_TRUE(h.Read(rest.data(), kAlignUnitSize, static_cast<uint32_t>(rest.size()), &done));
  EXPECT_EQ(done, rest.size());
  // Index 12345 is file offset kAlignUnitSize + 12345, the byte written above; a large read must
  // not return the older byte in its place.
  EXPECT_EQ(rest[12345], 0x5A);
  ASSERT_FALSE(g_lower.log.empty());
  // The last unit holds 500 bytes. A request padded to a whole unit would end at 4 MB instead of 3
  // MB + 500 and fail here.
  EXPECT_EQ(g_lower.log.back().offset + g_lower.log.back().length, g_lower.data.size());
}

TEST_F(BufferingLayers, AlignUnitWritesWholeUnitsInOrder) {
  OneLayer stack(AlignUnitLayerTemplate());
  ArchiveFileHandle& h = stack.handle();
  // Three units and 777 bytes touch four units, exactly the number of slots, so no unit has to be
  // evicted before the flush.
  const Bytes data = Pattern(3 * kAlignUnitSize + 777, 5);
  // Pieces in reverse order of units, each smaller than a unit.
  for (int unit = 3; unit >= 0; --unit) {
    for (uint64_t at = unit * uint64_t{kAlignUnitSize};
         at < std::min<uint64_t>(data.size(), (unit + 1) * uint64_t{kAlignUnitSize});) {
      // Cuts each piece at the unit's end or the data's end: a full unit takes ten pieces of
      // 100000 and one of 48576, the last unit a single piece of 777.
      const uint64_t n =
          std::min<uint64_t>(100000, std::min<uint64_t>(data.size(), (unit + 1) * uint64_t{kAlignUnitSize}) - at);
      ASSERT_TRUE(h.Write(data.data() + at, at, static_cast<uint32_t>(n)));
      at += n;
    }
  }
  EXPECT_TRUE(g_lower.log.empty()) << "four units stay cached";
  ASSERT_TRUE(h.Flush());
  std::vector<uint64_t> offsets;
  for (const Recorded& r : g_lower.log) {
    if (r.op != IO_WRITE) continue;
    offsets.push_back(r.offset);
    EXPECT_EQ(r.offset % kAlignUnitSize, 0u);
    // Only the last unit may be short, and then it must end exactly at the end of the data.
    EXPECT_TRUE(r.length == kAlignUnitSize || r.offset + r.length == data.size()) << r.offset << " " << r.length;
  }
  EXPECT_EQ(offsets,
            (std::vector<uint64_t>{0, kAlignUnitSize, 2 * uint64_t{kAlignUnitSize}, 3 * uint64_t{kAlignUnitSize}}))
      << "written back in offset order";
  EXPECT_EQ(g_lower.data, data);
}

TEST_F(BufferingLayers, AlignUnitShrinkThenGrowLeavesZeros) {
  g_lower.data = Pattern(kAlignUnitSize, 6);
  OneLayer stack(AlignUnitLayerTemplate());
  ArchiveFileHandle& h = stack.handle();
  uint8_t b = 0;
  uint32_t done = 0;
  ASSERT_TRUE(h.Read(&b, 5000, 1, &done));  // the unit is cached
  // The cached unit still holds the old random bytes beyond 1000. They must not reappear when the
  // write at 3000 grows the file to 3001 bytes.
  ASSERT_TRUE(h.SetSize(1000));
  const uint8_t x = 1;
  ASSERT_TRUE(h.Write(&x, 3000, 1));
  Bytes back(3001);
  ASSERT_TRUE(h.Read(back.data(), 0, 3001, &done));
  EXPECT_EQ(done, 3001u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 1000), Bytes(g_lower.data.begin(), g_lower.data.begin() + 1000));
  EXPECT_EQ(Bytes(back.begin() + 1000, back.begin() + 3000), Bytes(2000, 0)) << "no earlier bytes in the gap";
  EXPECT_EQ(back[3000], 1);
}

TEST_F(BufferingLayers, WriteVerification) {
  OneLayer stack(WriteVerifyLayerTemplate());
  ArchiveFileHandle& h = stack.handle();
  ASSERT_TRUE(h);
  const Bytes data = Pattern(2 * kWriteVerifyBlock + 100, 7);
  EXPECT_FALSE(h.Write(data.data(), 512, 100)) << "not at a block boundary";
  EXPECT_TRUE(g_lower.log.empty()) << "refused without writing";
  // The 100 bytes after the second block are accepted as a short block because they end the file.
  ASSERT_TRUE(h.Write(data.data(), 0, static_cast<uint32_t>(data.size())));
  EXPECT_EQ(g_lower.data, data);
  EXPECT_EQ(h.GetSize(), data.size());
  EXPECT_FALSE(h.Write(data.data(), 0, 100)) << "a write inside the file covers whole blocks";
  // Set only now, so the earlier writes verify cleanly and this whole-block write fails on the
  // comparison alone.
  g_lower.corruptReads = true;
  EXPECT_FALSE(h.Write(data.data(), 0, kWriteVerifyBlock)) << "what reads back differs";
}

TEST_F(BufferingLayers, VerifiedWritesOfARealFile) {
  const std::string path = dir_ + "/v.bin";
  const Bytes data = Pattern(3 * kWriteVerifyBlock + 12345, 8);
  {
    ArchiveFileHandle h = CreatePlainFile(path.c_str(), 0);
    ASSERT_TRUE(h);
  }
  {
    ArchiveFileHandle h = OpenPlainFile(path.c_str(), OPEN_WRITE | OPEN_WRITE_VERIFY);
    ASSERT_TRUE(h);
    for (uint64_t at = 0; at < data.size();) {
      // Pieces of 777777 bytes do not line up with the 1 MB blocks: the second runs from 777777 to
      // 1555553, across the boundary at 1048576. The align unit has to gather them into blocks the
      // verifier accepts.
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(777777, data.size() - at));
      ASSERT_TRUE(h.Write(data.data() + at, at, n)) << at;
      at += n;
    }
    // A failed write-back shows in this result, whereas the handle's destructor has no result to
    // check.
    ASSERT_TRUE(h.Flush());
  }
  EXPECT_EQ(ReadFile(path), data);
}

}  // namespace
}  // namespace System_Zendra
