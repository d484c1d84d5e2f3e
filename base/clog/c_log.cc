/*
 * Writes formatted lines into text files through a fixed table of slots, with one recursive lock
 * around slots, channel settings and callback. A write takes that lock, starting the service if
 * needed, merges the channel's settings with channel 0's, finds or opens the slot for the file
 * name, then writes and flushes. A background thread closes files past their age or idle limit but
 * leaves their slots named, so a later write can reopen them. Shutdown detaches the global state,
 * joins the thread, then closes the files and frees the state, and the service does not start
 * again afterwards.
 */
#include "base/clog/c_log.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/file/file.h"
#include "base/module/using.h"
#include "base/thread/thread.h"
#include "base/time/time.h"

namespace Halvorn::Log {
namespace {

constexpr size_t kMaxPath = 1004;
constexpr int kAgeingMs = 5000;

// A slot keeps its name and banner flag when ageing closes its file; only reuse for another name
// resets them. That is how a reopened file is told apart from a new one.
struct Slot {
  std::string name;  // the caller's file name; empty = free
  std::string path;
  FILE* file = nullptr;
  // Channel of the write that opened the file. Its limits decide the ageing, even when other
  // channels write to the same file later.
  int channel = 0;
  uint64_t opened_ms = 0;
  uint64_t last_write_ms = 0;
  uint64_t last_use = 0;  // order of use, for choosing the slot used longest ago
  bool banner_written = false;
};

// `mu` guards slots, channels, callback and the use counter. `wait_mu` guards only `stop`, so a
// shutdown request need not wait for file work.
struct State {
  int running = 0;  // 0 not started, 1 running, -1 stopped
  Halvorn::Time::Timestamp start = 0;
  std::recursive_mutex mu;
  Slot slots[kMaxOpenFiles];
  std::vector<Channel> channels;
  Halvorn::Thread::ThreadRecord* thread = nullptr;
  bool stop = false;
  std::mutex wait_mu;
  std::condition_variable wake;
  Callback callback = nullptr;
  uint64_t uses = 0;
};

// Held by Start and Shutdown while they change the two globals below.
std::mutex g_start_mu;
State* g_state = nullptr;
bool g_stopped = false;

uint64_t NowMs() { return Halvorn::Time::MonotonicMilliseconds(); }

std::string ComputerName() {
  char host[256] = {};
  // The last byte is left out of the size given, so the zeroed buffer keeps its terminator even
  // when the name is cut.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return host;
}

std::string ProgramFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminator, so the string is built from the returned length. On failure the
  // current folder is used.
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.find_last_of('/');
  // "/opt/app/prog" gives "/opt/app", and "/prog" gives "/" rather than an empty string.
  return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

Halvorn::Time::Calendar CalendarOf(Halvorn::Time::Timestamp t) {
  Halvorn::Time::Calendar c;
  Halvorn::Time::ToCalendar(t, &c);
  return c;
}

// Channel 0 holds the defaults; channels 1 to 5 differ in one field and leave the rest empty,
// so they follow channel 0.
Channel DefaultChannel(int n) {
  Channel c;
  if (n == 0) {
    c.mode = "a";
    c.first_banner = DefaultFirstBanner;
    c.new_file_banner = DefaultNewFileBanner;
    c.close_after_ms = 30000;
    c.idle_ms = 15000;
    c.folder = ProgramFolder();
  }
  if (n == 1 || n == 2) c.close_after_ms = 1;
  if (n == 3) c.disabled = true;
  return c;
}

// Grows the table to the highest channel used + 1 (at least 6); channels past the defaults
// start as copies of channel 0.
void EnsureChannels(State* s, int channel) {
  // Channel 0 gives 6 entries; channel 7 gives 8, with 6 and 7 copied from channel 0 as it is at
  // that moment. Later changes to channel 0 do not reach fields copied this way.
  int want = channel + 1 < 6 ? 6 : channel + 1;
  while (static_cast<int>(s->channels.size()) < want) {
    int n = static_cast<int>(s->channels.size());
    s->channels.push_back(n < 6 ? DefaultChannel(n) : s->channels[0]);
  }
}

// A channel's effective settings: empty fields from channel 0.
Channel Effective(State* s, int channel) {
  // The caller must hold `mu` and the channel must exist. The table never shrinks, so a channel
  // number stored in a slot stays valid.
  const Channel& zero = s->channels[0];
  Channel c = s->channels[channel];
  if (c.mode.empty()) c.mode = zero.mode;
  if (!c.first_banner) c.first_banner = zero.first_banner;
  if (!c.new_file_banner) c.new_file_banner = zero.new_file_banner;
  if (!c.close_after_ms) c.close_after_ms = zero.close_after_ms;
  if (!c.idle_ms) c.idle_ms = zero.idle_ms;
  if (c.folder.empty()) {
    c.folder = zero.folder;
  } else if (c.folder[0] != '/' && channel != 0) {
    // With channel 0 at "/var/log", "sub" becomes "/var/log/sub", while "/tmp" stays as it is.
    // Channel 0 is left out because it would be joined to itself.
    c.folder = zero.folder + "/" + c.folder;
  }
  // The two flags can only be added: a channel cannot turn back on what channel 0 has disabled.
  c.disabled = c.disabled || zero.disabled;
  c.no_timestamp = c.no_timestamp || zero.no_timestamp;
  return c;
}

void CloseSlot(Slot* slot) {
  if (slot->file) {
    std::fclose(slot->file);
    slot->file = nullptr;
  }
}

void AgeingPass(State* s) {
  std::lock_guard<std::recursive_mutex> lock(s->mu);
  // Read after taking the lock, so no slot has a later stamp from this monotonic clock and the
  // unsigned differences below cannot wrap.
  uint64_t now = NowMs();
  for (Slot& slot : s->slots) {
    if (!slot.file) continue;
    Channel c = Effective(s, slot.channel);
    // Either limit is enough. With the defaults, a file opened 31 seconds ago is closed even if it
    // was written to just now.
    if (now - slot.opened_ms >= c.close_after_ms || now - slot.last_write_ms >= c.idle_ms) CloseSlot(&slot);
  }
}

int32_t ThreadMain(void* arg) {
  auto* s = static_cast<State*>(arg);
  std::unique_lock<std::mutex> lock(s->wait_mu);
  while (!s->stop) {
    // Woken at once by shutdown; otherwise an ageing pass every five seconds.
    if (s->wake.wait_for(lock, std::chrono::milliseconds(kAgeingMs), [s] { return s->stop; })) break;
    // `wait_mu` is not held during the pass, so Shutdown can set `stop` meanwhile. A notification
    // sent then is not lost, because the next wait tests the flag before sleeping.
    lock.unlock();
    AgeingPass(s);
    lock.lock();
  }
  return 0;
}

void ReleaseLogModule() { Halvorn::Using::Release("Halvorn::Log"); }

State* Start() {
  std::lock_guard<std::mutex> lock(g_start_mu);
  // A null result makes Lock fail, and with it the public calls that depend on it.
  if (g_stopped) return nullptr;
  if (g_state) return g_state;
  static bool registered = false;
  if (!registered) {
    registered = true;
    Halvorn::Using::StaticModule("Halvorn::Log", &Shutdown, {"Halvorn::Time"});
    std::atexit(ReleaseLogModule);
  }
  auto* s = new State;
  s->start = Halvorn::Time::Now();
  // Fills the table before the thread exists, since an ageing pass reads it.
  EnsureChannels(s, 0);
  s->running = 1;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const size_t stack = 1 << 20;  // the sanitizers need more room than the thread itself
#else
  const size_t stack = 65536;
#endif
  // The thread gets the state itself, not the global pointer, so it can finish its work after
  // Shutdown has cleared that pointer.
  Halvorn::Thread::Create(ThreadMain, s, &s->thread, "Halvorn Log Thread", nullptr, stack);
  g_state = s;
  return s;
}

// %T: start time as yymmdd-hhmmss, %Y: start date as yymmdd, %%: a percent sign.
std::string Substitute(State* s, const std::string& name) {
  // Uses the start time and not the current one, so a pattern gives the same file for the whole
  // run. A start at 2024-03-09 14:05:07 turns "run-%T.log" into "run-240309-140507.log".
  Halvorn::Time::Calendar tm = CalendarOf(s->start);
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 1 < name.size()) {
      char buf[32];
      if (name[i + 1] == 'T') {
        std::snprintf(buf, sizeof buf, "%02d%02d%02d-%02d%02d%02d", tm.year % 100, tm.month, tm.day, tm.hour, tm.minute,
                      tm.second);
        out += buf;
        ++i;
        continue;
      }
      if (name[i + 1] == 'Y') {
        std::snprintf(buf, sizeof buf, "%02d%02d%02d", tm.year % 100, tm.month, tm.day);
        out += buf;
        ++i;
        continue;
      }
      if (name[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    // An unknown pattern or a percent sign at the end is copied unchanged: "50%x" stays "50%x".
    out += name[i];
  }
  return out;
}

// Returns an open file for the name, or null if none can be opened; the caller holds `mu`. Slots
// are matched by the name before substitution and regardless of channel, so two channels using one
// name share a file opened with the first one's settings.
FILE* FindFile(State* s, int channel, const char* file_name, Slot** out_slot) {
  Slot* slot = nullptr;
  for (Slot& x : s->slots) {
    if (!x.name.empty() && x.name == file_name) {
      slot = &x;
      break;
    }
  }
  if (!slot) {
    for (Slot& x : s->slots) {
      if (x.name.empty()) {
        slot = &x;
        break;
      }
    }
  }
  if (!slot) {
    // The slot used longest ago, preferring one without an open file.
    for (int pass = 0; pass < 2 && !slot; ++pass) {
      // The first pass looks only at slots whose file is closed, so a closed slot last used at 7
      // is taken before an open one last used at 2. The second pass runs only when every slot has
      // an open file.
      for (Slot& x : s->slots) {
        if (pass == 0 && x.file) continue;
        if (!slot || x.last_use < slot->last_use) slot = &x;
      }
    }
    // The reset that follows also clears the banner flag, so the displaced file gets a first
    // banner again if it returns.
    CloseSlot(slot);
    *slot = Slot();
  }
  *out_slot = slot;
  // A counter instead of a clock, so no two uses tie.
  slot->last_use = ++s->uses;
  if (slot->file) return slot->file;

  Channel c = Effective(s, channel);
  std::string name = Substitute(s, file_name);
  std::string path = c.folder + "/" + name;
  // A newly taken slot has no name yet, so it stays free when this check or the fopen below fails.
  if (path.size() > kMaxPath) return nullptr;  // refused rather than cut
  for (char& ch : path) {
    if (ch == '\\') ch = '/';
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    Halvorn::File::CreateDirectory(path.substr(0, slash).c_str(), true);
  }
  bool existed = true;
  if (!c.mode.empty() && c.mode[0] == 'a') {
    // Must come before the real open, because mode "a" creates the file and it would then seem to
    // have existed. Other modes skip the test and get no new-file banner.
    FILE* probe = std::fopen(path.c_str(), "r");
    existed = probe != nullptr;
    if (probe) std::fclose(probe);
  }
  FILE* f = std::fopen(path.c_str(), c.mode.c_str());
  if (!f) return nullptr;
  // Worked out before the name is stored below, which would make the comparison always equal.
  bool first = slot->name != file_name || !slot->banner_written;
  slot->name = file_name;
  slot->path = path;
  slot->file = f;
  slot->channel = channel;
  slot->opened_ms = NowMs();
  slot->last_write_ms = slot->opened_ms;
  if (first) {
    if (c.first_banner) std::fputs(c.first_banner().c_str(), f);
    slot->banner_written = true;
  } else if (!existed && c.new_file_banner) {
    std::fputs(c.new_file_banner().c_str(), f);
  }
  return f;
}

}  // namespace

std::string DefaultFirstBanner() {
  State* s = g_state;
  Halvorn::Time::Calendar tm = CalendarOf(s ? s->start : Halvorn::Time::Now());
  char buf[4096];
  // The last four digits are tenths of a millisecond: 123456789 ns / 100000 gives 1234.
  std::snprintf(buf, sizeof buf,
                "\n#-----------------------------------------------------------\n"
                "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n"
                "#-----------------------------------------------------------\n",
                tm.year, tm.month, tm.day, tm.hour, tm.minute, tm.second, tm.nanosecond / 100000,
                ComputerName().c_str());
  return buf;
}

std::string DefaultNewFileBanner() {
  Halvorn::Time::Calendar tm = CalendarOf(Halvorn::Time::Now());
  char buf[4096];
  std::snprintf(buf, sizeof buf,
                "\n#-----------------------------------------------------------\n"
                "# %04d-%02d-%02d\n# system: %s\n"
                "#-----------------------------------------------------------\n",
                tm.year, tm.month, tm.day, ComputerName().c_str());
  return buf;
}

// After true the caller holds the lock and owes one Unlock; after false nothing is held. The lock
// is recursive, so a banner function or callback may call the log again on the same thread.
bool Lock(int channel) {
  State* s = Start();
  if (!s || channel < 0) return false;
  s->mu.lock();
  EnsureChannels(s, channel);
  return true;
}

void Unlock() {
  if (State* s = g_state) s->mu.unlock();
}

bool IsChannelEnabled(int channel) {
  if (!Lock(channel)) return false;
  bool enabled = !Effective(g_state, channel).disabled;
  Unlock();
  return enabled;
}

void WriteV(int /*flags*/, int channel, const char* file_name, const char* format, va_list args) {
  // The format is tested first, so a null one returns without taking a lock that would need
  // releasing.
  if (!format || !Lock(channel)) return;
  State* s = g_state;
  Channel c = Effective(s, channel);
  if (!c.disabled) {
    if (channel == kCallbackChannel) {
      // The callback gets at most 1023 characters, without a timestamp, and runs with the lock
      // held.
      char text[1024];
      std::vsnprintf(text, sizeof text, format, args);
      if (s->callback) s->callback(file_name ? file_name : "", text);
    } else if (file_name && *file_name) {
      Slot* slot = nullptr;
      if (FILE* f = FindFile(s, channel, file_name, &slot)) {
        if (!c.no_timestamp) {
          Halvorn::Time::Calendar tm = CalendarOf(Halvorn::Time::Now());
          std::fprintf(f, "%02d:%02d:%02d.%04d ", tm.hour, tm.minute, tm.second, tm.nanosecond / 100000);
        }
        std::vfprintf(f, format, args);
        // Flushed after each line, so the text can be read from the file while the slot keeps it
        // open.
        std::fflush(f);
        slot->last_write_ms = NowMs();
      }
    }
  }
  Unlock();
}

void Write(int channel, const char* file_name, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  WriteV(0, channel, file_name, format, ap);
  va_end(ap);
}

void SetChannel(int channel, const Channel& settings) {
  if (!Lock(channel)) return;
  // Replaces the whole record. An open file follows new limits at the next ageing pass, but a new
  // folder or mode counts only when a file is next opened.
  g_state->channels[channel] = settings;
  Unlock();
}

Channel GetChannel(int channel) {
  if (!Lock(channel)) return Channel();
  // Returns the stored fields, not the merged ones, so reading, changing and storing a channel
  // keeps its empty fields following channel 0.
  Channel c = g_state->channels[channel];
  Unlock();
  return c;
}

void SetCallback(Callback callback) {
  if (!Lock(0)) return;
  g_state->callback = callback;
  Unlock();
}

void RunAgeingPass() {
  if (State* s = Start()) AgeingPass(s);
}

int OpenFileCount() {
  if (!Lock(0)) return 0;
  int n = 0;
  for (const Slot& slot : g_state->slots) n += slot.file != nullptr;
  Unlock();
  return n;
}

void Shutdown() {
  State* s;
  {
    std::lock_guard<std::mutex> lock(g_start_mu);
    s = g_state;
    g_stopped = true;
    // A second call finds null here and returns, so the state is freed only once.
    g_state = nullptr;
  }
  if (!s) return;
  s->running = -1;
  {
    std::lock_guard<std::mutex> lock(s->wait_mu);
    // Set under the mutex the thread holds while testing it, so the notification cannot fall
    // between that test and the sleep.
    s->stop = true;
  }
  s->wake.notify_all();
  if (s->thread) {
    // Joined without holding `mu`, since a running pass needs that lock to finish, and before the
    // state is deleted, since the thread still uses it.
    Halvorn::Thread::Join(s->thread);
    Halvorn::Thread::Release(s->thread);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(s->mu);
    for (Slot& slot : s->slots) CloseSlot(&slot);
  }
  delete s;
}

}  // namespace Halvorn::Log
