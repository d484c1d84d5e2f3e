// Diagnostics log of the network and content libraries: printf-like records built on the
// stack, dispatched under one mutex to the registered sinks whose channel filter and minimum
// level admit them. Also the library's at-exit list and its lazily constructed mutexes.
//
// Log through TZL_LOG(level, channel, format, args...): when no sink admits the level the
// call costs one relaxed atomic load and its arguments are not evaluated.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

namespace tzl {

enum DiagLevel : int32_t {
  DIAG_NOISE = 0,
  DIAG_DEBUG = 1,
  DIAG_INFO = 2,
  DIAG_WARNING = 3,
  DIAG_ERROR = 4,
  DIAG_FATAL = 5,
};

// Fixed-capacity formatter over a caller buffer. Each appender first copies the format text
// up to the next conversion (%...s, d, x or f), then writes its value there; a value without
// a placeholder left goes after "; ". Text beyond the capacity is dropped silently.
class DiagFormatter {
 public:
  DiagFormatter(char* buffer, uint32_t capacity, const char* format, DiagFormatter* parent = nullptr);
  DiagFormatter(const DiagFormatter&) = delete;
  DiagFormatter& operator=(const DiagFormatter&) = delete;

  void AppendString(const char* text);
  void AppendString(std::string_view text);
  void AppendInt(int32_t value);
  void AppendUInt(uint32_t value);
  void AppendULong(unsigned long value);
  void AppendUInt64(uint64_t value);
  void AppendInt64(int64_t value);
  void AppendDouble(double value);
  void AppendBool(bool value);

  // Copies the rest of the format text, terminates the buffer and adds this formatter's
  // length to its parent's. Returns the text.
  const char* Finish();

  const char* text() const { return m_buffer; }
  uint32_t length() const { return m_length; }

  // Advances to the next placeholder; returns its conversion letter, or 0 when the format has
  // none left (then "; " has been written).
  char NextPlaceholder();
  // Raw bytes at the current position (no placeholder handling).
  void Write(const char* text, size_t length);
  char* end() const { return m_buffer + m_length; }
  uint32_t remaining() const { return m_capacity - m_length; }

 private:
  void AppendUnsigned(uint64_t value, bool negative, const char* maxName, uint64_t maxValue);

  DiagFormatter* m_parent;
  const char* m_format;
  char* m_buffer;
  uint32_t m_capacity;
  uint32_t m_length = 0;
};

// One log line of at most 511 characters.
class DiagLogRecord : public DiagFormatter {
 public:
  DiagLogRecord(DiagLevel level, const char* channel, const char* file, int line, const char* format);
  void Flush();

 private:
  void WriteHeader(const char* file, int line);
  DiagLevel m_level;
  const char* m_channel;
  char m_storage[512];
};

// A key=value telemetry line of at most 4,095 characters, dispatched on the channel "analytic".
class DiagAnalyticRecord : public DiagFormatter {
 public:
  DiagAnalyticRecord(DiagLevel level, const char* subsystem, const char* file, int line, const char* format);
  void Flush();

