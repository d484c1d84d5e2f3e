/*
 * Checks the memory handler's bounds rules and its counted lifetime. Read and Write build the
 * queries, which go straight to Execute, and the cases compare the result record with the bytes
 * actually in the buffer. Each handler starts with a count of 0, so it is put in a
 * QueryHandlerPtr, which deletes it when the case ends.
 */
#include "content/io/query_handler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "content/core/test_log_capture.h"

namespace quarn {
namespace {

QueryParams Read(Span span, void* buffer) {
  QueryParams q;
  q.kind = QUERY_READ;
  q.span = span;
  q.buffer = buffer;
  return q;
}

QueryParams Write(Span span, const void* buffer) {
  QueryParams q;
  q.kind = QUERY_WRITE;
  q.span = span;
  q.buffer = const_cast<void*>(buffer);
  return q;
}

TEST(MemoryBufferHandlerTest, ReadsAreClampedToTheBuffer) {
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  MemoryBufferHandler* h = MemoryBufferHandler::MakeCopy(data.data(), data.size());
  QueryHandlerPtr handle(h);
  uint8_t out[20] = {};
  // Only bytes 90 to 99 exist, so 10 of the 20 requested are copied and the rest of out is left
  // alone.
  QueryResult r = h->Execute(Read(Span{90, 20}, out));
  EXPECT_EQ(r.result, E_SUCCESS);
  EXPECT_EQ(r.transferred, 10u);
  EXPECT_EQ(r.totalSize, 100u);
  EXPECT_EQ(out[0], 90);
  EXPECT_EQ(out[9], 99);
  r = h->Execute(Read(Span{200, 5}, out));
  EXPECT_EQ(r.transferred, 0u);
  r = h->Execute(Read(Span::Whole(), nullptr));  // a size question
  EXPECT_EQ(r.totalSize, 100u);
  QueryParams size;
  size.kind = QUERY_SIZE;
  EXPECT_EQ(h->Execute(size).totalSize, 100u);
}

TEST(MemoryBufferHandlerTest, WritePastTheEndIsRefused) {
  MemoryBufferHandler* h = new MemoryBufferHandler(tzl::Allocate(16), 16);
  QueryHandlerPtr handle(h);
  std::memset(h->data(), 0, 16);
  const char text[] = "0123456789abcdefXYZ";
  QueryResult r = h->Execute(Write(Span{10, 6}, text));
  EXPECT_EQ(r.result, E_SUCCESS);
  EXPECT_EQ(r.transferred, 6u);
  EXPECT_EQ(std::memcmp(h->data() + 10, "012345", 6), 0);
  testing::LogCapture log("MemoryBufferHandler");
  // Bytes 12 to 17 would pass the end at 16. The four that would fit are not written either, so
  // the earlier text at 10 to 15 must be intact.
  r = h->Execute(Write(Span{12, 6}, text));
  EXPECT_EQ(r.result, E_INSUFFICIENT_CAPACITY);
  EXPECT_EQ(r.transferred, 0u);
  EXPECT_EQ(std::memcmp(h->data() + 10, "012345", 6), 0);  // nothing was written
  EXPECT_TRUE(log.Contains("Exceeded memory boundary: (12, 6)"));
  // An offset + size that wraps around is refused too.
  r = h->Execute(Write(Span{8, ~uint64_t{0} - 4}, text));
  EXPECT_EQ(r.result, E_INSUFFICIENT_CAPACITY);
  // The same write that was refused before now ends at 18, inside the new 32 bytes, which shows
  // that the size changed along with the buffer.
  h->SetBuffer(tzl::Allocate(32), 32);
  EXPECT_EQ(h->Execute(Write(Span{12, 6}, text)).result, E_SUCCESS);
}

// The last release destroys the handler.
TEST(MemoryBufferHandlerTest, CountedLifetime) {
  // Static because a member function of a local struct cannot use an automatic variable of the
  // enclosing function.
  static int destroyed = 0;
  struct Probe : MemoryBufferHandler {
    ~Probe() override { ++destroyed; }
  };
  Probe* p = new Probe;
  EXPECT_EQ(p->RefCount(), 0u);
  {
    QueryHandlerPtr a(p);
    QueryHandlerPtr b = a;
    EXPECT_EQ(p->RefCount(), 2u);
  }
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace quarn
