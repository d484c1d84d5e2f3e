/*
 * Exercises the log across threads. The first tests drive a ThreadedSink directly: Log queues
 * entries between Start and Stop, a worker passes them to Write, and Flush waits until the queued
 * ones are written. The later tests log from many threads through the shared sink list, once to a
 * single file whose lines are then parsed one by one, and once while sinks are repeatedly added
 * and shut down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_test_util.h"
#include "base/log/sinks.h"

namespace tsln::log {
namespace {

namespace fs = std::filesystem;

// The thread field is left as Entry's constructor fills it, with the calling thread's id, so it
// varies between runs.
Entry MakeEntry(const std::string& message) {
  Entry entry;
  entry.source = "Main";
  entry.timestamp = "2024-05-01 13:04:05.123456";
  entry.level = LEVEL_INFO;
  entry.message = message;
  return entry;
}

// Waits (bounded) until the sink holds `count` records.
bool WaitFor(CaptureSink& sink, size_t count) {
  // Gives up after 5000 sleeps of 1 ms, at least five seconds. entries() returns a copy made under
  // the sink's lock, so polling is allowed while the worker writes.
  for (int i = 0; i < 5000 && sink.entries().size() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return sink.entries().size() >= count;
}

// A threaded sink that keeps what its worker writes.
class ThreadedCapture : public ThreadedSink {
 public:
  // Stop has to run here and not be left to the base destructor: by then `capture` and this Write
  // override would be gone while the worker could still be using them.
  ~ThreadedCapture() override { Stop(); }
  void Write(const Entry& entry) override { capture.Write(entry); }
  CaptureSink capture;
};

TEST(LogThreadedSinkTest, WritesInOrderOnItsWorker) {
  ThreadedCapture sink;
  sink.Log(MakeEntry("before start"));  // not running: dropped
  sink.Start();
  for (int i = 0; i < 1000; ++i) sink.Log(MakeEntry(std::to_string(i)));
  sink.Flush();  // everything logged so far is written, and the worker goes on
  // Checked without waiting: Flush may return only once all 1000 entries are written.
  ASSERT_EQ(sink.capture.entries().size(), 1000u);
  sink.Log(MakeEntry("after flush"));
  sink.Stop();
  sink.Log(MakeEntry("after stop"));  // dropped
  std::vector<Entry> entries = sink.capture.entries();
  // The 1000 flushed entries plus "after flush", which Stop must write before it returns. The
  // entries logged before Start and after Stop are missing.
  ASSERT_EQ(entries.size(), 1001u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(entries[i].message, std::to_string(i));
  EXPECT_EQ(entries[1000].message, "after flush");
}

// Two records queued before the worker first waits leave its wake-up event set, so its next
// pop on the empty queue comes back empty-handed at once; the worker must go on.
TEST(LogThreadedSinkTest, AnEmptyPopDoesNotEndTheWorker) {
  // Whether the event is left set depends on timing, hence the 20 rounds with a new sink each.
  for (int round = 0; round < 20; ++round) {
    ThreadedCapture sink;
    sink.Start();
    sink.Log(MakeEntry("one"));
    sink.Log(MakeEntry("two"));
    ASSERT_TRUE(WaitFor(sink.capture, 2));
    // Gives the worker time to meet the empty queue. "three" can then arrive only if that worker
    // is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sink.Log(MakeEntry("three"));
    ASSERT_TRUE(WaitFor(sink.capture, 3)) << "round " << round;
  }
}

TEST(LogStreamSinkTest, FormatsLinesAndWritesQueuedOnesWhenDestroyed) {
  // Declared outside the block so that it outlives the sink, whose worker writes to it until the
  // sink is destroyed.
  std::ostringstream out;
  {
    StreamSink sink(&out);
    sink.Write(MakeEntry("direct"));
    sink.Start();
    for (int i = 0; i < 100; ++i) sink.Log(MakeEntry("queued " + std::to_string(i)));
  }
  std::string text = out.str();
  // The expected text stops at the brace because the thread id after it is not fixed.
  EXPECT_EQ(text.rfind("I 2024-05-01 13:04:05.123456 [Main] {", 0), 0u);
  EXPECT_NE(text.find("} direct\n"), std::string::npos);
  EXPECT_NE(text.find("} queued 99\n"), std::string::npos);
  // One line from the direct Write and 100 from the queue, so destroying the sink lost none of
  // them.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 101);
}

class LogThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "logthreads-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
  }
  void TearDown() override {
    ShutdownSinks();
    fs::remove_all(folder_);
  }
  fs::path folder_;
};

TEST_F(LogThreadsTest, EightThreadsWriteIntactLines) {
  std::string path = AddFileSink(folder_.string(), "tessaline-setup.log");
  constexpr int kThreads = 8;
  constexpr int kRecords = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const Source source("Main");
      // The payload is 40 copies of a letter of the thread's own, 'a' for thread 0 to 'h' for
      // thread 7, so bytes mixed in from another thread's line are noticed.
      for (int i = 0; i < kRecords; ++i)
        TSLN_LOG(source, LEVEL_INFO) << "thread " << t << " record " << i << " payload "
                                     << std::string(40, static_cast<char>('a' + t));
    });
  }
  for (auto& thread : threads) thread.join();
  ShutdownSinks();

  std::ifstream in(path);
  // '#' matches one digit, which is enough for the thread numbers 0 to 7; more than ten threads
  // would need another pattern.
  const std::string shape = std::string("I ") + kTimestampShape + " [Main] {%} thread # record *";
  std::map<int, int> next;  // per thread: the record expected next
  std::map<int, std::string> thread_ids;
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_TRUE(LooksLike(line, shape)) << "line " << lines << ": " << line;
    char id[65] = "";
    int t = -1, i = -1, end = 0;
    // Offset 36 is the opening brace: 2 characters for "I ", 26 for the timestamp and 8 for "
    // [Main] ". %n is not counted in the result, hence 3, and stores where the payload starts
    // relative to that brace. If "payload" did not match, `end` would stay 0 and the next
    // comparison would fail.
    ASSERT_EQ(sscanf(line.c_str() + 36, "{%64[0-9a-f]} thread %d record %d payload %n", id, &t, &i, &end), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line.substr(36 + end), std::string(40, static_cast<char>('a' + t))) << line;
    // A thread's entry in `next` starts at 0, so this demands 0, 1, 2 and so on without gap or
    // repeat. Together with the total of 160000 lines it shows that no record was lost.
    ASSERT_EQ(i, next[t]) << "records of one thread stay in order";
    ++next[t];
    if (thread_ids.count(t) == 0) thread_ids[t] = id;
    ASSERT_EQ(thread_ids[t], id);
  }
  EXPECT_EQ(lines, kThreads * kRecords);
  EXPECT_EQ(thread_ids.size(), static_cast<size_t>(kThreads));
}

// Threads logging for the first time at once, and a shutdown while others keep logging.
TEST_F(LogThreadsTest, ShutdownWhileOthersLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&stop] {
      const Source source("Analytics");
      while (!stop.load()) TSLN_LOG(source, LEVEL_DEBUG) << "busy";
    });
  }
  // Each round registers fresh sinks under threads that are already logging and takes them away 2
  // ms later. Between rounds the list is empty and the records go nowhere.
  for (int round = 0; round < 20; ++round) {
    AddFileSink(folder_.string(), "tessaline-launcher.log");
    auto* capture = new CaptureSink;
    AddSink(capture);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ShutdownSinks();
  }
  // The threads hold a reference to `stop`, so they must be joined before it goes out of scope.
  stop = true;
  for (auto& thread : threads) thread.join();
  // A file may be empty, but a line cut short fails the check. So does an empty line: its size
  // minus 5 wraps around and substr throws.
  for (const auto& entry : fs::directory_iterator(folder_)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) ASSERT_EQ(line.substr(line.size() - 5), " busy") << line;
  }
}

}  // namespace
}  // namespace tsln::log
