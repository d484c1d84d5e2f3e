/*
 * Answers questions about the machine and its user from registry values, /proc and the file layer,
 * and makes a few small changes to the registry and file system. User identity rests on one chain:
 * the effective uid of a process, replaced by the invoking user's when it is root, becomes a SID
 * string that is compared as text. Failures come back as false, none or empty, or are dropped; the
 * one explicit throw is in MakeDirectory, on request.
 */
#include "setup/environment/environment_checks.h"

#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>

#include "base/file/file.h"
#include "base/process/process.h"
#include "base/registry/registry.h"
#include "platform/known_folders.h"
#include "platform/registry_store/registry_store.h"
#include "platform/uuid/uuid.h"
#include "platform/win32_error.h"
#include "setup/error_codes.h"

namespace Wickstart {
namespace {

namespace store = platform::registry;

constexpr char kPkexec[] = "/usr/bin/pkexec";
constexpr char kSidPrefix[] = "S-1-22-1-";
constexpr size_t kUserStringBufferSize = 512;

// A DWORD value of the machine's store; none when it is missing or of another kind.
std::optional<uint32_t> MachineDword(const char* key, const char* name) {
  uint32_t type = 0;
  uint32_t value = 0;
  uint32_t size = 0;
  if (store::QueryValue(store::Hive::kLocalMachine, key, name, &type, &value, sizeof value, &size) != 0) {
    return std::nullopt;
  }
  // Both must match: a value of another kind can happen to have four bytes.
  if (type != store::kRegDword || size != sizeof value) return std::nullopt;
  return value;
}

// Reads up to the end of the file instead of asking for a size, since /proc files report zero. An
// unreadable file gives an empty string, in which the callers then find nothing.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool ParseUid(std::string_view text, uid_t* out) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  *out = static_cast<uid_t>(value);
  // Catches numbers too wide for uid_t: with 32 bits, 4294967296 would become 0, which is root.
  return value == static_cast<unsigned long>(*out);
}

// The effective uid from the "Uid:" line of /proc/PID/status (real, effective, saved, file system).
bool EffectiveUid(uint32_t process_id, uid_t* out) {
  const std::string status = ReadWhole("/proc/" + std::to_string(process_id) + "/status");
  // The leading newline ties the match to the start of a line; the five characters of "\nUid:" are
  // skipped below.
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  const size_t line_end = status.find('\n', at + 1);
  std::string_view line(status.data() + at + 5, (line_end == std::string::npos ? status.size() : line_end) - at - 5);
  int field = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // For "1000 0 0 0" the second field, 0, is the effective uid.
    if (j > i && ++field == 2) return ParseUid(line.substr(i, j - i), out);
    i = j;
  }
  return false;
}

// The user an elevated process was started for: PKEXEC_UID, else SUDO_UID of its environment.
bool InvokingUid(uint32_t process_id, uid_t* out) {
  const std::string environment = ReadWhole("/proc/" + std::to_string(process_id) + "/environ");
  // The whole environment is searched for the first name before the second is tried, so PKEXEC_UID
  // wins wherever it stands. An entry with an unusable number is passed over.
  for (const char* name : {"PKEXEC_UID=", "SUDO_UID="}) {
    const std::string_view key(name);
    size_t start = 0;
    while (start < environment.size()) {
      size_t end = environment.find('\0', start);
      if (end == std::string::npos) end = environment.size();
      std::string_view entry(environment.data() + start, end - start);
      if (entry.substr(0, key.size()) == key && ParseUid(entry.substr(key.size()), out)) return true;
      start = end + 1;
    }
  }
  return false;
}

bool IsDiskFullError() {
  const uint32_t win32 = Halvorn::File::GetWin32Error();
  return Halvorn::File::GetLastError() == Halvorn::File::kErrDiskFull || win32 == platform::kErrorDiskFull ||
         win32 == platform::kErrorHandleDiskFull;
}

}  // namespace

bool IsUserAdmin() { return platform::IsAdministrator(); }

bool IsSecondaryLogonEnabled() {
  const std::optional<uint32_t> start = MachineDword(kSecondaryLogonServiceKey, kServiceStartValue);
  // A missing value counts as enabled; only the disabled setting turns it off.
  return !start || *start != kServiceDisabled;
}

bool CanElevate() {
  // Administrators do not need the secondary logon service; for others a disabled one ends the
  // matter. A missing policy value below permits elevation, and only an explicit 0 forbids it.
  if (!IsUserAdmin() && !IsSecondaryLogonEnabled()) return false;
  const std::optional<uint32_t> enabled = MachineDword(kElevationPolicyKey, kElevationEnabledValue);
  if (enabled && *enabled == 0) return false;
  if (platform::InSandbox()) return true;
  return access(kPkexec, X_OK) == 0;
}

