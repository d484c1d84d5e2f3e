// The program log: named sources, records built on the caller's stack and handed to every
// registered sink under one lock, synchronously on the logging thread.
//
//   static const tsln::log::Source kMain("Main");
//   TSLN_LOG(kMain, tsln::log::LEVEL_INFO) << "UI State changed to: " << state;
//
// The level test comes first: a suppressed record formats nothing.
#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace tsln::log {

// Levels 0 to 5, printed as the letters of "NDIWEF".
enum Level : int {
  LEVEL_NOISE = 0,  // never passes the level test
  LEVEL_DEBUG = 1,
  LEVEL_INFO = 2,
  LEVEL_WARNING = 3,
  LEVEL_ERROR = 4,
  LEVEL_FATAL = 5,
};

// A named source; one static object per source. The name must outlive the program's use.
class Source {
 public:
  explicit Source(const char* name) : name_(name) {}
  const char* name() const { return name_; }
  // The minimum level written: 1 for every source.
  int GetLevel() const { return LEVEL_DEBUG; }

 private:
  const char* name_;
};

// One record. The thread text is taken when the record is constructed.
struct Entry {
  Entry();
  std::string source;
  std::string timestamp;  // UTC, "2024-05-01 13:04:05.123456"
  int level = 0;
  std::string file;  // empty for every record the front end makes
  int line = 0;
  std::string message;
  std::string thread;  // the thread's identifier in lower-case hex
};

// One record being built: the message is streamed in, Flush (or destruction) hands the
// record to the sinks.
class EntryStream {
 public:
  EntryStream(const Source& source, int level);
  ~EntryStream() { Flush(); }
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;

  EntryStream& operator<<(const char* text) {
    stream_ << (text ? text : "(null)");
    return *this;
  }
  EntryStream& operator<<(char* text) { return *this << static_cast<const char*>(text); }
  EntryStream& operator<<(const std::string& text) {
    stream_ << text;
    return *this;
  }
  template <class T>
  EntryStream& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

  // Finishes the record and dispatches it; later calls do nothing. Lets no exception out.
  void Flush() noexcept;

 private:
  Entry entry_;
  std::ostringstream stream_;
  bool flushed_ = false;
};

// Writes one record of `level` to `source` when the level passes the source's test; the
// record is dispatched at the end of the statement.
#define TSLN_LOG(source, level)                                                                      \
  for (bool tsln_log_once_ = (source).GetLevel() <= (level); tsln_log_once_; tsln_log_once_ = false) \
  ::tsln::log::EntryStream((source), (level))

class Sink;

// Hands the record to every registered sink, in registration order, under the list's lock.
void DispatchEntry(const Entry& entry);

// Registers a sink (the list owns it from now on) unless it is registered already.
void AddSink(Sink* sink);

// Opens a new log file in `folder`, named after `name` with the current UTC time inserted
// before the extension (see TimestampedFileName), and registers a file sink on it. An
// existing file is never truncated: when the name is taken, a free one is chosen with a
// numeric suffix. The path is added to the crash-report attachments whether or not the file
// could be opened; when it could not, records are dropped. Returns the path.
std::string AddFileSink(const std::string& folder, const std::string& name);

// Deletes log files in `folder` (names ending in ".log", any case) that begin with one of
// `prefixes` (any case; the first matching prefix decides the group): every one older than
// 14 days, and in each group all but the newest 15. Reports nothing.
void RemoveOldLogs(const std::string& folder, const std::vector<std::string>& prefixes);

// Stops and deletes every sink and empties the list. The list and its lock stay: threads
// that log meanwhile or later simply find no sink.
void ShutdownSinks();

// Line format: "L timestamp [source] {thread} message", then " (file:line)" when the file
// is given. No line feed.
void FormatLine(std::ostream& out, const Entry& entry);

// Nanoseconds since 2000-01-01 UTC as "YYYY-MM-DD HH:MM:SS.uuuuuu" (26 characters).
void FormatTimestamp(std::ostream& out, int64_t timestamp);

// The current UTC time as FormatTimestamp writes it, in a per-thread buffer.
const char* CurrentTimestampText();

// The current thread's identifier in lower-case hex, in a per-thread buffer.
const char* CurrentThreadText();

// `path` with "-" and the UTC time as "%Y%m%dT%H%M%S" inserted before the extension of its
// last component, or appended when that has none.
std::string TimestampedFileName(const std::string& path);
std::string TimestampedFileName(const std::string& path, int64_t unix_seconds);

// True when the name ends in ".log", compared without regard to ASCII case.
bool IsLogFileName(const std::string& name);

}  // namespace tsln::log
