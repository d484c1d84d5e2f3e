/*
 * Starts programs and watches them, looks processes up by name, and answers a few questions about
 * the running program. Launch turns its options into a spawn request, starts the child and can
 * pass it to a monitor thread, which reports back through the atomics of the caller's
 * LaunchResult. That thread keeps a plain pointer to the result, so the result must stay alive
 * until StopMonitor or a waiting Launch has joined the thread. Process lookups walk a list
 * captured once in a Snapshot, and the System functions copy their answers into buffers the caller
 * supplies.
 */
#include "base/process/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/file/file.h"
#include "base/strings/string_util.h"
#include "platform/clock.h"
#include "platform/fault/fault_injection.h"
#include "platform/known_folders.h"
#include "platform/process/process_list.h"
#include "platform/process/spawn.h"
#include "platform/win32_error.h"

namespace Halvorn::Process {

namespace {

constexpr int kPathSize = 4096;
constexpr uint32_t kErrorCancelled = 1223;  // the user dismissed the consent prompt

bool NeedsQuotes(const std::string& piece) {
  return piece.empty() || piece.find_first_of(" \t\"") != std::string::npos;
}

// Holds back each run of backslashes until the next character shows how to write it. One backslash
// before a letter stays one; one before a double quote becomes 2 * 1 + 1 = 3, the last of which
// escapes the quote.
void AppendQuoted(const std::string& piece, std::string* out) {
  if (!NeedsQuotes(piece)) {
    *out += piece;
    return;
  }
  out->push_back('"');
  size_t backslashes = 0;
  for (char c : piece) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each is doubled.
    out->append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out->push_back(c);
  }
  // A run still held at the end stands before the closing quote. Undoubled, its last backslash
  // would escape that quote and the argument would swallow what follows.
  out->append(2 * backslashes, '\\');
  out->push_back('"');
}

// One monitor per watched process; freed by the monitor thread on every path.
struct MonitorRecord {
  platform::process::Child child;
  void* callback_data = nullptr;
  uint64_t timeout = 0;
  ExitCallback callback = nullptr;
  LaunchResult* result = nullptr;
};

// Owns the record, while the result stays the caller's. Only a real exit collects the exit code,
// runs the callback and sets state to 0; after a cancel or time-out state stays 1 and only code
// tells why the watching ended.
int32_t MonitorThread(void* data) {
  MonitorRecord* record = static_cast<MonitorRecord*>(data);
  LaunchResult* result = record->result;
  const uint64_t start = platform::MonotonicNanoseconds();
  for (;;) {
    // Polled before cancel and time-out are looked at, so a process that has already ended is
    // reported as an exit even when one of them is due as well.
    if (platform::process::WaitForExit(record->child, 0)) break;
    if (result->cancel.load()) {
      result->code.store(LAUNCH_ERROR_CANCELLED);
      platform::process::Forget(&record->child);
      delete record;
      return 0;
    }
    const uint64_t elapsed = platform::MonotonicNanoseconds() - start;
    if (record->timeout != 0 && elapsed >= record->timeout) {
      result->code.store(LAUNCH_ERROR_TIMEOUT);
      platform::process::Forget(&record->child);
      delete record;
      return 0;
    }
    // Wait for the exit itself for up to 100 ms, less when the time-out comes sooner.
    uint64_t step = 100000000ull;
    // With a time-out of 250 ms and 200 ms elapsed, the step shrinks from 100 ms to 50 ms. The
    // subtraction cannot wrap, because elapsed >= timeout has already returned above.
    if (record->timeout != 0 && record->timeout - elapsed < step) step = record->timeout - elapsed;
    // Rounds up to whole milliseconds: 400,000 ns left becomes 1, where rounding down would give 0
    // and make the loop spin. The answer is ignored because the next pass polls again. A cancel is
    // noticed only between these waits, so it can take about 100 ms.
    platform::process::WaitForExit(record->child, static_cast<int>((step + 999999) / 1000000));
  }
  uint32_t exit_code = 0;
  if (platform::process::CollectExitCode(record->child, &exit_code)) result->exit_code.store(exit_code);
  if (record->callback) record->callback(record->callback_data);
  // Stored last, so whoever sees state 0 finds the exit code already in place and the callback
  // already returned.
  result->state.store(0);
  platform::process::Forget(&record->child);
  delete record;
  return 0;
}

// Takes over the child: it ends up in the monitor's record or is forgotten here. True means a
// thread runs and result is not null, which Launch relies on when it joins.
bool StartMonitor(platform::process::Child child, const LaunchOptions& options, LaunchResult* result) {
  if (result == nullptr || !result->monitor) {
    platform::process::Forget(&child);
    return false;
  }
  MonitorRecord* record = new MonitorRecord;
  record->child = child;
  record->callback_data = options.callback_data;
  record->timeout = options.monitor_timeout;
  record->callback = options.exit_callback;
  record->result = result;
  char name[1024];
  std::snprintf(name, sizeof(name), "Process Monitor Thread (PID: %d)", static_cast<int>(child.pid));
  // Once this succeeds the record belongs to the thread, which may already have deleted it, so it
  // must not be touched afterwards. On failure it is still ours to free.
  if (!Halvorn::Thread::Create(MonitorThread, record, &result->monitor_thread, name)) {
    platform::process::Forget(&record->child);
    delete record;
    return false;
  }
  return true;
}

// Always false, so that callers can record the reason and return in one statement. A null result
// just loses the reason.
bool Fail(LaunchResult* result, int32_t code, uint32_t win32_error = 0) {
  if (result) {
    result->code.store(code);
    result->win32_error = win32_error;
  }
  return false;
}

}  // namespace

