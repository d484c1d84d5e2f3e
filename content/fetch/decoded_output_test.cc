// The decoded output of a fetch: in a file (written at once, or on a thread of its own chunk by
// chunk) and in memory up to its limit, always the same bytes and digest whatever the pieces;
// a write error ends it, and one left unfinished stops its thread.
#include "content/fetch/decoded_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "content/core/key.h"
#include "content/fetch/network_fetch_test_util.h"
#include "content/io/file_buffer_handler.h"
#include "net/base/util.h"
#include "testing/net-bench/files.h"

namespace quarn_ContainerlessUpdate {
namespace {

constexpr size_t kChunk = DecodedOutput::kChunk;

std::string Bytes(size_t n) { return testing::Random(7, n); }

std::string Hex(const uint8_t digest[16]) { return quarn::Key(digest, 16).ToHex(); }

// Writes s in pieces of the given size.
quarn::Result WriteAll(DecodedOutput& out, const std::string& s, size_t piece) {
  for (size_t at = 0; at < s.size(); at += piece) {
    const size_t n = std::min(piece, s.size() - at);
    if (quarn::Result r = out.Write(reinterpret_cast<const uint8_t*>(s.data()) + at, n)) return r;
  }
  return quarn::E_SUCCESS;
}

struct Case {
  const char* name;
  size_t size;
  size_t piece;
};

// Sizes around the chunk boundary and beyond the chunks in flight; pieces smaller than,
// equal to and larger than a chunk.
const Case kCases[] = {
    {"empty", 0, 4096},
    {"one byte", 1, 4096},
    {"just under a chunk", kChunk - 1, 4096},
    {"one chunk", kChunk, kChunk},
    {"a chunk and a byte", kChunk + 1, 7},
    {"more chunks than in flight", (DecodedOutput::kChunksInFlight + 3) * kChunk + 3, 65536 + 11},
    {"pieces larger than a chunk", 5 * kChunk + 100, 3 * kChunk / 2},
};

TEST(DecodedOutput, FileAndMemoryTakeEveryByteWithItsDigest) {
  netbench::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Bytes(c.size);
    // Direct, threaded in whole chunks, and threaded in chunks smaller than the pieces.
    for (const size_t chunk : {size_t{0}, kChunk, size_t{4099}}) {
      const bool threaded = chunk != 0;
      SCOPED_TRACE(threaded ? "threaded, chunk " + std::to_string(chunk) : "direct");
      const std::string path = dir / "out.bin";
      std::remove(path.c_str());
      {
        tzl::RefPtr<quarn::FileBufferHandler> file(new quarn::FileBufferHandler(path, false, false));
        DecodedOutput out(file.get(), true, threaded, threaded ? chunk : kChunk);
        ASSERT_EQ(WriteAll(out, bytes, c.piece), quarn::E_SUCCESS);
        uint8_t digest[16];
        ASSERT_EQ(out.Finish(digest), quarn::E_SUCCESS);
        EXPECT_EQ(out.size(), c.size);
        EXPECT_EQ(Hex(digest), netbench::Md5Hex(bytes));
        file->Close(false);
      }
      EXPECT_TRUE(netbench::ReadFile(path) == bytes);
    }
    DecodedOutput memory(c.size, true);
    ASSERT_EQ(WriteAll(memory, bytes, c.piece), quarn::E_SUCCESS);
    uint8_t digest[16];
    ASSERT_EQ(memory.Finish(digest), quarn::E_SUCCESS);
    EXPECT_EQ(Hex(digest), netbench::Md5Hex(bytes));
    ASSERT_EQ(memory.size(), c.size);
    uint8_t* data = memory.TakeMemory();
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(data), c.size) == bytes);
    tzl::Free(data);
  }
}

TEST(DecodedOutput, MemoryNeverPassesItsLimit) {
  DecodedOutput out(10, false);
  const std::string bytes = Bytes(11);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(out.Write(p, 6), quarn::E_SUCCESS);
  EXPECT_EQ(out.Write(p, 5), quarn::E_INSUFFICIENT_CAPACITY);
  EXPECT_EQ(out.Write(p, 4), quarn::E_SUCCESS);
  EXPECT_EQ(out.Write(p, 1), quarn::E_INSUFFICIENT_CAPACITY);
  EXPECT_EQ(out.size(), 10u);
}

TEST(DecodedOutput, AWriteErrorEndsTheOutput) {
  netbench::TempDir dir;
  const std::string bytes = Bytes(3 * kChunk);
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "direct");
    // A file in a folder that does not exist cannot be written.
    tzl::RefPtr<quarn::FileBufferHandler> file(new quarn::FileBufferHandler(dir / "none/out.bin", false, false));
    DecodedOutput out(file.get(), true, threaded);
    // The threaded writer reports the error at a later write or at the finish.
    const quarn::Result w = WriteAll(out, bytes, 4096);
    const quarn::Result f = out.Finish(nullptr);
    EXPECT_NE(w == quarn::E_SUCCESS ? f : w, quarn::E_SUCCESS);
    if (!threaded) {
      EXPECT_NE(w, quarn::E_SUCCESS);
    }
  }
}

TEST(DecodedOutput, OneLeftUnfinishedStopsItsWriter) {
  netbench::TempDir dir;
  const std::string bytes = Bytes(DecodedOutput::kChunksInFlight * kChunk * 2);
  tzl::RefPtr<quarn::FileBufferHandler> file(new quarn::FileBufferHandler(dir / "out.bin", false, false));
  {
    DecodedOutput out(file.get(), true, true);
    ASSERT_EQ(WriteAll(out, bytes, kChunk), quarn::E_SUCCESS);
  }  // no Finish: the destructor drops what is queued and joins the thread
  EXPECT_LE(file->fileSize(), bytes.size());
}

}  // namespace
}  // namespace quarn_ContainerlessUpdate