 private:
  DiagLevel m_level;
  char m_storage[4096];
};

// One "|key=value" field written into its parent's buffer at the parent's next placeholder.
class DiagKeyValue : public DiagFormatter {
 public:
  DiagKeyValue(DiagFormatter* parent, const char* key);
  ~DiagKeyValue() { Finish(); }
};

void DiagAppendKeyValue(DiagFormatter* parent, const char* key, uint64_t value);
void DiagAppendKeyValue(DiagFormatter* parent, const char* key, const char* value);
inline void DiagAppendKeyValue(DiagFormatter* parent, const char* key, unsigned value) {
  DiagAppendKeyValue(parent, key, uint64_t{value});
}
inline void DiagAppendKeyValue(DiagFormatter* parent, const char* key, int value) {
  DiagAppendKeyValue(parent, key, static_cast<uint64_t>(value));
}

// Durations in nanoseconds ("1.500s", "1m30.000s", "1d6h0m", "999ns", "0").
void DiagAppendDuration(DiagFormatter* f, uint64_t nanoseconds);
void DiagFormatDuration(char* out, size_t capacity, uint64_t nanoseconds);
// A system error: "%s [%d]" with the system's text (at most 63 characters) and the code.
void DiagAppendSystemError(DiagFormatter* f, int code);
// A name-resolution error code of getaddrinfo, in the same form.
void DiagAppendResolverError(DiagFormatter* f, int code);

// Tagged values for TZL_LOG arguments.
struct DiagDuration {
  uint64_t nanoseconds;
};
struct DiagSystemError {
  int code;
};

// Overloads used by TZL_LOG; other types add their own in their namespace.
inline void DiagAppend(DiagFormatter& f, const char* v) { f.AppendString(v); }
inline void DiagAppend(DiagFormatter& f, char* v) { f.AppendString(v); }
inline void DiagAppend(DiagFormatter& f, const std::string& v) { f.AppendString(std::string_view(v)); }
inline void DiagAppend(DiagFormatter& f, std::string_view v) { f.AppendString(v); }
inline void DiagAppend(DiagFormatter& f, int v) { f.AppendInt(v); }
inline void DiagAppend(DiagFormatter& f, unsigned v) { f.AppendUInt(v); }
inline void DiagAppend(DiagFormatter& f, long v) { f.AppendInt64(v); }
inline void DiagAppend(DiagFormatter& f, long long v) { f.AppendInt64(v); }
inline void DiagAppend(DiagFormatter& f, unsigned long v) { f.AppendUInt64(v); }
inline void DiagAppend(DiagFormatter& f, unsigned long long v) { f.AppendUInt64(v); }
inline void DiagAppend(DiagFormatter& f, unsigned short v) { f.AppendUInt(v); }
inline void DiagAppend(DiagFormatter& f, double v) { f.AppendDouble(v); }
inline void DiagAppend(DiagFormatter& f, bool v) { f.AppendBool(v); }
inline void DiagAppend(DiagFormatter& f, DiagDuration v) { DiagAppendDuration(&f, v.nanoseconds); }
inline void DiagAppend(DiagFormatter& f, DiagSystemError v) { DiagAppendSystemError(&f, v.code); }

// Sinks.
using DiagSinkCallback = void (*)(void* userData, DiagLevel level, const char* channel, const char* text);
void DiagAddSink(void* userData, const char* channelFilter, DiagSinkCallback callback);
void DiagRemoveSink(void* userData, DiagSinkCallback callback);
void DiagDispatch(DiagLevel level, const char* channel, const char* text);
void DiagDispatchAnalytic(DiagLevel level, const char* text);
void DiagFreeSinks(void* unused = nullptr);

namespace detail {
// The lowest level any registered sink admits (6 while none does).
extern std::atomic<int32_t> g_diagLowestAdmitted;
}  // namespace detail

inline bool DiagIsAdmitted(int32_t level) {
  return level >= detail::g_diagLowestAdmitted.load(std::memory_order_relaxed);
}

template <class... Args>
void DiagLog(DiagLevel level, const char* channel, const char* file, int line, const char* format,
             const Args&... args) {
  DiagLogRecord record(level, channel, file, line, format);
  (DiagAppend(record, args), ...);
  record.Flush();
}

template <class... Args>
void DiagLogAnalytic(DiagLevel level, const char* subsystem, const char* file, int line, const char* format,
                     const Args&... args) {
  DiagAnalyticRecord record(level, subsystem, file, line, format);
  (DiagAppend(record, args), ...);
  record.Flush();
}

// At-exit list: cleanups run last registered first by tzl_run_atexit (also run by a static
// destructor at process exit). Refused when full (512) or already run.
using tzl_atexit_fn = void (*)(void* arg);
}  // namespace tzl

bool tzl_atexit(tzl::tzl_atexit_fn fn, void* arg);
void tzl_run_atexit();

namespace tzl {

// A mutex constructed in place on first use, usable from static initialisers. Its
// destruction is registered with tzl_atexit; afterwards locking it does nothing.
class LazyMutex {
 public:
  constexpr explicit LazyMutex(bool persistent = false) : m_persistent(persistent) {}
  LazyMutex(const LazyMutex&) = delete;
  LazyMutex& operator=(const LazyMutex&) = delete;

  // Constructs the mutex when needed; false once it has been destroyed.
  bool Init();
  void Destroy();
  bool constructed() const { return m_state.load(std::memory_order_acquire) == kConstructed; }
  std::mutex& mutex() { return *std::launder(reinterpret_cast<std::mutex*>(m_storage)); }

 private:
  static constexpr int kEmpty = 0, kConstructed = 1, kDestroyed = 2;
  alignas(std::mutex) unsigned char m_storage[sizeof(std::mutex)] = {};
  std::atomic<int> m_state{kEmpty};
  std::atomic<bool> m_spin{false};
  bool m_persistent;
};

class LazyMutexLock {
 public:
  explicit LazyMutexLock(LazyMutex& m) : m_mutex(m.Init() ? &m : nullptr) {
    if (m_mutex) m_mutex->mutex().lock();
  }
  ~LazyMutexLock() {
    if (m_mutex) m_mutex->mutex().unlock();
  }
  LazyMutexLock(const LazyMutexLock&) = delete;
  LazyMutexLock& operator=(const LazyMutexLock&) = delete;

 private:
  LazyMutex* m_mutex;
};

// The mutex guarding the sink list. It is never destroyed, so threads that log late in the
// process never walk the sinks unguarded.
LazyMutex& GetDiagMutex();

// Invariant checks that stay active in every build: a failure logs the expression with its
// source position (error, channel "Assert") and counts; the caller then takes the harmless branch.
bool CheckFailed(const char* expression, const char* file, int line);
uint64_t CheckFailureCount();

}  // namespace tzl

#define TZL_LOG(level, channel, ...)                                   \
  do {                                                                 \
    if (::tzl::DiagIsAdmitted(level)) {                                \
      ::tzl::DiagLog(level, channel, __FILE__, __LINE__, __VA_ARGS__); \
    }                                                                  \
  } while (0)

#define TZL_ANALYTIC(level, subsystem, ...)                                      \
  do {                                                                           \
    if (::tzl::DiagIsAdmitted(level)) {                                          \
      ::tzl::DiagLogAnalytic(level, subsystem, __FILE__, __LINE__, __VA_ARGS__); \
    }                                                                            \
  } while (0)

// True when the expression holds; otherwise reports it and yields false.
#define TZL_CHECK(expr) (static_cast<bool>(expr) || ::tzl::CheckFailed(#expr, __FILE__, __LINE__))
