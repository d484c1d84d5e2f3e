// The content library's sinks as the network library calls them: callbacks of another
// download refused, the buffer sink's limit with a declared and with an unknown size, content
// out of order.
#include "content/download/download_sink.h"

#include <gtest/gtest.h>

#include <string>

#include "content/core/test_log_capture.h"

namespace quarn {
namespace {

// Arguments follow the order identifier, start offset, bytes to come, size of the whole object.
tzl::DownloadResourceInfo Info(uint64_t id, uint64_t offset, uint64_t size, uint64_t total) {
  tzl::DownloadResourceInfo i;
  i.downloadId = id;
  i.offset = offset;
  i.size = size;
  i.totalSize = total;
  return i;
}

// The result points into bytes without copying them. A temporary string lives until the end of the
// full expression, so the tests pass the result straight to OnContent instead of keeping it.
tzl::DownloadContent Content(const std::string& bytes, uint64_t offset) {
  tzl::DownloadContent c;
  c.data = reinterpret_cast<const uint8_t*>(bytes.data());
  c.size = static_cast<uint32_t>(bytes.size());
  c.offset = offset;
  return c;
}

tzl::DownloadRequest Request(uint64_t offset, uint64_t size) {
  tzl::DownloadRequest r;
  r.url.AssignPath("cdn/data/ab/cd/abcd");
  r.offset = offset;
  r.size = size;
  return r;
}

TEST(DownloadSink, KeepsTheRequestInformationProgressAndResult) {
  hvz::intrusive_ptr<DownloadSink> sink(new DownloadSink());
  EXPECT_EQ(sink->info().totalSize, tzl::kDownloadSizeUnknown);
  sink->OnStart(7, Request(100, 50));
  EXPECT_EQ(sink->downloadId(), 7u);
  EXPECT_EQ(sink->request().offset, 100u);
  EXPECT_EQ(sink->request().size, 50u);
  EXPECT_EQ(std::string(sink->request().url.path()), "cdn/data/ab/cd/abcd");
  ASSERT_TRUE(sink->OnInfo(7, Info(7, 100, 50, 1000)));
  EXPECT_EQ(sink->info().totalSize, 1000u);
  ASSERT_TRUE(sink->OnContent(7, Content(std::string(20, 'a'), 100)));
  // The second piece starts where the first ended, 100 + 20 = 120. Its end at 150, less the start
  // at 100, gives the 50 bytes expected below.
  ASSERT_TRUE(sink->OnContent(7, Content(std::string(30, 'b'), 120)));
  EXPECT_EQ(sink->received(), 50u);
  EXPECT_FALSE(sink->complete());
  sink->OnComplete(7, tzl::DOWNLOAD_OK);
  EXPECT_TRUE(sink->complete());
  EXPECT_EQ(sink->result(), tzl::DOWNLOAD_OK);
}

// The foreign callbacks carry values that would show if they were stored: size 99, three received
// bytes and a failure result. The state must still be that of download 3.
TEST(DownloadSink, RefusesCallbacksOfAnotherDownloadAndKeepsItsState) {
  testing::LogCapture log("DownloadSink");
  hvz::intrusive_ptr<DownloadSink> sink(new DownloadSink());
  sink->OnStart(3, Request(0, tzl::kDownloadSizeUnknown));
  ASSERT_TRUE(sink->OnInfo(3, Info(3, 0, 10, 10)));
  EXPECT_FALSE(sink->OnInfo(4, Info(4, 0, 99, 99)));
  EXPECT_FALSE(sink->OnContent(4, Content("xyz", 0)));
  sink->OnComplete(4, tzl::DOWNLOAD_ERR_FAILURE);
  EXPECT_EQ(sink->info().size, 10u);
  EXPECT_EQ(sink->received(), 0u);
  EXPECT_FALSE(sink->complete());
  EXPECT_EQ(sink->result(), tzl::DOWNLOAD_OK);
  // One message each from OnInfo, OnContent and OnComplete, as each goes through CheckId.
  EXPECT_EQ(log.Count(), 3u);
  EXPECT_TRUE(log.Contains("download ID mismatch (expected 3, got 4)"));
}

TEST(DownloadSink, CountsBeyondFourGibibytes) {
  hvz::intrusive_ptr<DownloadSink> sink(new DownloadSink());
  sink->OnStart(1, Request(0, tzl::kDownloadSizeUnknown));
  ASSERT_TRUE(sink->OnInfo(1, Info(1, 0, 6ull << 30, 6ull << 30)));
  // Four bytes are enough to test a large count, because progress comes from the offset: 5 GiB - 4
  // + 4 is 5 GiB. A count cut to 32 bits would read 1 GiB.
  ASSERT_TRUE(sink->OnContent(1, Content("tail", (5ull << 30) - 4)));
  EXPECT_EQ(sink->received(), 5ull << 30);
}

// The download starts at 10, so buffer positions are offsets less 10: "abc" goes to 0 and "def",
// at 13, to 3. Comparing the raw offset with the buffer's size would refuse the first piece.
TEST(DownloadBufferSink, CollectsContentInOrder) {
  hvz::intrusive_ptr<DownloadBufferSink> sink(new DownloadBufferSink());
  sink->OnStart(1, Request(10, 6));
  ASSERT_TRUE(sink->OnInfo(1, Info(1, 10, 6, 100)));
  EXPECT_GE(sink->buffer().capacity(), 6u);
  ASSERT_TRUE(sink->OnContent(1, Content("abc", 10)));
  ASSERT_TRUE(sink->OnContent(1, Content("def", 13)));
  sink->OnComplete(1, tzl::DOWNLOAD_OK);
  EXPECT_EQ(std::string(sink->buffer().begin(), sink->buffer().end()), "abcdef");
}

TEST(DownloadBufferSink, LimitRefusesADeclaredSizeAtInfoAndAnUnknownOneAtTheContent) {
  testing::LogCapture log("DownloadSink");
  hvz::intrusive_ptr<DownloadBufferSink> declared(new DownloadBufferSink(1000));
  declared->OnStart(1, Request(0, tzl::kDownloadSizeUnknown));
  // 1001 is over the limit of 1000, so the download is refused before content arrives.
  EXPECT_FALSE(declared->OnInfo(1, Info(1, 0, 1001, 1001)));
  EXPECT_TRUE(log.Contains("download size (1001 bytes) exceeds size limit (1000 bytes)"));

  hvz::intrusive_ptr<DownloadBufferSink> exact(new DownloadBufferSink(1000));
  exact->OnStart(1, Request(0, tzl::kDownloadSizeUnknown));
  // A size equal to the limit passes, which pins the comparison as strictly greater.
  EXPECT_TRUE(exact->OnInfo(1, Info(1, 0, 1000, 1000)));

  hvz::intrusive_ptr<DownloadBufferSink> unknown(new DownloadBufferSink(1000));
  unknown->OnStart(1, Request(0, tzl::kDownloadSizeUnknown));
  // With an unknown size there is nothing to compare yet, so OnInfo accepts and the limit is left
  // to OnContent.
  ASSERT_TRUE(unknown->OnInfo(1, Info(1, 0, tzl::kDownloadSizeUnknown, tzl::kDownloadSizeUnknown)));
  ASSERT_TRUE(unknown->OnContent(1, Content(std::string(600, 'a'), 0)));
  ASSERT_TRUE(unknown->OnContent(1, Content(std::string(400, 'b'), 600)));
  // 600 + 400 reaches the limit exactly and is kept. This byte would bring the count to 1001, and
  // it is refused before the insertion, so the buffer stays at 1000.
  EXPECT_FALSE(unknown->OnContent(1, Content("c", 1000)));
  EXPECT_TRUE(log.Contains("download size limit exceeded"));
  EXPECT_EQ(unknown->buffer().size(), 1000u);
}

TEST(DownloadBufferSink, ADeclaredSizeAloneMakesNoLargeAllocation) {
  hvz::intrusive_ptr<DownloadBufferSink> sink(new DownloadBufferSink());
  sink->OnStart(1, Request(0, tzl::kDownloadSizeUnknown));
  // One TiB is declared with no limit set, so only kMaxReserve, 16 MiB, holds the reservation
  // down.
  ASSERT_TRUE(sink->OnInfo(1, Info(1, 0, 1ull << 40, 1ull << 40)));
  EXPECT_LE(sink->buffer().capacity(), DownloadBufferSink::kMaxReserve);
}

TEST(DownloadBufferSink, RefusesContentOutOfOrder) {
  testing::LogCapture log("DownloadSink");
  struct Case {
    const char* name;
    uint64_t offset;
  };
  // After "abc" the buffer holds 3 bytes, so 3 is the only offset it accepts. 5 leaves a hole, 0
  // repeats the start and 2 overlaps the last byte; all must leave the buffer unchanged.
  for (const Case& c : {Case{"gap", 5}, Case{"repeat", 0}, Case{"overlap", 2}}) {
    hvz::intrusive_ptr<DownloadBufferSink> sink(new DownloadBufferSink());
    sink->OnStart(1, Request(0, tzl::kDownloadSizeUnknown));
    ASSERT_TRUE(sink->OnInfo(1, Info(1, 0, 10, 10)));
    ASSERT_TRUE(sink->OnContent(1, Content("abc", 0)));
    EXPECT_FALSE(sink->OnContent(1, Content("xyz", c.offset))) << c.name;
    EXPECT_EQ(std::string(sink->buffer().begin(), sink->buffer().end()), "abc") << c.name;
  }
  EXPECT_TRUE(log.Contains("download content delivered out-of-order"));
}

}  // namespace
}  // namespace quarn