bool QuoteArguments(const std::vector<std::string>& arguments, std::string* out) {
  out->clear();
  bool first = true;
  for (const std::string& argument : arguments) {
    std::vector<std::string> pieces;
    // An argument without a line feed is kept even when empty and is written as "". Only the
    // pieces of a split argument are dropped when empty, so an argument of line feeds alone adds
    // nothing.
    if (argument.find('\n') == std::string::npos) {
      pieces.push_back(argument);
    } else {
      size_t start = 0;
      // The <= allows one last pass at the end of the text. For "a\n" the passes start at 0 and 2:
      // the first gives "a", the second finds an empty piece, and start = 3 ends the loop.
      while (start <= argument.size()) {
        size_t end = argument.find('\n', start);
        if (end == std::string::npos) end = argument.size();
        if (end > start) pieces.push_back(argument.substr(start, end - start));
        start = end + 1;
      }
    }
    for (const std::string& piece : pieces) {
      if (!first) out->push_back(' ');
      first = false;
      AppendQuoted(piece, out);
    }
  }
  return true;
}

// Each outer pass builds one argument. It is pushed even when empty, since reaching it took at
// least one character, so "" yields an empty argument. A quote that is never closed runs to the
// end of the text.
std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = text.size();
  for (;;) {
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= n) break;
    std::string argument;
    bool quoted = false;
    while (i < n) {
      size_t backslashes = 0;
      while (i < n && text[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < n && text[i] == '"') {
        // Before a quote, each pair of backslashes gives one, and an odd one left over escapes the
        // quote. Three and a quote give one backslash and a literal quote; two and a quote give
        // one backslash, and the quote opens or closes a quoted part.
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument.push_back('"');
          ++i;
        } else if (quoted && i + 1 < n && text[i + 1] == '"') {
          argument.push_back('"');  // "" inside quotes is a literal quote
          i += 2;
        } else {
          // Quotes switch the mode without ending the argument, so "b c"d is read as the single
          // argument b cd.
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      argument.append(backslashes, '\\');
      if (i >= n) break;
      if (!quoted && (text[i] == ' ' || text[i] == '\t')) break;
      argument.push_back(text[i++]);
    }
    out.push_back(std::move(argument));
  }
  return out;
}

// Nothing is enabled here; the answer comes entirely from the "privilege" fault point, which lets
// a test force the failure.
bool EnableIncreaseQuotaPrivilege() { return platform::fault::Check("privilege", "") == 0; }

