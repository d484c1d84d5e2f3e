/*
 * Builds log lines in fixed buffers and hands them to registered sinks. A record writes its header
 * with Write, the appenders fill the format's placeholders in turn, and Flush terminates the text
 * and passes it to a dispatch function, which walks the sink list under the diagnostics mutex.
 * Changes to that list recompute g_diagLowestAdmitted, the level the logging macros test before
 * they build a record. Supporting this are LazyMutex, the check reporter, which logs by the same
 * path, and an at-exit list that frees the sinks.
 */
#include "net/base/diag_log.h"
#include "net/base/util.h"

#include <netdb.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tzl {

namespace detail {
// One above DIAG_FATAL, so no defined level is admitted until UpdateLowestAdmitted stores the
// level of a sink.
std::atomic<int32_t> g_diagLowestAdmitted{6};
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Formatter

DiagFormatter::DiagFormatter(char* buffer, uint32_t capacity, const char* format, DiagFormatter* parent)
    : m_parent(parent), m_format(format), m_buffer(buffer), m_capacity(capacity) {
  if (m_capacity) m_buffer[0] = '\0';
}

void DiagFormatter::Write(const char* text, size_t length) {
  // One byte always stays free for the terminator.
  if (m_capacity == 0) return;
  // With capacity 512 and 500 bytes written, room is 11, so a 20-byte text is cut to its first 11
  // bytes.
  size_t room = m_capacity - 1 - m_length;
  if (length > room) length = room;
  memcpy(m_buffer + m_length, text, length);
  m_length += static_cast<uint32_t>(length);
}

// Copies literal text in runs and stops behind the next conversion. For "took %s to %d" the first
// call writes "took ", returns 's' and leaves m_format at " to %d". Anything between the percent
// sign and the ending letter is skipped, so widths and length modifiers have no effect. Only s, d,
// x and f end a conversion; a format with %u would scan on to the next of these letters.
char DiagFormatter::NextPlaceholder() {
  const char* p = m_format;
  if (p) {
    const char* run = p;
    while (*p) {
      if (*p != '%') {
        ++p;
        continue;
      }
      Write(run, static_cast<size_t>(p - run));
      if (p[1] == '%') {
        Write("%", 1);
        p += 2;
        run = p;
        continue;
      }
      const char* q = p + 1;
      while (*q && *q != 's' && *q != 'd' && *q != 'x' && *q != 'f') ++q;
      if (*q) {
        m_format = q + 1;
        return *q;
      }
      // A conversion without an ending letter: the format is used up.
      p = q;
      run = q;
      break;
    }
    Write(run, static_cast<size_t>(p - run));
  }
  // Null marks the format as used up: each later value then gets its own "; " in front, and Finish
  // has no rest to copy.
  m_format = nullptr;
  Write("; ", 2);
  return 0;
}

void DiagFormatter::AppendString(const char* text) {
  NextPlaceholder();
  if (!text) text = "(null)";
  Write(text, strlen(text));
}

void DiagFormatter::AppendString(std::string_view text) {
  NextPlaceholder();
  Write(text.data(), text.size());
}

// The name replaces the digits only at %s: 4294967295 from AppendUInt prints as "UINT_MAX" there,
// but as "4294967295" at %d and in hex at %x. Without a placeholder the conversion is 0, which
// gives decimal.
void DiagFormatter::AppendUnsigned(uint64_t value, bool negative, const char* maxName, uint64_t maxValue) {
  char conv = NextPlaceholder();
  if (conv == 's' && maxName && value == maxValue) {
    Write(maxName, strlen(maxName));
    return;
  }
  char digits[24];
  size_t n = 0;
  if (negative) digits[n++] = '-';
  if (conv == 'x') {
    n += FormatHexUnbounded(digits + n, value);
  } else {
    n += FormatDecimalUnbounded(digits + n, value);
  }
  Write(digits, n);
}

void DiagFormatter::AppendInt(int32_t value) {
  // Both extremes print by name at a string conversion; other values in decimal (or hex at %x).
  char conv = NextPlaceholder();
  if (conv == 's' && (value == INT_MIN || value == INT_MAX)) {
    const char* name = value == INT_MIN ? "INT_MIN" : "INT_MAX";
    Write(name, strlen(name));
    return;
  }
  char digits[24];
  size_t n = 0;
  // Widened before negation, because -INT_MIN does not fit in 32 bits; this way it becomes
  // 2147483648.
  uint64_t magnitude = value < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(value)) : static_cast<uint64_t>(value);
  if (value < 0) digits[n++] = '-';
  n += conv == 'x' ? FormatHexUnbounded(digits + n, magnitude) : FormatDecimalUnbounded(digits + n, magnitude);
  Write(digits, n);
}