bool RemoveAgentDebuggerValue() {
  // True means that the value is not there afterwards, so a missing key or value is already
  // success.
  if (store::OpenKey(store::Hive::kLocalMachine, kAgentDebuggerKey) != 0) return true;
  uint32_t type = 0;
  uint32_t size = 0;
  if (store::QueryValue(store::Hive::kLocalMachine, kAgentDebuggerKey, kAgentDebuggerValue, &type, nullptr, 0, &size) !=
      0) {
    return true;
  }
  return store::DeleteValue(store::Hive::kLocalMachine, kAgentDebuggerKey, kAgentDebuggerValue) == 0;
}

void CreateUuidString(char* buffer, size_t size) {
  if (buffer == nullptr || size < platform::kUuidTextLength + 1) return;
  const std::string text = platform::CreateUuidText();
  if (text.size() != platform::kUuidTextLength) return;
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
}

bool GetProcessUserSid(uint32_t process_id, std::string* out) {
  if (out == nullptr) return false;
  uid_t uid = 0;
  if (!EffectiveUid(process_id, &uid)) return false;
  uid_t invoking = 0;
  // Only root is traced back: a process started through pkexec by uid 1000 gives "S-1-22-1-1000",
  // while root without either variable gives "S-1-22-1-0".
  if (uid == 0 && InvokingUid(process_id, &invoking)) uid = invoking;
  *out = kSidPrefix + std::to_string(uid);
  return true;
}

std::string GetCurrentUserSid() {
  std::string sid;
  if (!GetProcessUserSid(static_cast<uint32_t>(getpid()), &sid)) sid.clear();
  return sid;
}

bool IsAgentOfAnotherUser(const std::string& agent_user_id) {
  // When the own SID cannot be read it is empty and matches no non-empty id, so doubt counts as
  // another user.
  return agent_user_id.empty() || agent_user_id != GetCurrentUserSid();
}

void WriteUserRegistryString(const std::string& subkey, const std::string& value_name, const std::string& text) {
  char key[Halvorn::Registry::kKeyPathSize];
  // A failure from here on is dropped, and the caller gets no sign that nothing was stored.
  if (!Halvorn::Registry::BuildKeyPath(subkey.c_str(), key)) return;
  if (store::CreateKey(store::Hive::kCurrentUser, key) != 0) return;
  const std::string bytes = store::Utf8ToUtf16Le(text);
  store::SetValue(store::Hive::kCurrentUser, key, value_name, store::kRegSz, bytes.data(),
                  static_cast<uint32_t>(bytes.size()));
}

bool ReadUserRegistryString(const std::string& subkey, const std::string& value_name, std::string* out) {
  if (out == nullptr) return false;
  char buffer[kUserStringBufferSize] = {};
  uint32_t type = 0;
  uint32_t size = 0;
  if (!Halvorn::Registry::ReadUserValue(subkey.c_str(), value_name.c_str(), &type, buffer, sizeof buffer - 1, &size)) {
    return false;
  }
  if (type != store::kRegSz && type != store::kRegExpandSz) return false;
  *out = store::Utf16LeToUtf8(std::string(buffer, size));
  return true;
}

bool MakeDirectory(const std::string& path, bool raise_on_full_disk) {
  // Old errors have to go first, or a failure here could be taken for an earlier full disk.
  Halvorn::File::ClearErrors();
  if (Halvorn::File::CreateDirectory(path.c_str(), false)) return true;
  if (raise_on_full_disk && IsDiskFullError()) throw WickstartException(WKS_ERROR_DISK_FULL);
  return false;
}

std::optional<uint64_t> GetVolumeFreeSpace(const std::string& folder) {
  // The file layer asks about the folder part of the path it is given.
  std::string path = folder;
  // Without the slash "/a/b" would be asked about as "/a"; an empty folder becomes "/".
  if (path.empty() || path.back() != '/') path += '/';
  Halvorn::File::Request request;
  request.op = Halvorn::File::kOpFreeSpace;
  request.path = path.c_str();
  Halvorn::File::Stack stack;
  stack.InitDefault();
  if (!Halvorn::File::Dispatch(&stack, &request)) return std::nullopt;
  return request.offset;
}

bool IsVolumeSpaceLow(const std::string& folder) {
  const std::optional<uint64_t> free_bytes = GetVolumeFreeSpace(folder);
  // Unknown free space is not reported as low.
  return free_bytes && *free_bytes < kMinimumFreeSpace;
}

bool CountOtherProgramInstances(const std::string& file_name, uint32_t* count) {
  if (count == nullptr) return false;
  *count = 0;
  return Halvorn::Process::CountOtherInstances(file_name.c_str(), count);
}

}  // namespace Wickstart
