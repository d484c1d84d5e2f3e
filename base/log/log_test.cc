/*
 * Checks the log's text formats and the way of a record from TSLN_LOG to the sinks. The format
 * tests feed fixed values to FormatTimestamp and FormatLine and compare whole strings. The
 * front-end tests register a CaptureSink, log through the macro or an EntryStream, and inspect the
 * entries that arrive. Sinks go to AddSink as raw pointers and are not deleted here; the tests do
 * not touch them again after ShutdownSinks.
 */
#include "base/log/log.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "base/log/log_internal.h"
#include "base/log/log_test_util.h"

namespace tsln::log {
namespace {

// Nanoseconds from 2000-01-01 UTC to the given calendar time, negative for earlier dates. timegm
// ignores the local time zone, so results are the same on every machine. The struct counts years
// from 1900 and months from 0: May 2024 becomes 124 and 4.
int64_t Since2000(int year, int month, int day, int hour, int minute, int second, int64_t nanos) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return (static_cast<int64_t>(timegm(&t)) - 946684800) * 1000000000 + nanos;
}

std::string Timestamp(int64_t value) {
  std::ostringstream out;
  FormatTimestamp(out, value);
  return out.str();
}

// Digits below a microsecond are cut, not rounded: 123456789 ns prints .123456 and 999 ns prints
// .000000. Values before 2000 are cut towards the past, so -1 belongs to the last microsecond of
// 1999 and not to 2000. The 2100 case covers a century year without a 29 February.
TEST(LogFormatTest, Timestamps) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "2000-01-01 00:00:00.000000"},
      {-1, "1999-12-31 23:59:59.999999"},
      {Since2000(2024, 5, 1, 13, 4, 5, 123456789), "2024-05-01 13:04:05.123456"},
      {Since2000(2000, 2, 29, 23, 59, 59, 999), "2000-02-29 23:59:59.000000"},
      {Since2000(2100, 3, 1, 0, 0, 0, 0), "2100-03-01 00:00:00.000000"},
      {Since2000(1970, 1, 1, 0, 0, 0, 1000), "1970-01-01 00:00:00.000001"},
      {Since2000(1901, 12, 31, 12, 30, 0, 0), "1901-12-31 12:30:00.000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Timestamp(c.value), c.text) << c.value;

  // The current time: 26 characters, within a second or two of the system's UTC clock.
  std::string now = CurrentTimestampText();
  ASSERT_EQ(now.size(), 26u);
  time_t t = time(nullptr);
  struct tm utc;
  gmtime_r(&t, &utc);
  char expected[32];
  strftime(expected, sizeof(expected), "%Y-%m-%d %H:%M", &utc);
  // Only 13 characters, the date and the hour, are compared, so a minute that turns between the
  // two clock reads does not matter.
  EXPECT_EQ(now.substr(0, 13), std::string(expected).substr(0, 13));
}

TEST(LogFormatTest, Lines) {
  struct Case {
    int level;
    const char* file;
    int line;
    const char* text;
  } cases[] = {
      {0, "", 0, "N 2024-05-01 13:04:05.123456 [Main] {1a2c} Agent is currently up to date."},
      {1, "", 0, "D 2024-05-01 13:04:05.123456 [Main] {1a2c} Agent is currently up to date."},
      {2, "", 0, "I 2024-05-01 13:04:05.123456 [Main] {1a2c} Agent is currently up to date."},
      {3, "", 0, "W 2024-05-01 13:04:05.123456 [Main] {1a2c} Agent is currently up to date."},
      {4, "", 0, "E 2024-05-01 13:04:05.123456 [Main] {1a2c} Agent is currently up to date."},
      {5, "a.cpp", 7, "F 2024-05-01 13:04:05.123456 [Main] {1a2c} Agent is currently up to date. (a.cpp:7)"},
  };
  for (const auto& c : cases) {
    Entry entry;
    entry.source = "Main";
    entry.timestamp = "2024-05-01 13:04:05.123456";
    entry.level = c.level;
    entry.file = c.file;
    entry.line = c.line;
    entry.message = "Agent is currently up to date.";
    entry.thread = "1a2c";
    std::ostringstream out;
    FormatLine(out, entry);
    EXPECT_EQ(out.str(), c.text);
  }
}

