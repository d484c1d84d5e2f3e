#include "base/log/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/log/sinks.h"
#include "base/log/log_internal.h"

namespace tsln::log {

namespace {

// The sink list. It and its lock are made once and never destroyed, so a thread that logs
// while another shuts the sinks down (or while the process exits) always finds a valid lock.
struct SinkList {
  std::mutex lock;
  std::vector<Sink*> sinks;
};

SinkList& GetSinkList() {
  static SinkList* list = new SinkList;  // made safely by the first of any racing threads
  return *list;
}

constexpr int kTimestampLength = 26;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// Civil date of a day count from 2000-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  // Shift to an era count from 0000-03-01, where leap days fall at the end of each year.
  int64_t z = days + 10957 + 719468;  // 10957: days from 1970-01-01 to 2000-01-01
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

void Put(char*& p, int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  p += width;
}

}  // namespace

// Writes the 26 characters of the timestamp and a terminating zero.
void FormatTimestampChars(char* out, int64_t timestamp) {
  int64_t seconds = timestamp / kNanosPerSecond;
  int64_t nanos = timestamp % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  int64_t days = seconds / kSecondsPerDay;
  int64_t second_of_day = seconds % kSecondsPerDay;
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  int64_t year;
  int month, day;
  CivilFromDays(days, year, month, day);
  char* p = out;
  Put(p, year, 4);
  *p++ = '-';
  Put(p, month, 2);
  *p++ = '-';
  Put(p, day, 2);
  *p++ = ' ';
  Put(p, second_of_day / 3600, 2);
  *p++ = ':';
  Put(p, second_of_day / 60 % 60, 2);
  *p++ = ':';
  Put(p, second_of_day % 60, 2);
  *p++ = '.';
  Put(p, nanos / 1000, 6);
  *p = '\0';
}

int64_t NowSince2000() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<int64_t>(ts.tv_sec) - 946684800) * kNanosPerSecond + ts.tv_nsec;
}

void FormatTimestamp(std::ostream& out, int64_t timestamp) {
  char text[kTimestampLength + 1];
  FormatTimestampChars(text, timestamp);
  out.write(text, kTimestampLength);
}

const char* CurrentTimestampText() {
  thread_local char text[kTimestampLength + 1];
  FormatTimestampChars(text, NowSince2000());
  return text;
}

const char* CurrentThreadText() {
  thread_local char text[65];
  thread_local bool made = false;
  if (!made) {
    unsigned long id = static_cast<unsigned long>(gettid());
    if (id == 0)
      snprintf(text, sizeof(text), "{Not-any-thread}");
    else
      snprintf(text, sizeof(text), "%lx", id);
    made = true;
  }
  return text;
}

void FormatLine(std::ostream& out, const Entry& entry) {
  static const char kLetters[] = "NDIWEF";
  char letter = entry.level >= 0 && entry.level <= 5 ? kLetters[entry.level] : '?';
  out << letter << ' ' << entry.timestamp << " [" << entry.source << "] {" << entry.thread
      << "} " << entry.message;
  if (!entry.file.empty()) out << " (" << entry.file << ':' << entry.line << ')';
}

// ---- front end ----

Entry::Entry() : thread(CurrentThreadText()) {}

EntryStream::EntryStream(const Source& source, int level) {
  entry_.source = source.name();
  entry_.timestamp = CurrentTimestampText();
  entry_.level = level;
  stream_.imbue(std::locale::classic());
}

void EntryStream::Flush() noexcept {
  if (flushed_) return;
  flushed_ = true;
  try {
    entry_.message = stream_.str();
    DispatchEntry(entry_);
  } catch (...) {
    // A record that cannot be finished is lost; logging never fails its caller.
  }
}

// ---- sink list ----

void DispatchEntry(const Entry& entry) {
  SinkList& list = GetSinkList();
  std::lock_guard<std::mutex> hold(list.lock);
  for (Sink* sink : list.sinks) sink->Log(entry);
}

void AddSink(Sink* sink) {
  SinkList& list = GetSinkList();
  std::lock_guard<std::mutex> hold(list.lock);
  if (std::find(list.sinks.begin(), list.sinks.end(), sink) == list.sinks.end())
    list.sinks.push_back(sink);
}

void ShutdownSinks() {
  SinkList& list = GetSinkList();
  std::lock_guard<std::mutex> hold(list.lock);
  for (Sink* sink : list.sinks) {
    sink->Stop();
    delete sink;
  }
  list.sinks.clear();
}

}  // namespace tsln::log