void DiagFormatter::AppendInt64(int64_t value) {
  char conv = NextPlaceholder();
  char digits[24];
  size_t n = 0;
  // Subtracts in unsigned arithmetic, since negating the smallest int64_t would overflow. The
  // result for it is 9223372036854775808, as wanted.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (value < 0) digits[n++] = '-';
  n += conv == 'x' ? FormatHexUnbounded(digits + n, magnitude) : FormatDecimalUnbounded(digits + n, magnitude);
  Write(digits, n);
}

void DiagFormatter::AppendUInt(uint32_t value) { AppendUnsigned(value, false, "UINT_MAX", UINT_MAX); }
void DiagFormatter::AppendULong(unsigned long value) { AppendUnsigned(value, false, "ULONG_MAX", ULONG_MAX); }
void DiagFormatter::AppendUInt64(uint64_t value) { AppendUnsigned(value, false, "ULONGLONG_MAX", UINT64_MAX); }

void DiagFormatter::AppendDouble(double value) {
  NextPlaceholder();
  char text[64];
  int n = snprintf(text, sizeof text, "%lg", value);
  if (n < 0) return;
  // snprintf returns the length the full text would have had, so it is capped at what the buffer
  // really holds.
  Write(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

void DiagFormatter::AppendBool(bool value) { AppendString(value ? "true" : "false"); }

// Placeholders that received no value stay in the text as written; only doubled percent signs are
// reduced.
const char* DiagFormatter::Finish() {
  if (m_format) {
    const char* p = m_format;
    const char* run = p;
    while (*p) {
      if (p[0] == '%' && p[1] == '%') {
        // Takes the first percent sign along with the run and skips the second: "50%% done" is
        // written as "50%" and then " done".
        Write(run, static_cast<size_t>(p - run) + 1);
        p += 2;
        run = p;
      } else {
        ++p;
      }
    }
    Write(run, static_cast<size_t>(p - run));
    m_format = nullptr;
  }
  if (m_capacity) m_buffer[m_length] = '\0';
  if (m_parent) {
    // A child has written straight into the parent's buffer, so the parent only moves its length
    // forward. Clearing m_parent keeps a second Finish, such as the one in the DiagKeyValue
    // destructor, from adding the length again.
    m_parent->m_length += m_length;
    m_length = 0;
    m_parent = nullptr;
  }
  return m_buffer;
}

// ---------------------------------------------------------------------------------------------
// Records

namespace {

const char* const kLevelTags[] = {" noise", " debug", " INF", " WRN", " ERR", " FATAL"};
const char* const kAnalyticLevels[] = {"level=noise",   "level=debug", "level=info",
                                       "level=WARNING", "level=ERROR", "level=FATAL"};

const char* ShortFile(const char* file) {
  if (!file) return "(null)";
  const char* slash = strrchr(file, '/');
  return slash ? slash + 1 : file;
}

// Keeps the index inside the six-entry tag tables: -1 becomes 0 and 7 becomes 5.
int32_t ClampLevel(int32_t level) { return level < 0 ? 0 : level > 5 ? 5 : level; }

}  // namespace

DiagLogRecord::DiagLogRecord(DiagLevel level, const char* channel, const char* file, int line, const char* format)
    : DiagFormatter(m_storage, sizeof m_storage, format), m_level(level), m_channel(channel) {
  WriteHeader(file, line);
}

void DiagLogRecord::WriteHeader(const char* file, int line) {
  // The time text changes once a second and the thread never: both are kept per thread.
  thread_local time_t lastSecond = -1;
  thread_local char timeText[32];
  thread_local size_t timeLength = 0;
  thread_local char threadText[16];
  thread_local int threadLength = -1;
  char text[96];
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != lastSecond) {
    tm utc;
    gmtime_r(&ts.tv_sec, &utc);
    timeLength = strftime(timeText, sizeof timeText, "[%Y%m%dT%H:%M:%S]", &utc);
    lastSecond = ts.tv_sec;
  }
  Write(timeText, timeLength);
  if (threadLength < 0) {
    threadLength = snprintf(threadText, sizeof threadText, " {%x}", static_cast<unsigned>(syscall(SYS_gettid)));
  }
  Write(threadText, static_cast<size_t>(threadLength));
  int k;
  const char* tag = kLevelTags[ClampLevel(m_level)];
  Write(tag, strlen(tag));
  if (m_level > DIAG_INFO) {
    k = snprintf(text, sizeof text, " (%s, line %d)", ShortFile(file), line);
    Write(text, static_cast<size_t>(k) < sizeof text ? static_cast<size_t>(k) : sizeof text - 1);
  }
  Write(": ", 2);
}

void DiagLogRecord::Flush() {
  Finish();
  DiagDispatch(m_level, m_channel, text());
}

DiagAnalyticRecord::DiagAnalyticRecord(DiagLevel level, const char* subsystem, const char* file, int line,
                                       const char* format)
    : DiagFormatter(m_storage, sizeof m_storage, format), m_level(level) {
  const char* head = kAnalyticLevels[ClampLevel(level)];
  Write(head, strlen(head));
  if (subsystem) {
    Write("|subsystem=", 11);
    Write(subsystem, strlen(subsystem));
  }
  if (level > DIAG_INFO) {
    char text[300];
    int k = snprintf(text, sizeof text, "|source=%s|line=%d", ShortFile(file), line);
    Write(text, static_cast<size_t>(k) < sizeof text ? static_cast<size_t>(k) : sizeof text - 1);
  }
}

void DiagAnalyticRecord::Flush() {
  Finish();
  DiagDispatchAnalytic(m_level, text());
}

namespace {
// The parent must copy its literal text before its end is taken; otherwise the child's field would
// start where that text belongs.
char* AdvanceParent(DiagFormatter* parent) {
  parent->NextPlaceholder();
  return parent->end();
}
}  // namespace

// The key fills the first %s and the caller's value the second, so key "id" with value 7 gives
// "|id=7". The parent's length does not cover the field until Finish runs in the destructor, so
// nothing may be appended to the parent while this object lives.
DiagKeyValue::DiagKeyValue(DiagFormatter* parent, const char* key)
    : DiagFormatter(AdvanceParent(parent), parent->remaining(), "|%s=%s", parent) {
  AppendString(key);
}

void DiagAppendKeyValue(DiagFormatter* parent, const char* key, uint64_t value) {
  DiagKeyValue kv(parent, key);
  kv.AppendUInt64(value);
}

void DiagAppendKeyValue(DiagFormatter* parent, const char* key, const char* value) {
  DiagKeyValue kv(parent, key);
  kv.AppendString(value);
}

// Picks the largest unit that fits and cuts off the remainder without rounding: 1999999999 ns
// prints as "1.999s". The remainders are taken from left to right, so for 3725 s, ns % h / m is
// 125 s / 60 s = 2, and the result is "1h2m5s". From a day upwards the seconds are dropped.
void DiagFormatDuration(char* out, size_t capacity, uint64_t ns) {
  const uint64_t us = 1000, ms = 1000 * us, s = 1000 * ms, m = 60 * s, h = 60 * m, d = 24 * h;
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  if (ns >= d) {
    snprintf(out, capacity, "%llud%lluh%llum", u(ns / d), u(ns % d / h), u(ns % h / m));
  } else if (ns >= h) {
    snprintf(out, capacity, "%lluh%llum%llus", u(ns / h), u(ns % h / m), u(ns % m / s));
  } else if (ns >= m) {
    snprintf(out, capacity, "%llum%llu.%03llus", u(ns / m), u(ns % m / s), u(ns % s / ms));
  } else if (ns >= s) {
    snprintf(out, capacity, "%llu.%03llus", u(ns / s), u(ns % s / ms));
  } else if (ns >= ms) {
    snprintf(out, capacity, "%llu.%03llums", u(ns / ms), u(ns % ms / us));
  } else if (ns >= us) {
    snprintf(out, capacity, "%llu.%03lluus", u(ns / us), u(ns % us));
  } else if (ns >= 1) {
    snprintf(out, capacity, "%lluns", u(ns));
  } else {
    snprintf(out, capacity, "0");
  }
}

void DiagAppendDuration(DiagFormatter* f, uint64_t nanoseconds) {
  char text[128];
  DiagFormatDuration(text, sizeof text, nanoseconds);
  f->AppendString(text);
}

namespace {
void AppendErrorText(DiagFormatter* f, const char* message, int code) {
  char text[128];
  // At most 63 characters of message, a code of up to 11 characters and the brackets fit well
  // within 128 bytes.
  snprintf(text, sizeof text, "%.63s [%d]", message ? message : "", code);
  f->AppendString(text);
}
}  // namespace

void DiagAppendSystemError(DiagFormatter* f, int code) {
  char message[64];
  // This form of strerror_r returns the text and may leave the buffer unused, so the returned
  // pointer has to be used, not message.
  const char* m = strerror_r(code, message, sizeof message);
  AppendErrorText(f, m, code);
}

void DiagAppendResolverError(DiagFormatter* f, int code) { AppendErrorText(f, gai_strerror(code), code); }

// ---------------------------------------------------------------------------------------------
// Sinks and dispatch

namespace {

// A node of the sink list. It owns filter, a strdup copy that must go back through free, while the
// node itself comes from new. A null filter admits every channel. userData stays the caller's.
struct DiagSink {
  void* userData;
  int32_t minLevel;
  char* filter;
  DiagSinkCallback callback;
  DiagSink* next;
};

DiagSink* g_sinks = nullptr;  // guarded by the diagnostics mutex
bool g_freeRegistered = false;

// A sink that logs from its callback would lock the mutex again: such nested lines are dropped.
thread_local bool t_inDispatch = false;

// Call with the diagnostics mutex held, after each change to the list. Relaxed order is enough
// because the value is only an early filter: dispatch compares each sink's own minLevel again
// under the mutex.
void UpdateLowestAdmitted() {
  int32_t lowest = 6;
  for (DiagSink* s = g_sinks; s; s = s->next) {
    if (s->minLevel < lowest) lowest = s->minLevel;
  }
  detail::g_diagLowestAdmitted.store(lowest, std::memory_order_relaxed);
}

}  // namespace

LazyMutex& GetDiagMutex() {
  static LazyMutex mutex(true);
  return mutex;
}

void DiagAddSink(void* userData, const char* channelFilter, DiagSinkCallback callback) {
  bool registerFree = false;
  {
    LazyMutexLock lock(GetDiagMutex());
    // New sinks go to the head, so the latest one registered is called first. DIAG_INFO as minimum
    // keeps noise and debug lines from every sink added here.
    auto* sink = new DiagSink{userData, DIAG_INFO, channelFilter ? strdup(channelFilter) : nullptr, callback, g_sinks};
    g_sinks = sink;
    UpdateLowestAdmitted();
    if (!g_freeRegistered) {
      g_freeRegistered = true;
      registerFree = true;
    }
  }
  // Done after the block has released the diagnostics mutex, so it is not held while tzl_atexit
  // takes its own. The flag, set under the lock, lets only the first caller register.
  if (registerFree) tzl_atexit(DiagFreeSinks, nullptr);
}

// Removes every match; a null callback matches any callback with this userData. Since callbacks
// run under the same mutex, none is still running for a removed sink once this returns. For that
// reason a callback must not add or remove sinks itself: its thread already holds this
// non-recursive mutex.
void DiagRemoveSink(void* userData, DiagSinkCallback callback) {
  LazyMutexLock lock(GetDiagMutex());
  // Points at the link to the current node, so removing the head needs no separate case.
  DiagSink** link = &g_sinks;
  while (*link) {
    DiagSink* s = *link;
    if (s->userData == userData && (!callback || s->callback == callback)) {
      *link = s->next;
      free(s->filter);
      delete s;
    } else {
      link = &s->next;
    }
  }
  UpdateLowestAdmitted();
}

void DiagFreeSinks(void*) {
  LazyMutexLock lock(GetDiagMutex());
  while (g_sinks) {
    DiagSink* s = g_sinks;
    g_sinks = s->next;
    free(s->filter);
    delete s;
  }
  UpdateLowestAdmitted();
}

void DiagDispatch(DiagLevel level, const char* channel, const char* text) {
  // Has to come before the lock, which this thread already holds when a callback logs.
  if (t_inDispatch) return;
  // A null channel counts as "global", so a sink filtered on that name receives it too.
  const char* name = channel ? channel : "global";
  LazyMutexLock lock(GetDiagMutex());
  t_inDispatch = true;
  for (DiagSink* s = g_sinks; s; s = s->next) {
    if (s->filter && strcmp(s->filter, name) != 0) continue;
    if (level >= s->minLevel) s->callback(s->userData, level, name, text);
  }
  t_inDispatch = false;
}

void DiagDispatchAnalytic(DiagLevel level, const char* text) {
  if (t_inDispatch) return;
  LazyMutexLock lock(GetDiagMutex());
  t_inDispatch = true;
  for (DiagSink* s = g_sinks; s; s = s->next) {
    if (s->filter && strcmp(s->filter, "analytic") != 0) continue;
    if (level >= s->minLevel) s->callback(s->userData, level, "analytic", text);
  }
  t_inDispatch = false;
}

// ---------------------------------------------------------------------------------------------
// Lazy mutex

bool LazyMutex::Init() {
  // The acquire load pairs with the release store of kConstructed: a thread that sees this state
  // also sees the finished mutex and can skip the spin flag.
  int state = m_state.load(std::memory_order_acquire);
  if (state == kConstructed) return true;
  if (state == kDestroyed) return false;
  bool registerDestroy = false;
  while (m_spin.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  // Read again under the spin flag, as another thread may have constructed or destroyed the mutex
  // since the first load.
  state = m_state.load(std::memory_order_relaxed);
  if (state == kEmpty) {
    new (m_storage) std::mutex();
    m_state.store(kConstructed, std::memory_order_release);
    registerDestroy = !m_persistent;
    state = kConstructed;
  }
  m_spin.store(false, std::memory_order_release);
  // Registered once the spin flag is free, so other threads do not spin while tzl_atexit waits for
  // its mutex. Persistent mutexes skip this and are never destroyed at exit.
  if (registerDestroy) {
    tzl_atexit([](void* self) { static_cast<LazyMutex*>(self)->Destroy(); }, this);
  }
  return state == kConstructed;
}

// No thread may hold or wait for the mutex at this point. A mutex that was never constructed stays
// empty, so a later Init can still build it.
void LazyMutex::Destroy() {
  while (m_spin.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  if (m_state.load(std::memory_order_relaxed) == kConstructed) {
    mutex().~mutex();
    m_state.store(kDestroyed, std::memory_order_release);
  }
  m_spin.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Invariant checks

namespace {
std::atomic<uint64_t> g_checkFailures{0};
}

// Always returns false, which becomes the value of TZL_CHECK. The count and the stderr line do not
// depend on sinks, so a failure shows even when the log record is not admitted or is dropped as
// nested.
bool CheckFailed(const char* expression, const char* file, int line) {
  g_checkFailures.fetch_add(1, std::memory_order_relaxed);
  if (DiagIsAdmitted(DIAG_ERROR)) {
    DiagLogRecord record(DIAG_ERROR, "Assert", file, line, "check failed: %s");
    record.AppendString(expression);
    record.Flush();
  }
  fprintf(stderr, "check failed: %s (%s, line %d)\n", expression, file, line);
  return false;
}

uint64_t CheckFailureCount() { return g_checkFailures.load(std::memory_order_relaxed); }

}  // namespace tzl

// ---------------------------------------------------------------------------------------------
// At-exit list

namespace {

struct AtExitEntry {
  tzl::tzl_atexit_fn fn;
  void* arg;
};

std::mutex g_atexitMutex;  // constant-initialised, so usable from any static initialiser
AtExitEntry g_atexitEntries[512];
size_t g_atexitCount = 0;
std::atomic<bool> g_atexitClosed{false};

// Its destructor drains the list during static destruction; after an explicit tzl_run_atexit the
// count is 0 and nothing runs twice.
struct AtExitRunner {
  ~AtExitRunner() { tzl_run_atexit(); }
} g_atexitRunner;

}  // namespace

bool tzl_atexit(tzl::tzl_atexit_fn fn, void* arg) {
  if (g_atexitClosed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(g_atexitMutex);
  // The closed flag is tested again because the list may have been run between the first test and
  // the lock.
  if (g_atexitClosed.load(std::memory_order_relaxed) || g_atexitCount >= 512) return false;
  g_atexitEntries[g_atexitCount++] = {fn, arg};
  return true;
}

void tzl_run_atexit() {
  // Entries are copied and the list closed under the lock, then run without it. A cleanup may
  // therefore call tzl_atexit, which returns false instead of deadlocking. Entries A, B and C run
  // as C, B, A, so a cleanup can still use what was registered before it.
  AtExitEntry copy[512];
  size_t count;
  {
    std::lock_guard<std::mutex> lock(g_atexitMutex);
    count = g_atexitCount;
    for (size_t i = 0; i < count; ++i) copy[i] = g_atexitEntries[i];
    g_atexitCount = 0;
    g_atexitClosed.store(true, std::memory_order_release);
  }
  while (count > 0) {
    --count;
    copy[count].fn(copy[count].arg);
  }
}
