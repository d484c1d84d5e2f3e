/*
 * Keeps one process-wide table of simulated failures and answers, for an operation name and a
 * path, whether that operation should fail. Entries come from the environment, which is read once,
 * and from the injecting calls; CheckPaths looks at the operation counter first, then the entries
 * from newest to oldest, then the held files. One mutex guards the table, while the atomic g_armed
 * lets checks return without locking when there is nothing to look up. Code that changes whether
 * the table holds anything must call Rearm before unlocking. The environment is loaded before the
 * mutex is taken, because loading locks it too.
 */
#include "platform/fault/fault_injection.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform::fault {
namespace {

// One entry is either a failure (err) or, with has_value, an answer for CheckValue; each kind is
// invisible to lookups for the other.
struct Fault {
  std::string op;
  std::string prefix;
  int err = 0;
  bool has_value = false;
  uint64_t value = 0;
  int64_t remaining = -1;  // checks left before the entry goes away; -1 for no limit
};

// Identified by device and inode, not by path, so the denial follows the file through a rename.
// owner lets a destructor find its own entry when the same file is held twice.
struct HeldFile {
  const HeldOpenFile* owner;
  dev_t dev;
  ino_t ino;
  std::string ops;
};

// count is raised before it is compared, so the 0 in fail_at and exit_at never matches and means
// "not set".
struct Counting {
  bool on = false;
  std::string ops;
  std::string prefix;
  uint64_t count = 0;
  uint64_t fail_at = 0;
  int fail_err = 0;
  uint64_t exit_at = 0;
  int exit_status = 0;
};

struct Table {
  std::mutex mu;
  std::vector<Fault> faults;
  std::vector<HeldFile> held;
  Counting counting;
};

std::atomic<bool> g_armed{false};
std::once_flag g_env_once;

Table& table() {
  // Never deleted, so checks made by static destructors at process exit still find a live table.
  static Table* t = new Table;
  return *t;
}

// A prefix ending in '/' covers only what lies below it: "/t/all/" matches "/t/all/x" but not
// "/t/all". The size comparison comes first, so path[prefix.size()] is read only when the path is
// longer.
bool Covers(std::string_view prefix, std::string_view path) {
  if (prefix.empty()) return true;
  if (path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

// Whether op is one of the comma-separated names of list ("*" names every operation).
bool Lists(std::string_view list, std::string_view op) {
  // Names are compared as they stand, without trimming: "delete, move" holds " move" with its
  // space. An empty list names nothing.
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    if (name == "*" || name == op) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Called with the table locked.
void Rearm(Table& t) {
  bool armed = !t.faults.empty() || !t.held.empty() || t.counting.on;
  g_armed.store(armed, std::memory_order_release);
}

void Add(Fault f) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.faults.push_back(std::move(f));
  Rearm(t);
}

// Entries handed down by a parent process ("op:errno:prefix" per line), only under the sandbox.
void LoadEnvironment() {
  const char* text = std::getenv("CORVALE_FAULTS");
  if (!text || !std::getenv("TESSALINE_SANDBOX")) return;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t a = line.find(':');
    // Only the first two colons separate, so a prefix may contain more. In "open:28:/a" they are
    // at 4 and 7, giving op "open", err 28 and prefix "/a".
    size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    int err = std::atoi(std::string(line.substr(a + 1, b - a - 1)).c_str());
    // atoi gives 0 for text that is no number, so such lines are skipped like those with too few
    // colons.
    if (err <= 0) continue;
    Add(Fault{std::string(line.substr(0, a)), std::string(line.substr(b + 1)), err, false, 0, -1});
  }
}

// The latest matching entry, used up by one when it has a limit. Called with the table locked.
template <typename F>
bool FindLocked(Table& t, std::string_view op, std::string_view path, bool want_value, F&& take) {
  for (auto it = t.faults.rbegin(); it != t.faults.rend(); ++it) {
    if (it->has_value != want_value) continue;
    if ((it->op == op || it->op == "*") && Covers(it->prefix, path)) {
      // take must run before the erase below, since it reads from the entry.
      take(*it);
      // With remaining 2 the first match leaves 1 and the second removes the entry. The -1 of
      // unlimited entries is never counted down.
      if (it->remaining > 0 && --it->remaining == 0) {
        // A reverse iterator's base() is one element further on, so next(it).base() is the forward
        // iterator to the entry itself.
        t.faults.erase(std::next(it).base());
        Rearm(t);
      }
      return true;
    }
  }
  return false;
}

// EACCES when path names a held file whose holder denies op. Called with the table locked.
int HeldLocked(Table& t, std::string_view op, std::string_view path) {
  if (t.held.empty() || path.empty()) return 0;
  bool any = false;
  // Skips the lstat below when no holder denies op.
  for (const HeldFile& h : t.held) any = any || Lists(h.ops, op);
  if (!any) return 0;
  // lstat matches the O_NOFOLLOW of HeldOpenFile: a symbolic link to a held file is a different
  // file and is not denied.
  struct stat st;
  if (lstat(std::string(path).c_str(), &st) != 0) return 0;
  for (const HeldFile& h : t.held) {
    if (h.dev == st.st_dev && h.ino == st.st_ino && Lists(h.ops, op)) return EACCES;
  }
  return 0;
}

int CheckPaths(std::string_view op, std::string_view path, const std::string_view* path2) {
  std::call_once(g_env_once, LoadEnvironment);
  if (!g_armed.load(std::memory_order_acquire)) return 0;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  Counting& c = t.counting;
  if (c.on && Lists(c.ops, op) && (Covers(c.prefix, path) || (path2 && Covers(c.prefix, *path2)))) {
    ++c.count;
    // Tested before fail_at, so if both name the same number the process ends.
    if (c.count == c.exit_at) _exit(c.exit_status);
    // The new entry stays until Clear, even if CountOperations restarts the numbering. No Rearm is
    // needed, as counting already keeps the table armed.
    if (c.count == c.fail_at) {
      // From now on the same operation on this path keeps failing.
      t.faults.push_back(Fault{std::string(op), std::string(path), c.fail_err, false, 0, -1});
      return c.fail_err;
    }
  }
  int err = 0;
  auto take = [&](const Fault& f) { err = f.err; };
  // A match settles the result even if its err is 0, so such an entry lets the operation through
  // despite older ones. path2 is tried only without a match for path, so one check uses up at most
  // one limited entry.
  if (FindLocked(t, op, path, false, take)) return err;
  if (path2 && FindLocked(t, op, *path2, false, take)) return err;
  if (int held = HeldLocked(t, op, path)) return held;
  if (path2) return HeldLocked(t, op, *path2);
  return 0;
}

}  // namespace

void Inject(std::string_view op, std::string_view prefix, int err) {
  // Loading first makes the environment's entries older than this one, which therefore wins over
  // them.
  std::call_once(g_env_once, LoadEnvironment);
  Add(Fault{std::string(op), std::string(prefix), err, false, 0, -1});
}

void InjectTimes(std::string_view op, std::string_view prefix, int err, unsigned times) {
  std::call_once(g_env_once, LoadEnvironment);
  // An entry with remaining 0 would never be counted down and so would fail for good.
  if (times == 0) return;
  Add(Fault{std::string(op), std::string(prefix), err, false, 0, static_cast<int64_t>(times)});
}

void InjectValue(std::string_view op, std::string_view prefix, uint64_t value) {
  std::call_once(g_env_once, LoadEnvironment);
  Add(Fault{std::string(op), std::string(prefix), 0, true, value, -1});
}

void Clear() {
  // Loads the environment first so that its entries are cleared now instead of turning up at a
  // later call.
  std::call_once(g_env_once, LoadEnvironment);
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  // Held files stay, as they belong to living HeldOpenFile objects; Rearm keeps the table armed
  // for them.
  t.faults.clear();
  t.counting = Counting();
  Rearm(t);
}

int Check(std::string_view op, std::string_view path) { return CheckPaths(op, path, nullptr); }

int Check(std::string_view op, std::string_view path, std::string_view path2) { return CheckPaths(op, path, &path2); }

// *value is left unchanged when the result is false.
bool CheckValue(std::string_view op, std::string_view path, uint64_t* value) {
  std::call_once(g_env_once, LoadEnvironment);
  if (!g_armed.load(std::memory_order_acquire)) return false;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  return FindLocked(t, op, path, true, [&](const Fault& f) { *value = f.value; });
}

void CountOperations(std::string_view ops, std::string_view prefix) {
  std::call_once(g_env_once, LoadEnvironment);
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  // Drops earlier fail_at and exit_at settings too, so FailOperation and ExitAtOperation have to
  // follow this call.
  t.counting = Counting();
  t.counting.on = true;
  t.counting.ops = std::string(ops);
  t.counting.prefix = std::string(prefix);
  Rearm(t);
}

uint64_t CountedOperations() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.counting.count;
}

