#include "base/log/log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/log/log_internal.h"
#include "base/log/sinks.h"
#include "base/time/time.h"
#include "platform/clock.h"
#include "platform/thread.h"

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
  Halvorn::Time::Calendar c;
  Halvorn::Time::ToCalendar(timestamp, &c);
  char* p = out;
  Put(p, c.year, 4);
  *p++ = '-';
  Put(p, c.month, 2);
  *p++ = '-';
  Put(p, c.day, 2);
  *p++ = ' ';
  Put(p, c.hour, 2);
  *p++ = ':';
  Put(p, c.minute, 2);
  *p++ = ':';
  Put(p, c.second, 2);
  *p++ = '.';
  Put(p, c.nanosecond / 1000, 6);
  *p = '\0';
}

int64_t SystemTimeSince2000() { return Halvorn::Time::FromFileTime(platform::WallFileTime()); }

void FormatTimestamp(std::ostream& out, int64_t timestamp) {
  char text[kTimestampLength + 1];
  FormatTimestampChars(text, timestamp);
  out.write(text, kTimestampLength);
}

const char* CurrentTimestampText() {
  thread_local char text[kTimestampLength + 1];
  FormatTimestampChars(text, Halvorn::Time::Now());
  return text;
}

const char* CurrentThreadText() {
  thread_local char text[65];
  thread_local bool made = false;
  if (!made) {
    unsigned long id = platform::CurrentThreadId();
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
  out << letter << ' ' << entry.timestamp << " [" << entry.source << "] {" << entry.thread << "} " << entry.message;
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
  if (std::find(list.sinks.begin(), list.sinks.end(), sink) == list.sinks.end()) list.sinks.push_back(sink);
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
