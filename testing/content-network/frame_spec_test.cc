// Frame specs: the grammar, how a spec cuts data into blocks, the ESpec texts, and the streaming
// writer's frames (the same bytes as the frame writer's own assembly).
#include "testing/content-network/frame_spec.h"

#include <gtest/gtest.h>

#include "testing/content-network/round_trip_test_util.h"

namespace contentnetwork::test {
namespace {

TEST(FrameSpec, ParsesAndNormalises) {
  const std::pair<const char*, const char*> cases[] = {
      {"Z", "Z"},
      {"z:64k", "Z:65536"},
      {"flat:N", "flat:N"},
      {"EZ", "ESZ"},
      {"EA4:1M", "EA4:1048576"},
      {"N:100,Z:4K", "N:100,Z:4096"},
      {"F(flat:Z):4K", "F(flat:Z):4096"},
      {"F(N:10,EZ:1K)", "F(N:10,ESZ:1024)"},
  };
  // The normal form is parsed again to show that it is stable: "z:64k" becomes "Z:65536", which
  // then stays as it is.
  for (const auto& [text, normal] : cases) {
    const FrameSpec spec = ParseFrameSpec(text);
    EXPECT_EQ(spec.Text(), normal) << text;
    EXPECT_EQ(ParseFrameSpec(spec.Text()).Text(), normal) << text;
  }
  // The encrypted block sits inside 'F', so this passes only if the search goes down into nested
  // frames.
  EXPECT_TRUE(ParseFrameSpec("F(N:10,EZ)").UsesEncryption());
  EXPECT_FALSE(ParseFrameSpec("F(N:10,Z)").UsesEncryption());
}

TEST(FrameSpec, RefusesBadText) {
  // The texts fail at different stages: "N,Z" after all blocks are read, "EAF" because a nested
  // frame can't be an inner mode, "Z:99999999999" at the 32-bit limit, and "Z Z" only at the check
  // for leftover text.
  for (const char* text : {"", "Q", "Z:", "Z:0", "Z:4X", "N,Z", "E", "EX", "EAF", "F", "F(Z", "F()", "Z,",
                           "flat:", "Z:99999999999", "Z Z"}) {
    EXPECT_THROW(ParseFrameSpec(text), std::invalid_argument) << text;
  }
}

TEST(FrameSpec, CutsDataIntoBlocks) {
  struct Case {
    const char* spec;
    uint64_t size;
    std::vector<size_t> blocks;
  };
  // Covers the edges of the cut: 10000 bytes in 4K blocks leave 1808, 8192 leave no empty block
  // behind, empty data still makes one block, and 50 bytes under "N:100,Z:4K" never reach the
  // second rule.
  const Case cases[] = {
      {"Z", 10000, {10000}},
      {"Z:4K", 10000, {4096, 4096, 1808}},
      {"Z:4K", 8192, {4096, 4096}},
      {"Z:4K", 0, {0}},
      {"N:100,Z:4K", 50, {50}},
      {"N:100,Z:4K", 5000, {100, 4096, 804}},
      {"N:100,N:200,Z", 5000, {100, 200, 4700}},
      {"flat:Z:4K", 4096, {4096}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> sizes;
    for (const auto& b : LayOut(ParseFrameSpec(c.spec), c.size, nullptr)) sizes.push_back(b.size);
    EXPECT_EQ(sizes, c.blocks) << c.spec << " over " << c.size;
  }
  // One byte more than the block holds makes a second block, which a flat frame can't have.
  EXPECT_THROW(LayOut(ParseFrameSpec("flat:Z:4K"), 4097, nullptr), std::invalid_argument);
  // The missing key is noticed although the 'E' block is nested, since laying out the outer block
  // lays out the inner frame too.
  EXPECT_THROW(LayOut(ParseFrameSpec("F(EZ)"), 10, nullptr), std::invalid_argument);
}

TEST(FrameSpec, NamesItsEncodingSpecification) {
  // Only the name shows up in the expected texts, as hex; the value is never printed.
  const CryptKey key{{1, 2, 3, 4, 5, 6, 7, 8}, Bytes(16, 9)};
  const std::pair<const char*, const char*> cases[] = {
      {"Z", "b:{*=z}"},
      {"flat:Z", "z"},
      {"Z:64K", "b:{64K*=z}"},
      {"N:100,Z:4K", "b:{100=n,4K*=z}"},
      {"EZ", "b:{*=e:{0102030405060708,s,z}}"},
      {"flat:EA4", "e:{0102030405060708,a,4}"},
      {"F(Z:1M)", "b:{*=b:{1M*=z}}"},
  };
  for (const auto& [spec, espec] : cases) EXPECT_EQ(ESpecText(ParseFrameSpec(spec), &key), espec) << spec;
}

TEST(FrameSpec, StreamingWriterMatchesTheFrameWriter) {
  const Bytes data = Sample(50000, 7);
  // No spec here encrypts, because both writers are given a null key. "F(Z:1K):8K" cuts 50000
  // bytes into six outer blocks of 8192 and one of 848, so nested frames of eight blocks and of
  // one are both compared.
  for (const char* spec : {"N", "Z", "4", "flat:N", "flat:4", "Z:4K", "N:100,Z:4K", "F(Z:1K):8K", "F(flat:N)"}) {
    const FrameSpec s = ParseFrameSpec(spec);
    MemorySink memory;
    const WrittenFrame w = WriteFrame(s, nullptr, data, memory);
    const framewriter::Frame reference =
        framewriter::WriteFrame(LayOut(s, data.size(), nullptr), s.table, data.data(), data.size());
    EXPECT_EQ(memory.bytes, reference.bytes) << spec;
    EXPECT_EQ(w.ekey, Bytes(reference.ekey.begin(), reference.ekey.end())) << spec;
    EXPECT_EQ(w.headerSize, reference.headerSize) << spec;
    EXPECT_EQ(w.size, reference.bytes.size()) << spec;
    EXPECT_EQ(w.ckey, fixtures::Md5(data)) << spec;
  }
  // A frame written after other bytes starts where the sink stood.
  MemorySink memory;
  // With three bytes already in the sink, a header written back at offset 0 instead of the frame's
  // start would damage them and leave the frame unreadable.
  memory.bytes = {1, 2, 3};
  const WrittenFrame w = WriteFrame(ParseFrameSpec("Z:1K"), nullptr, data, memory);
  EXPECT_EQ(w.size, memory.bytes.size() - 3);
  EXPECT_EQ(DecodeFrame(Bytes(memory.bytes.begin() + 3, memory.bytes.end())).bytes, data);
}

}  // namespace
}  // namespace contentnetwork::test