// n counts from the last CountOperations, not from here; a number already passed has no effect.
void FailOperation(uint64_t n, int err) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.counting.fail_at = n;
  t.counting.fail_err = err;
}

void ExitAtOperation(uint64_t n, int status) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.counting.exit_at = n;
  t.counting.exit_status = status;
}

HeldOpenFile::HeldOpenFile(const std::string& path, std::string_view deniedOps) {
  std::call_once(g_env_once, LoadEnvironment);
  // The open descriptor keeps the inode from being reused, so the recorded pair cannot come to
  // mean another file while held.
  fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd_ < 0) return;
  if (fstat(fd_, &st) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.held.push_back(HeldFile{this, st.st_dev, st.st_ino, std::string(deniedOps)});
  Rearm(t);
}

HeldOpenFile::~HeldOpenFile() {
  if (fd_ < 0) return;
  {
    // The entry goes before the descriptor is closed, since the inode number may be reused once it
    // is free.
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    for (auto it = t.held.begin(); it != t.held.end(); ++it) {
      if (it->owner == this) {
        t.held.erase(it);
        break;
      }
    }
    Rearm(t);
  }
  close(fd_);
}

// Stored as a value entry, so Check ignores it and EnvironmentText does not pass it on.
void SimulateCaseInsensitive(std::string_view prefix) { InjectValue("casefold", prefix, 1); }

bool ResolveCase(std::string_view path, std::string* actual) {
  uint64_t on = 0;
  // A newer "casefold" value of 0 switches the simulation off for its prefix.
  if (!CheckValue("casefold", path, &on) || !on) return false;
  const std::string p(path);
  struct stat st;
  if (lstat(p.c_str(), &st) == 0) return false;
  size_t slash = p.find_last_of('/');
  // Only the last component is matched without case; the folder must exist as spelled. "/x"
  // searches "/", and a bare "x" searches ".".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      *actual = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + e->d_name;
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

std::string EnvironmentText() {
  std::call_once(g_env_once, LoadEnvironment);
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  std::string out;
  for (const Fault& f : t.faults) {
    // Oldest first, so that the child loads them in the same order and the newest still wins
    // there. Held files and counting are not part of the text.
    if (f.has_value || f.remaining >= 0) continue;
    out += f.op + ":" + std::to_string(f.err) + ":" + f.prefix + "\n";
  }
  return out;
}

}  // namespace platform::fault