// True means that the child was started, even if no monitor could be created or the awaited
// monitor ended by time-out; result->code tells the latter. The result may be null, but then there
// is no monitor, and without one options.wait has no effect.
bool Launch(const char* path, const LaunchOptions& options, LaunchResult* result) {
  if (result) {
    result->state.store(2);
    result->code.store(LAUNCH_ERROR_NONE);
    result->signature = SignatureCheck();
  }
  char full[kPathSize];
  if (path == nullptr || *path == '\0' || !Halvorn::File::GetFullPath(path, full, sizeof(full)) ||
      Halvorn::File::Exists(full) != 1) {
    return Fail(result, LAUNCH_ERROR_PATH);
  }
  platform::process::SpawnRequest request;
  request.path = full;
  if (!options.working_directory.empty()) {
    char directory[kPathSize];
    if (!Halvorn::File::GetFullPath(options.working_directory.c_str(), directory, sizeof(directory))) {
      return Fail(result, LAUNCH_ERROR_START, platform::kErrorPathNotFound);
    }
    request.working_directory = directory;
  }
  // The child receives what a Windows program would make of the joined command line.
  std::string command_line;
  if (!QuoteArguments(options.arguments, &command_line)) return Fail(result, LAUNCH_ERROR_ARGUMENTS);
  request.argv = SplitCommandLine(command_line);
  // Added after the split, so the program path never passes through the quoting rules and stays
  // one argument whatever characters it holds.
  request.argv.insert(request.argv.begin(), full);

  const bool admin = platform::IsAdministrator();
  // Elevation is requested only when the mode differs from the rights already held. An
  // administrator asking for LAUNCH_ELEVATED, or a plain user asking for LAUNCH_UNELEVATED, gets
  // an ordinary start.
  if (options.mode == LAUNCH_UNELEVATED && admin) {
    if (!EnableIncreaseQuotaPrivilege()) return Fail(result, LAUNCH_ERROR_UNELEVATED, platform::kErrorAccessDenied);
    request.elevation = platform::process::Elevation::kUnelevate;
  } else if (options.mode == LAUNCH_ELEVATED && !admin) {
    request.elevation = platform::process::Elevation::kElevate;
  }

  int fd = -1;
  if (options.require_signature) {
    fd = open(full, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(result, LAUNCH_ERROR_PATH, platform::Win32ErrorFromErrno(errno));
    SignatureCheck check = VerifyCodeSignatureFd(fd);
    // Stored before the status is judged, so that a refused caller can see which check result
    // caused it.
    if (result) result->signature = check;
    if (check.status != SIGNATURE_VALID) {
      close(fd);
      return Fail(result, LAUNCH_ERROR_SIGNATURE);
    }
    request.exec_fd = fd;
  }

  platform::process::Child child;
  int error = 0;
  const platform::process::SpawnError spawn = platform::process::Spawn(request, &child, &error);
  // Closed before the switch, because several of its cases return. The spawn error is already held
  // in a local, so close cannot disturb it by changing errno.
  if (fd >= 0) close(fd);
  switch (spawn) {
    case platform::process::SpawnError::kNone:
      break;
    case platform::process::SpawnError::kDeclined:
      return Fail(result, LAUNCH_ERROR_ACCESS_DENIED, kErrorCancelled);
    case platform::process::SpawnError::kPrivilege:
      return Fail(result, LAUNCH_ERROR_UNELEVATED, platform::Win32ErrorFromErrno(error));
    case platform::process::SpawnError::kStartFailed:
      return Fail(result, LAUNCH_ERROR_START, platform::Win32ErrorFromErrno(error));
  }
  if (result) {
    // Must come before StartMonitor: a short-lived child could otherwise be reported as exited and
    // then be overwritten with 1.
    result->state.store(1);
    result->process_id.store(static_cast<uint32_t>(child.pid));
  }
  if (StartMonitor(child, options, result) && options.wait) {
    // Joining leaves monitor_thread set, so the caller still has to call StopMonitor to release
    // the reference.
    Halvorn::Thread::Join(result->monitor_thread);
  }
  return true;
}

// The flag is set before the join, which would otherwise last until the process exits or times
// out. Clearing the pointer makes a second call skip the join and release. Not for use in the exit
// callback, which runs on the very thread being joined.
void StopMonitor(LaunchResult* result) {
  if (result == nullptr) return;
  result->cancel.store(true);
  if (result->monitor_thread) {
    Halvorn::Thread::Join(result->monitor_thread);
    Halvorn::Thread::Release(result->monitor_thread);
    result->monitor_thread = nullptr;
  }
}

// A list taken once plus a cursor. Processes started later are not in it, and listed ones may have
// ended since.
struct Snapshot {
  std::vector<platform::process::ProcessEntry> entries;
  size_t next = 0;
};

Snapshot* CreateSnapshot() {
  Snapshot* snapshot = new Snapshot;
  if (!platform::process::ListProcesses(&snapshot->entries)) {
    delete snapshot;
    return nullptr;
  }
  return snapshot;
}

void CloseSnapshot(Snapshot* snapshot) { delete snapshot; }

bool NextProcess(Snapshot* snapshot, uint32_t* process_id, char* name) {
  if (snapshot == nullptr) return false;
  // Loops because overlong names are skipped; 259 bytes plus the terminator just fill the caller's
  // 260. At the end of the list the outputs are left untouched.
  while (snapshot->next < snapshot->entries.size()) {
    const platform::process::ProcessEntry& entry = snapshot->entries[snapshot->next++];
    if (entry.name.size() >= 260) continue;  // a name that would be cut matches nothing
    *process_id = static_cast<uint32_t>(entry.pid);
    std::memcpy(name, entry.name.c_str(), entry.name.size() + 1);
    return true;
  }
  return false;
}

bool FirstProcess(Snapshot* snapshot, uint32_t* process_id, char* name) {
  if (snapshot == nullptr) return false;
  snapshot->next = 0;
  return NextProcess(snapshot, process_id, name);
}

// Adds to *count without clearing it, so the caller sets the starting value. The calling process
// and those outside this sandbox are not counted.
bool CountOtherInstances(const char* name, uint32_t* count) {
  if (name == nullptr || count == nullptr) return false;
  Snapshot* snapshot = CreateSnapshot();
  if (snapshot == nullptr) return false;
  const uint32_t self = static_cast<uint32_t>(getpid());
  bool any = false;
  uint32_t pid = 0;
  char entry[260];
  for (bool ok = FirstProcess(snapshot, &pid, entry); ok; ok = NextProcess(snapshot, &pid, entry)) {
    // Set before the name is compared, so true with nothing added means that the list was read and
    // held no match.
    any = true;
    if (pid != self && Halvorn::String::EqualNoCase(entry, name) &&
        platform::process::InThisSandbox(static_cast<pid_t>(pid))) {
      ++*count;
    }
  }
  CloseSnapshot(snapshot);
  return any;
}

// Unlike CountOtherInstances, this does not leave out the calling process. The last dot of the
// whole path decides the extension, so "/a.b/tool" is refused on ".b/tool".
bool IsExecutableRunning(const char* path) {
  if (path == nullptr) return false;
  const char* dot = std::strrchr(path, '.');
  if (dot == nullptr || (!Halvorn::String::EqualNoCase(dot, ".exe") && !Halvorn::String::EqualNoCase(dot, ".com"))) {
    return false;
  }
  const char* slash = std::strrchr(path, '/');
  const char* backslash = std::strrchr(path, '\\');
  const char* file = path;
  // Either separator may come last: "C:\dir/tool.exe" gives "tool.exe", and a path with neither is
  // taken whole.
  if (slash && slash + 1 > file) file = slash + 1;
  if (backslash && backslash + 1 > file) file = backslash + 1;
  Snapshot* snapshot = CreateSnapshot();
  if (snapshot == nullptr) return false;
  bool found = false;
  uint32_t pid = 0;
  char entry[260];
  for (bool ok = FirstProcess(snapshot, &pid, entry); ok && !found; ok = NextProcess(snapshot, &pid, entry)) {
    found = Halvorn::String::EqualNoCase(entry, file) && platform::process::InThisSandbox(static_cast<pid_t>(pid));
  }
  CloseSnapshot(snapshot);
  return found;
}

std::vector<std::string> CommandLineArguments() {
  // The kernel's copy of the argument vector, every argument whole.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  // Each argument ends with a zero byte. "prog\0\0x\0" gives "prog", "" and "x"; the last zero
  // moves start to the size, so no extra empty argument follows. If nothing can be read, the list
  // is empty.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace Halvorn::Process

namespace Halvorn::System {

namespace {

bool CopyOut(const std::string& text, char* buffer, size_t size) {
  if (buffer == nullptr || size < 1) return false;
  // Emptied first, so text that does not fit leaves an empty string, not a cut one.
  buffer[0] = '\0';
  if (text.size() + 1 > size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

std::string ModulePath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  // readlink writes no terminator, so its count sets the length; failure gives an empty string,
  // which both callers turn into false.
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool GetModulePath(char* buffer, size_t size) {
  const std::string path = ModulePath();
  return !path.empty() && CopyOut(path, buffer, size);
}

bool GetModuleDirectory(char* buffer, size_t size) {
  const std::string path = ModulePath();
  const size_t slash = path.find_last_of('/');
  return slash != std::string::npos && CopyOut(path.substr(0, slash + 1), buffer, size);
}

char* GetComputerName(char* buffer) {
  char name[256];
  if (gethostname(name, sizeof(name)) != 0 || name[0] == '\0') {
    std::strcpy(buffer, "<unknown>");
  } else {
    // gethostname need not terminate a name it had to cut.
    name[sizeof(name) - 1] = '\0';
    std::memcpy(buffer, name, std::strlen(name) + 1);
  }
  return buffer;
}

bool GetCommonAppDataFolder(char* buffer, size_t size) {
  // Refused by size alone, before the folder is looked up, even if the path would fit; the buffer
  // is not written.
  if (size < 260) return false;
  return CopyOut(platform::KnownFolderPath(platform::KnownFolder::kProgramData), buffer, size);
}

}  // namespace Halvorn::System