TEST(LogFormatTest, ThreadText) {
  char expected[32];
  snprintf(expected, sizeof(expected), "%lx", static_cast<unsigned long>(gettid()));
  EXPECT_STREQ(CurrentThreadText(), expected);
  EXPECT_EQ(Entry().thread, expected);  // taken when the record is made
  std::string other;
  // join comes before the read of `other`, so there is no race on it. The main thread is still
  // alive, so the system cannot have given its id to the new thread.
  std::thread([&other] { other = Entry().thread; }).join();
  EXPECT_NE(other, expected);
  EXPECT_FALSE(other.empty());
  EXPECT_EQ(other.find_first_not_of("0123456789abcdef"), std::string::npos);
}

class LogFrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = new CaptureSink;
    AddSink(sink_);
    // If the second call registered the sink again, each record would arrive twice and the exact
    // counts in the tests would fail.
    AddSink(sink_);  // registered once only
  }
  void TearDown() override { ShutdownSinks(); }
  CaptureSink* sink_ = nullptr;
};

TEST_F(LogFrontEndTest, LevelsAndMessages) {
  const Source source("Analytics");
  for (int level = LEVEL_NOISE; level <= LEVEL_FATAL; ++level) TSLN_LOG(source, level) << "level " << level;
  const char* null_text = nullptr;
  TSLN_LOG(source, LEVEL_INFO) << "text " << null_text << ' ' << std::string("str") << ' ' << 2.5 << ' ' << -7 << ' '
                               << 1234567u;

  std::vector<Entry> entries = sink_->entries();
  ASSERT_EQ(entries.size(), 6u);  // level 0 is never written
  for (int level = 1; level <= 5; ++level) {
    // Level 0 is dropped, so level 1 is at index 0 and the mixed record follows the five levels at
    // index 5.
    const Entry& e = entries[level - 1];
    EXPECT_EQ(e.level, level);
    EXPECT_EQ(e.message, "level " + std::to_string(level));
    EXPECT_EQ(e.source, "Analytics");
    EXPECT_TRUE(e.file.empty());
    EXPECT_EQ(e.line, 0);
    EXPECT_TRUE(LooksLike(e.timestamp, kTimestampShape)) << e.timestamp;
    EXPECT_EQ(e.thread, CurrentThreadText());
  }
  // A null C string must come out as "(null)"; handing one to a plain std::ostream is undefined
  // behaviour.
  EXPECT_EQ(entries[5].message, "text (null) str 2.5 -7 1234567");
}

// The operands after a suppressed TSLN_LOG are not evaluated at all, so side effects in them
// happen only when the level is written.
TEST_F(LogFrontEndTest, SuppressedRecordIsNotFormatted) {
  const Source source("Main");
  int evaluated = 0;
  auto count = [&evaluated] { return ++evaluated; };
  TSLN_LOG(source, LEVEL_NOISE) << count();
  EXPECT_EQ(evaluated, 0);
  TSLN_LOG(source, LEVEL_DEBUG) << count();
  EXPECT_EQ(evaluated, 1);
}

TEST_F(LogFrontEndTest, ExplicitFlushDispatchesOnce) {
  const Source source("Main");
  {
    EntryStream stream(source, LEVEL_WARNING);
    stream << "once";
    stream.Flush();
    stream.Flush();
  }
  // Read after the block has ended, so the count covers the stream's destructor as well as the two
  // Flush calls.
  std::vector<Entry> entries = sink_->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "once");
}

TEST(LogSinkListTest, RecordsWithoutSinksGoNowhere) {
  // Empties the list first, which also shows that shutting down with no sinks is allowed. "lost"
  // must not be held back and delivered to the sink added later.
  ShutdownSinks();
  const Source source("Main");
  TSLN_LOG(source, LEVEL_ERROR) << "lost";
  auto* sink = new CaptureSink;
  AddSink(sink);
  TSLN_LOG(source, LEVEL_ERROR) << "kept";
  ASSERT_EQ(sink->entries().size(), 1u);
  EXPECT_EQ(sink->entries()[0].message, "kept");
  ShutdownSinks();
  TSLN_LOG(source, LEVEL_ERROR) << "after shutdown";  // an empty list again
}

}  // namespace
}  // namespace tsln::log
