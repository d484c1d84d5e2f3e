// The read-ahead of sequential reads over a stand-in fetch: which ranges are fetched ahead (never
// past the file's end, each once), reads served from them or left to the caller (random reads,
// failed fetches), a read waiting for a fetch still running, and a stop that cancels fetches in
// flight and lets the next reads start again.
#include "archive/http_transport/read_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Halvorn::Streaming::Transport {
namespace {

uint8_t ByteAt(uint64_t offset) { return static_cast<uint8_t>((offset * 7 + 3) % 251); }

// Fills ranges with ByteAt, records them, fails the offsets asked to fail, and holds the offsets
// asked to hold until they are released or the read-ahead cancels.
class StandInFetch {
 public:
  ReadAhead::Fetch fetch() {
    return [this](void* buffer, uint64_t offset, uint32_t length, const std::atomic<bool>& cancel) {
      {
        std::unique_lock<std::mutex> guard(lock_);
        fetched_.emplace_back(offset, length);
        started_.notify_all();
        while (held_.count(offset) && !cancel.load()) {
          changed_.wait_for(guard, std::chrono::milliseconds(10));
        }
        if (cancel.load()) ++cancelled_;
        if (failing_.count(offset)) return false;
      }
      auto* out = static_cast<uint8_t*>(buffer);
      for (uint32_t i = 0; i < length; ++i) out[i] = ByteAt(offset + i);
      return true;
    };
  }
  void Fail(uint64_t offset) {
    std::lock_guard<std::mutex> guard(lock_);
    failing_.insert(offset);
  }
  void Hold(uint64_t offset) {
    std::lock_guard<std::mutex> guard(lock_);
    held_.insert(offset);
  }
  void Release(uint64_t offset) {
    std::lock_guard<std::mutex> guard(lock_);
    held_.erase(offset);
    changed_.notify_all();
  }
  // Waits (generously) until the fetch of offset has started.
  bool WaitStarted(uint64_t offset) {
    std::unique_lock<std::mutex> guard(lock_);
    return started_.wait_for(guard, std::chrono::seconds(30), [&] {
      for (const auto& f : fetched_) {
        if (f.first == offset) return true;
      }
      return false;
    });
  }
  std::vector<std::pair<uint64_t, uint32_t>> fetched() {
    std::lock_guard<std::mutex> guard(lock_);
    return fetched_;
  }
  int cancelled() {
    std::lock_guard<std::mutex> guard(lock_);
    return cancelled_;
  }

 private:
  std::mutex lock_;
  std::condition_variable started_;
  std::condition_variable changed_;
  std::vector<std::pair<uint64_t, uint32_t>> fetched_;
  std::set<uint64_t> failing_;
  std::set<uint64_t> held_;
  int cancelled_ = 0;
};

std::string Expected(uint64_t offset, uint32_t length) {
  std::string text(length, '\0');
  for (uint32_t i = 0; i < length; ++i) text[i] = static_cast<char>(ByteAt(offset + i));
  return text;
}

// A read as DownloadURL does it: from the read-ahead, else fetched by the caller.
struct Reader {
  ReadAhead& readAhead;
  StandInFetch& source;
  std::string key = "file";
  uint64_t fileSize = 0;
  int fromAhead = 0;
  int byCaller = 0;

  std::string Read(uint64_t offset, uint32_t length) {
    std::string got(length, '\0');
    uint64_t nanoseconds = 0;
    if (readAhead.Take(key, fileSize, offset, length, got.data(), source.fetch(), &nanoseconds)) {
      ++fromAhead;
    } else {
      ++byCaller;
      std::atomic<bool> never{false};
      if (!source.fetch()(got.data(), offset, length, never)) return "<failed>";
    }
    return got;
  }
};

TEST(ReadAheadTest, SequentialReadsAreFetchedAheadUpToTheFilesEnd) {
  // 10 reads of 1,000 bytes and a last one of 500: the ranges after the first read are fetched
  // ahead, each once, and the last one is cut at the end of the file.
  StandInFetch source;  // outlives the read-ahead's workers
  ReadAhead readAhead;
  readAhead.SetDepth(3);
  Reader reader{readAhead, source, "file", 10500};
  for (uint64_t at = 0; at < 10500; at += 1000) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(1000, 10500 - at));
    ASSERT_EQ(reader.Read(at, n), Expected(at, n)) << at;
  }
  EXPECT_EQ(reader.byCaller, 2);  // the first read, and the second (the first was not yet known as sequential)
  EXPECT_EQ(reader.fromAhead, 9);
  std::set<std::pair<uint64_t, uint32_t>> ranges;
  for (const auto& f : source.fetched()) {
    EXPECT_LT(f.first, 10500u);
    EXPECT_LE(f.first + f.second, 10500u);
    EXPECT_TRUE(ranges.insert(f).second) << "fetched twice: " << f.first;
  }
  EXPECT_EQ(ranges.size(), 11u);
  EXPECT_TRUE(ranges.count({10000, 500}));
  EXPECT_LE(readAhead.WorkerCount(), 3u);
  readAhead.Stop();
  EXPECT_EQ(readAhead.EntryCount(), 0u);
  EXPECT_EQ(readAhead.WorkerCount(), 0u);
}

