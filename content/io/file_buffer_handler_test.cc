/*
 * Runs the handler against real files in a temporary directory and checks three things: the query
 * results, the files left on disk and the logged text. A log capture listens to one category and
 * has to exist before the call that logs; rename and swap failures arrive under
 * MemoryBufferHandler, the others checked here under FileBufferHandler. The swap tests replace the
 * rename function for the whole process, so their fixture puts it back after each test.
 */
#include "content/io/file_buffer_handler.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "content/core/test_log_capture.h"
#include "content/io/temp_dir_test_util.h"
#include "net/base/file_functions.h"

namespace quarn {
namespace {

QueryParams Query(uint32_t kind, Span span, const void* buffer) {
  QueryParams q;
  q.kind = kind;
  q.span = span;
  // A query has one non-const pointer for both directions. The cast lets literals be passed for
  // writes, where the handler only reads from the buffer.
  q.buffer = const_cast<void*>(buffer);
  return q;
}

class FileBufferHandlerTest : public testing::TempDirTest {};

TEST_F(FileBufferHandlerTest, MissingFileIsCreatedEmpty) {
  FileBufferHandler h(P("new.bin"), false, false);
  char out[4];
  // Nobody calls Open here: the request opens the handler and so creates the file. Its size of 0
  // leaves nothing to read, and out is not touched.
  QueryResult r = h.Execute(Query(QUERY_READ, Span{0, 4}, out));
  EXPECT_EQ(r.result, E_SUCCESS);
  EXPECT_EQ(r.totalSize, 0u);
  EXPECT_EQ(r.transferred, 0u);
  EXPECT_TRUE(Exists(P("new.bin")));
}

TEST_F(FileBufferHandlerTest, WritesSeekOnlyWhenNeededAndReadsBack) {
  FileBufferHandler h(P("data.bin"), false, false);
  const char ten[] = "0123456789";
  EXPECT_EQ(h.Execute(Query(QUERY_WRITE, Span{0, 10}, ten)).transferred, 10u);
  EXPECT_EQ(h.Execute(Query(QUERY_WRITE, Span{10, 10}, ten)).transferred, 10u);
  // Opening puts the position at 0 and the first write leaves it at 10, just where the second
  // begins, so neither needs a seek.
  EXPECT_EQ(h.SeekCountForTesting(), 0u);
  // The position is 20 here, so offset 100 takes one seek and leaves a gap from 20 to 99.
  EXPECT_EQ(h.Execute(Query(QUERY_WRITE, Span{100, 10}, ten)).result, E_SUCCESS);
  EXPECT_EQ(h.SeekCountForTesting(), 1u);
  // The size follows the writes.
  EXPECT_EQ(h.Execute(Query(QUERY_SIZE, Span{}, nullptr)).totalSize, 110u);

  std::vector<char> whole(110), again(110);
  QueryResult r = h.Execute(Query(QUERY_READ, Span::Whole(), whole.data()));
  EXPECT_EQ(r.transferred, 110u);
  // The first read ended at 110, so reading the same bytes again shows that the handler goes back
  // to the start.
  r = h.Execute(Query(QUERY_READ, Span::Whole(), again.data()));
  EXPECT_EQ(r.transferred, 110u);
  EXPECT_EQ(whole, again);
  EXPECT_EQ(std::string(whole.data() + 10, 10), "0123456789");
  char part[20];
  // Only 105 to 109 exist of the 20 bytes asked for; they are the last five digits of the third
  // write.
  r = h.Execute(Query(QUERY_READ, Span{105, 20}, part));
  EXPECT_EQ(r.transferred, 5u);
  EXPECT_EQ(std::string(part, 5), "56789");

  EXPECT_TRUE(h.WriteToFile(P("copy.bin")));
  EXPECT_EQ(ReadFile(P("copy.bin")), ReadFile(P("data.bin")));
  EXPECT_EQ(ReadFile(P("copy.bin")).size(), 110u);
}

TEST_F(FileBufferHandlerTest, ReadOnlyHandlerRefusesWrites) {
  WriteFile(P("ro.bin"), "abc");
  testing::LogCapture log("FileBufferHandler");
  FileBufferHandler h(P("ro.bin"), true, false);
  // The handler itself doesn't refuse the write: the file is open for reading only, so the system
  // call fails and its error is passed on.
  QueryResult r = h.Execute(Query(QUERY_WRITE, Span{0, 3}, "xyz"));
  EXPECT_EQ(r.result, E_IO_ERROR);
  // The expected text stops before the system's error message, which can differ between platforms.
  EXPECT_TRUE(log.Contains("Failed to execute - write fail: " + P("ro.bin") + "(readonly: true), "));
  EXPECT_EQ(ReadFile(P("ro.bin")), "abc");
}

TEST_F(FileBufferHandlerTest, OpenFailures) {
  testing::LogCapture log("FileBufferHandler");
  // Creating a file doesn't create its parent directories, so this open fails.
  FileBufferHandler h(P("missing/dir/file"), false, false);
  EXPECT_EQ(h.Execute(Query(QUERY_READ, Span{0, 1}, nullptr)).result, E_IO_ERROR);
  EXPECT_TRUE(log.Contains("Failed to open file: '" + P("missing/dir/file") + "': "));
  EXPECT_TRUE(log.Contains("FileBufferHandler - Execute error"));
  EXPECT_FALSE(h.WriteToFile(P("out")));
  EXPECT_TRUE(log.Contains("FileBufferHandler - WriteToFile error: '" + P("out") + "'"));

  WriteFile(P("src"), "content");
  FileBufferHandler src(P("src"), true, false);
  EXPECT_FALSE(src.WriteToFile(P("missing/out")));
  EXPECT_TRUE(log.Contains("Failed to create file '" + P("missing/out") + "': "));
  // src is already open: WriteToFile opened it before failing on the destination. Both calls thus
  // return true and log the warning.
  EXPECT_TRUE(src.Open());
  EXPECT_TRUE(src.Open());
  EXPECT_TRUE(log.Contains("Tried to open file twice: '" + P("src") + "'"));
}

TEST_F(FileBufferHandlerTest, DeleteOnDestroyAndClose) {
  {
    // The pointer holds the sole reference, so leaving the block destroys the handler and removes
    // the file.
    QueryHandlerPtr h(new FileBufferHandler(P("temp.bin"), false, true));
    EXPECT_EQ(h->Execute(Query(QUERY_WRITE, Span{0, 2}, "hi")).result, E_SUCCESS);
    EXPECT_TRUE(Exists(P("temp.bin")));
  }
  EXPECT_FALSE(Exists(P("temp.bin")));
  FileBufferHandler keep(P("keep.bin"), false, false);
  EXPECT_EQ(keep.Execute(Query(QUERY_WRITE, Span{0, 4}, "keep")).result, E_SUCCESS);
  keep.Close(false);
  // The size is still known without a descriptor; removing the file below resets it to 0.
  EXPECT_EQ(keep.fileSize(), 4u);
  keep.Close(true);
  EXPECT_FALSE(Exists(P("keep.bin")));
  EXPECT_EQ(keep.fileSize(), 0u);
}

TEST_F(FileBufferHandlerTest, RenameMovesAndReopens) {
  FileBufferHandler h(P("a"), false, false);
  EXPECT_EQ(h.Execute(Query(QUERY_WRITE, Span{0, 3}, "abc")).result, E_SUCCESS);
  // A file already at the target shows that Rename replaces it.
  WriteFile(P("b"), "old");
  EXPECT_TRUE(h.Rename(P("b")));
  EXPECT_EQ(h.path(), P("b"));
  EXPECT_TRUE(h.isOpen());
  EXPECT_EQ(ReadFile(P("b")), "abc");
  EXPECT_FALSE(Exists(P("a")));
  testing::LogCapture log("MemoryBufferHandler");
  EXPECT_FALSE(h.Rename(P("none/c")));
  EXPECT_TRUE(log.Contains("Failed to rename - " + P("b") + " -> " + P("none/c") + ", "));
  // After a failed rename the handler must go on naming the file that still exists.
  EXPECT_EQ(h.path(), P("b"));
}

// A rename that fails at its n-th call (1-based); 0 fails none.
std::atomic<int> g_failAt{0};
std::atomic<int> g_calls{0};
int FailingRename(const char* from, const char* to) {
  // Only one call fails, so the renames that undo earlier steps succeed. With g_failAt at 2, call
  // 1 moves the other file away, call 2 fails and call 3 brings it back.
  if (++g_calls == g_failAt) {
    errno = EACCES;
    return -1;
  }
  return tzl_rename(from, to);
}

class SwapNameTest : public FileBufferHandlerTest {
 protected:
  void TearDown() override {
    FileBufferHandler::SetRenameForTesting(nullptr, true);
    FileBufferHandlerTest::TearDown();
  }
};

TEST_F(SwapNameTest, ExchangesContents) {
  // The first pass allows the atomic exchange, the second forces the three renames; both must give
  // the same result.
  for (bool exchange : {true, false}) {
    FileBufferHandler::SetRenameForTesting(nullptr, exchange);
    WriteFile(P("new"), "new content");
    WriteFile(P("old"), "old");
    // old deletes its path on destruction, which after the swap holds the new content. Each pass
    // therefore writes both files afresh.
    FileBufferHandler fresh(P("new"), false, false), old(P("old"), false, true);
    // Opened beforehand so that the isOpen check below shows that the swap closed it.
    ASSERT_TRUE(old.Open());
    ASSERT_TRUE(fresh.SwapName(old));
    EXPECT_EQ(ReadFile(P("new")), "old");
    EXPECT_EQ(ReadFile(P("old")), "new content");
    EXPECT_FALSE(Exists(P("old.temp")));
    EXPECT_FALSE(old.isOpen());
    // Each handler reads the file now under its path.
    char out[32];
    // The handler is closed, so this opens the path again and must use the size that came with the
    // swapped file, 11 bytes instead of 3.
    QueryResult r = old.Execute(Query(QUERY_READ, Span::Whole(), out));
    EXPECT_EQ(std::string(out, r.transferred), "new content");
  }
}

// A failure at any of the three renames leaves both files under their own names.
TEST_F(SwapNameTest, FailedRenameRestoresBothNames) {
  FileBufferHandler::SetRenameForTesting(FailingRename, false);
  for (int failAt = 1; failAt <= 3; ++failAt) {
    WriteFile(P("mine"), "mine");
    WriteFile(P("theirs"), "theirs");
    // The counter also counts the undo renames, so it starts from 0 in each pass.
    g_calls = 0;
    g_failAt = failAt;
    testing::LogCapture log("MemoryBufferHandler");
    FileBufferHandler a(P("mine"), false, false), b(P("theirs"), false, false);
    EXPECT_FALSE(a.SwapName(b)) << failAt;
    EXPECT_EQ(ReadFile(P("mine")), "mine") << failAt;
    EXPECT_EQ(ReadFile(P("theirs")), "theirs") << failAt;
    EXPECT_FALSE(Exists(P("theirs.temp"))) << failAt;
    EXPECT_TRUE(log.Contains("Failed to rename in SwapName - ")) << failAt;
  }
}

TEST_F(SwapNameTest, FailedExchangeChangesNothing) {
  WriteFile(P("mine"), "mine");
  // Neither handler is opened, so no file is created for the missing path and the exchange has
  // nothing to swap with.
  FileBufferHandler a(P("mine"), false, false), b(P("gone"), false, false);
  testing::LogCapture log("MemoryBufferHandler");
  EXPECT_FALSE(a.SwapName(b));
  EXPECT_EQ(ReadFile(P("mine")), "mine");
  EXPECT_FALSE(Exists(P("gone")));
  // A message naming these two paths in this order can only come from the exchange step; the plain
  // renames would log the temporary name or the opposite direction.
  EXPECT_TRUE(log.Contains("Failed to rename in SwapName - " + P("gone") + " -> " + P("mine")));
}

}  // namespace
}  // namespace quarn