TEST(ReadAheadTest, ReadsThatAreNotSequentialStartNothing) {
  struct Case {
    const char* name;
    int32_t depth;
    uint64_t fileSize;
    std::vector<std::pair<uint64_t, uint32_t>> reads;
  };
  const Case cases[] = {
      {"scattered", 4, 10000, {{5000, 100}, {0, 100}, {9000, 100}, {200, 100}, {4000, 100}}},
      {"depth 0", 0, 10000, {{0, 100}, {100, 100}, {200, 100}, {300, 100}}},
      {"at the end", 4, 10000, {{9800, 100}, {9900, 100}}},
      {"too long", 4, kMaxReadAheadBytes + 101, {{0, kMaxReadAheadBytes + 1}, {kMaxReadAheadBytes + 1, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInFetch source;
    ReadAhead readAhead;
    readAhead.SetDepth(c.depth);
    Reader reader{readAhead, source, "file", c.fileSize};
    for (auto [offset, length] : c.reads) EXPECT_EQ(reader.Read(offset, length), Expected(offset, length)) << offset;
    EXPECT_EQ(reader.fromAhead, 0);
    EXPECT_EQ(source.fetched().size(), static_cast<size_t>(reader.byCaller));
    EXPECT_EQ(readAhead.WorkerCount(), 0u);
  }
}

TEST(ReadAheadTest, StreamsOfOtherFilesAreKeptApart) {
  // Two files read in turns, each sequentially: each file's reads are fetched ahead from its own
  // ranges, and a range of one is never given to a read of the other.
  StandInFetch a, b;
  ReadAhead readAhead;
  readAhead.SetDepth(2);
  Reader first{readAhead, a, "a", 8000};
  Reader second{readAhead, b, "b", 8000};
  for (uint64_t at = 0; at < 8000; at += 1000) {
    ASSERT_EQ(first.Read(at, 1000), Expected(at, 1000));
    ASSERT_EQ(second.Read(at, 1000), Expected(at, 1000));
  }
  EXPECT_EQ(first.fromAhead, 6);
  EXPECT_EQ(second.fromAhead, 6);
}

TEST(ReadAheadTest, AFailedFetchAheadLeavesTheReadToTheCaller) {
  StandInFetch source;
  ReadAhead readAhead;
  readAhead.SetDepth(2);
  source.Fail(3000);
  Reader reader{readAhead, source, "file", 8000};
  int failedReads = 0;
  for (uint64_t at = 0; at < 8000; at += 1000) {
    const std::string got = reader.Read(at, 1000);
    if (at == 3000) {
      // The caller's own fetch of the range fails too (the stand-in always fails it): the read
      // fails as it would without read-ahead, and reading goes on.
      EXPECT_EQ(got, "<failed>");
      ++failedReads;
    } else {
      EXPECT_EQ(got, Expected(at, 1000)) << at;
    }
  }
  EXPECT_EQ(failedReads, 1);
  EXPECT_EQ(reader.fromAhead, 5);  // all but the first two and the failed one
}

// A read-ahead of depth 2 whose fetches of the held offsets wait until let go (or cancelled),
// after the two reads that start it: 0 and 1000 (this one starts the fetches of 2000 and 3000).
class HeldReadAheadTest : public ::testing::Test {
 protected:
  void Begin(std::initializer_list<uint64_t> held, uint64_t fileSize) {
    readAhead.SetDepth(2);
    for (uint64_t offset : held) source.Hold(offset);
    reader.fileSize = fileSize;
    ASSERT_EQ(reader.Read(0, 1000), Expected(0, 1000));
    ASSERT_EQ(reader.Read(1000, 1000), Expected(1000, 1000));
    ASSERT_TRUE(source.WaitStarted(2000));
  }
  StandInFetch source;  // outlives the read-ahead's workers
  ReadAhead readAhead;
  Reader reader{readAhead, source};
};

TEST_F(HeldReadAheadTest, AReadWaitsForTheFetchOfItsRangeStillRunning) {
  Begin({2000, 4000}, 8000);
  std::string got;
  std::thread waiting([&] { got = reader.Read(2000, 1000); });
  // The read of 2000 starts the fetch of 4000 and then waits; that fetch can start only once the
  // reader waits (it starts it under the lock the wait lets go of).
  ASSERT_TRUE(source.WaitStarted(4000));
  source.Release(2000);
  waiting.join();
  EXPECT_EQ(got, Expected(2000, 1000));
  EXPECT_EQ(reader.fromAhead, 1);
  source.Release(4000);
}

TEST_F(HeldReadAheadTest, StopCancelsFetchesInFlightAndReadsStartAgainAfterwards) {
  Begin({2000, 3000}, 100000);
  ASSERT_TRUE(source.WaitStarted(3000));
  // A read of the held range is (or is about to be) waiting; the stop cancels both fetches and
  // the read is left to its caller, whose own fetch runs once the range is let go.
  std::string got;
  std::thread waiting([&] { got = reader.Read(2000, 1000); });
  readAhead.Stop();
  EXPECT_EQ(readAhead.WorkerCount(), 0u);
  EXPECT_EQ(readAhead.EntryCount(), 0u);
  EXPECT_EQ(source.cancelled(), 2);
  source.Release(2000);
  waiting.join();
  EXPECT_EQ(got, Expected(2000, 1000));
  EXPECT_EQ(reader.fromAhead, 0);
  // Reading on starts the read-ahead again.
  source.Release(3000);
  const int before = reader.fromAhead;
  for (uint64_t at = 3000; at < 8000; at += 1000) ASSERT_EQ(reader.Read(at, 1000), Expected(at, 1000));
  EXPECT_GT(reader.fromAhead, before);
  // Stopped for good: nothing is fetched ahead any more.
  readAhead.Stop(true);
  const size_t fetched = source.fetched().size();
  ASSERT_EQ(reader.Read(8000, 1000), Expected(8000, 1000));
  ASSERT_EQ(reader.Read(9000, 1000), Expected(9000, 1000));
  ASSERT_EQ(reader.Read(10000, 1000), Expected(10000, 1000));
  EXPECT_EQ(source.fetched().size(), fetched + 3);
  EXPECT_EQ(readAhead.WorkerCount(), 0u);
}

}  // namespace
}  // namespace Halvorn::Streaming::Transport
