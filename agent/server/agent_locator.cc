/*
 * Brings up a usable connection to the agent, reusing a running one where it can. EnsureRunning
 * drives it: it tries a handshake, and if that fails it launches the executable FindAgentDir
 * located and repeats the handshake until it succeeds, the wait runs out or SetStop is called.
 * Each handshake picks a port, has the listener on it checked against that same executable, sends
 * the request and scans the reply as text. Version, process id, port and the optional fields are
 * stored only once the reply has passed its checks, and the remembered port and session feed later
 * handshakes and launches.
 */
#include "agent/server/agent_locator.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "agent/server/listener_check.h"
#include "agent/transport/agent_log.h"
#include "agent/transport/agent_settings.h"
#include "base/file/file.h"
#include "base/process/process.h"
#include "base/strings/path.h"
#include "base/strings/string_util.h"
#include "base/time/time.h"

namespace Agent {

namespace {

// Used only for the process lookup. AppendAgentExe spells the file name itself, so the two have to
// change together.
constexpr char kAgentExeName[] = "Agent.exe";

// The whole content of a file, or false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* out) {
  Halvorn::File::StreamRecord* stream = nullptr;
  if (!Halvorn::File::Open(path.c_str(),
                           Halvorn::File::kOpenRead | Halvorn::File::kOpenShareRead | Halvorn::File::kOpenExisting,
                           &stream)) {
    return false;
  }
  Halvorn::File::FileInfo info;
  // Only files below 1 MiB are read, which bounds the allocation and keeps the cast to uint32_t
  // below from losing bits.
  bool ok = Halvorn::File::GetFileInfo(stream, &info) && info.size < (1u << 20);
  if (ok) {
    out->assign(static_cast<size_t>(info.size), '\0');
    // An empty file is a success with an empty text, and no read is attempted; ReadPort tests for
    // that case itself.
    ok = info.size == 0 || Halvorn::File::ReadAt(stream, out->data(), 0, static_cast<uint32_t>(info.size));
  }
  Halvorn::File::Close(stream);
  return ok;
}

// `folder` joined with "/Agent.exe" into `out` (within the path limit); true when a file is there.
bool AppendAgentExe(const std::string& folder, std::string* out) {
  char joined[AgentLocator::kPathLimit];
  if (!Halvorn::String::JoinPath(joined, sizeof(joined), folder.c_str(), "/Agent.exe")) {
    out->clear();
    return false;
  }
  *out = joined;
  // `out` already holds the joined path even when no file is there, so callers must go by the
  // return value and not by whether `out` is empty.
  return Halvorn::File::Exists(joined) == 1;
}

// What follows the first occurrence of the key, up to a line end; false when it does not fit
// `size` with its terminator.
bool FindOverrideValue(const std::string& text, const char* key, size_t size, std::string* out) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return false;
  const size_t start = at + std::strlen(key);
  size_t end = text.find_first_of("\r\n", start);
  if (end == std::string::npos) end = text.size();
  // The 1 stands for the terminator: with a size of 260, a value of 259 characters is taken and
  // one of 260 is refused.
  if (end - start + 1 > size) return false;
  *out = text.substr(start, end - start);
  return true;
}

bool HasControlCharacter(const std::string& text) {
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and count
  // as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

// Never gives 0, though the constructor accepts any number; LaunchArguments treats 0 like 2.
int ChannelFromName(const std::string& name) {
  if (Halvorn::String::EqualNoCase(name.c_str(), "beta")) return 3;
  if (Halvorn::String::EqualNoCase(name.c_str(), "ptr")) return 4;
  if (Halvorn::String::EqualNoCase(name.c_str(), "default")) return 1;
  return 2;
}

// For the key version and the body {"version": "2.1"}, the quoted key is found first, the search
// resumes after its closing quote, and the text between the next two quotes, 2.1, is the value.
// `value` is left untouched on failure, and an empty string counts as a value.
bool ScanHandshakeString(const std::string& body, const char* key, size_t size, std::string* value) {
  const std::string quoted = std::string("\"") + key + "\"";
  const size_t at = body.find(quoted);
  if (at == std::string::npos) return false;
  // Past the quoted key, the next quote opens the value.
  const size_t open = body.find('"', at + quoted.size());
  if (open == std::string::npos) return false;
  size_t close = open + 1;
  for (;; ++close) {
    close = body.find('"', close);
    if (close == std::string::npos) return false;
    // A quote with a backslash right before it belongs to the value, so the loop steps past it and
    // looks for the next one. The backslash stays in the result. The index is valid even for an
    // empty value, where close - 1 is the opening quote.
    if (body[close - 1] != '\\') break;
  }
  const size_t length = close - open - 1;
  if (length + 1 > size) return false;
  *value = body.substr(open + 1, length);
  return true;
}

// Searching for the key with its quotes keeps pid from matching inside a longer key. For "pid":
// 4312 the colon and the space are skipped and the digits up to the first other character are
// read.
bool ScanHandshakeInt(const std::string& body, const char* key, int* value) {
  const std::string quoted = std::string("\"") + key + "\"";
  const size_t at = body.find(quoted);
  if (at == std::string::npos) return false;
  size_t i = at + quoted.size();
  while (i < body.size() && !std::isdigit(static_cast<unsigned char>(body[i])) && body[i] != '.' && body[i] != '-') ++i;
  if (i >= body.size()) return false;
  bool negative = false;
  size_t taken = 0;
  if (body[i] == '-') {
    negative = true;
    ++i;
    ++taken;
  }
  long long number = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) {
    // Stops growing once INT_MAX is reached, while the remaining digits are still consumed. The
    // last step starts from at most INT_MAX - 1, so the product fits a long long however many
    // digits follow.
    if (number < INT_MAX) number = number * 10 + (body[i] - '0');
    ++i;
    ++taken;
  }
  // A value such as .5 ends here: the skipping stops at the point, which is not a digit, so
  // nothing is taken.
  if (taken == 0) return false;
  // Too large a number is clamped, not refused: 99999999999 gives 2147483647, and with a minus
  // sign -2147483647.
  if (number > INT_MAX) number = INT_MAX;
  *value = static_cast<int>(negative ? -number : number);
  return true;
}

AgentLocator::AgentLocator(const std::string& base_path, const std::string& locale, int channel,
                           const std::string& session)
    : base_path_(base_path), locale_(locale), channel_(channel) {
  // A session that does not fit is not passed on at all: a cut one would name another session.
  if (session.size() < kSessionSize) {
    session_ = session;
  } else {
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_WARNING)
        << "Agent session refused: longer than " << kSessionSize - 1 << " characters";
  }
  hooks_.agent_running = [] { return Halvorn::Process::IsExecutableRunning(kAgentExeName); };
  hooks_.find_listener = &FindAgentListener;
  hooks_.monotonic_ms = [] { return Halvorn::Time::MonotonicMilliseconds(); };
  // Waiting on the stop signal instead of sleeping lets SetStop cut a pause short. The lambda
  // holds `this`, so the locator must stay at its address; its atomic member already rules out
  // copying and moving.
  hooks_.sleep_ms = [this](uint32_t milliseconds) { stop_signal_.Wait(milliseconds); };
}

void AgentLocator::SetStop() {
  // The flag is stored before the signal is set, so a waiter woken by the signal finds stopped()
  // true and does not start another round.
  stop_.store(true, std::memory_order_release);
  stop_signal_.Set();
}

bool AgentLocator::ReadDebugOverride(std::string* out) const {
  out->clear();
  // The extension of the base path's file name gives way to "DEBUG"; a name without one has
  // no override.
  const char* extension = Halvorn::String::ExtensionPart(base_path_.c_str(), 1);
  // An empty extension is accepted only right after a dot, as in a name ending with one. The
  // comparison with the start of the string comes first so that extension[-1] never reads before
  // it.
  if (extension[0] == '\0' && (extension == base_path_.c_str() || extension[-1] != '.')) return false;
  const std::string name = base_path_.substr(0, static_cast<size_t>(extension - base_path_.c_str())) + "DEBUG";
  std::string text;
  if (!ReadWholeFile(name, &text)) return false;
  std::string folder;
  // When this key yields a folder, its result is final: tslndir is not consulted even if no
  // Agent.exe is there. A missing or overlong value falls through to tslndir.
  if (FindOverrideValue(text, "agentdir=", kPathLimit, &folder)) {
    return AppendAgentExe(folder, out);
  }
  if (FindOverrideValue(text, "tslndir=", kPathLimit, &folder)) {
    char joined[kPathLimit];
    if (!Halvorn::String::JoinPath(joined, sizeof(joined), folder.c_str(), "/Agent")) return false;
    return AppendAgentExe(joined, out);
  }
  return false;
}

bool AgentLocator::FindAgentDir(std::string* out) const {
  if (ReadDebugOverride(out)) return true;
  std::string base = base_path_;
  // The base path may name a file, in which case the search starts from its folder; otherwise it
  // is used as it stands.
  if (Halvorn::File::Exists(base.c_str()) == 1) {
    char directory[kPathLimit];
    char name[kPathLimit];
    if (Halvorn::String::SplitPath(base.c_str(), directory, sizeof(directory), name, sizeof(name))) {
      base = directory;
    } else {
      // An empty base skips the search beside the base path and leaves the common application-data
      // folder.
      base.clear();
    }
  }
  char slashed[kPathLimit];
  if (!base.empty() && Halvorn::String::CopyWithForwardSlashes(base.c_str(), slashed, sizeof(slashed))) {
    // Cut at the apps folder, because the join below adds Apps/Tessaline/Agent itself and would
    // otherwise nest it inside the existing one.
    if (const char* apps = Halvorn::String::FindAppsFolder(slashed)) slashed[apps - slashed] = '\0';
    char folder[kPathLimit];
    if (Halvorn::String::JoinPath(folder, sizeof(folder), slashed, "Apps/Tessaline/Agent") &&
        AppendAgentExe(folder, out)) {
      return true;
    }
  }
  char common[kPathLimit];
  char folder[kPathLimit];
  if (Halvorn::System::GetCommonAppDataFolder(common, sizeof(common)) &&
      Halvorn::String::JoinPath(folder, sizeof(folder), common, "Tessaline/Agent") && AppendAgentExe(folder, out)) {
    return true;
  }
  // A failed candidate leaves its path in `out`; clearing it keeps a caller from taking that for a
  // found agent.
  out->clear();
  return false;
}

int AgentLocator::ReadPort() const {
  std::string agent;
  if (!FindAgentDir(&agent)) return kDefaultPort;
  const char* extension = Halvorn::String::ExtensionPart(agent.c_str());
  const std::string port_file = agent.substr(0, static_cast<size_t>(extension - agent.c_str())) + ".dat";
  std::string text;
  if (!ReadWholeFile(port_file, &text) || text.empty()) return kDefaultPort;
  // The number the text begins with, as atoi reads it; one that does not fit gives 0.
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  // Where long is 64 bits wide, ERANGE alone would let through numbers that do not fit an int,
  // hence both bounds. A result such as 70000 passes here and is turned down by SendHandshake.
  if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return 0;
  return static_cast<int>(value);
}

// The listener is checked before anything is sent, so a port held by another process never
// receives the request. `listener_pid` is written only once the port is in range and the agent has
// been found.
bool AgentLocator::SendHandshake(int port, AgentResponse* response, int* listener_pid) {
  if (port <= 0 || port > 65535) return false;
  std::string agent;
  if (!FindAgentDir(&agent)) return false;
  std::string reason;
  *listener_pid = hooks_.find_listener(port, agent, &reason);
  if (*listener_pid < 0) {
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_WARNING)
        << "Agent handshake refused, port " << port << " is not served by the agent at '" << agent << "': " << reason;
    return false;
  }
  AgentRequest request;
  request.method = "GET";
  request.path = "/agent";
  request.host = "127.0.0.1";
  request.port = port;
  request.headers["pid"] = std::to_string(getpid());
  request.transport_mode = TRANSPORT_CURL;
  request.abort = abort_;
  request.observer = observer_;
  // True means that a reply arrived, whatever its HTTP status; Handshake judges the status.
  return SendAgentRequest(request, *response) == SEND_OK;
}

// Without a running agent this returns before touching any state. Otherwise the remembered port is
// taken out first and put back only on full success, so after a failure the next call goes to the
// port file. A failed call leaves the version, pid and other fields of an earlier success in
// place, and handshake_succeeded() stays true.
bool AgentLocator::Handshake(bool just_started) {
  if (!just_started && !hooks_.agent_running()) return false;
  status_ = LOCATOR_HANDSHAKE;
  int p = last_good_port_;
  last_good_port_ = 0;
  AgentResponse response;
  int listener = -1;
  bool sent = false;
  if (p != 0) {
    sent = SendHandshake(p, &response, &listener);
    // Zero sends control to the port file below, just as when no port was remembered. This covers
    // only a failed send: a reply that is refused later ends the call without trying the other
    // port.
    if (!sent) p = 0;
  }
  if (p == 0) {
    p = ReadPort();
    sent = SendHandshake(p, &response, &listener);
    if (!sent) return false;
  }
  if (response.status != 200) {
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR) << "Agent init returned status code=" << response.status;
    return false;
  }
  const std::string& body = response.body;
  std::string version;
  if (!ScanHandshakeString(body, "version", kVersionSize, &version)) {
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR) << "Agent did not provide a version";
    return false;
  }
  int pid = 0;
  if (!ScanHandshakeInt(body, "pid", &pid)) {
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR) << "Agent did not provide a pid";
    return false;
  }
  // The answer must come from the process that was checked to be the agent.
  if (pid != listener) {
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR)
        << "Agent handshake refused, the reply names pid " << pid << " but port " << p << " is served by " << listener;
    return false;
  }
  version_ = version;
  agent_pid_ = pid;
  std::string text;
  // These three fields are optional: a missing or overlong one keeps its former value and does not
  // fail the handshake. With npos as the size, user_id has no length limit. A session taken here
  // replaces the constructor's and goes along with the next launch.
  if (ScanHandshakeString(body, "user_id", std::string::npos, &text)) user_id_ = text;
  if (ScanHandshakeString(body, "authorization", kAuthorizationSize, &text)) authorization_ = text;
  if (ScanHandshakeString(body, "session", kSessionSize, &text)) session_ = text;
  last_good_port_ = p;
  status_ = LOCATOR_OK;
  handshake_succeeded_ = true;
  port_ = p;
  return true;
}

std::vector<std::string> AgentLocator::LaunchArguments() const {
  std::vector<std::string> arguments;
  // Each value is one argument; a control character (a line feed would start another
  // argument) makes the value unusable, and it is left out.
  if (HasControlCharacter(locale_)) {
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR) << "Agent locale refused: it holds a control character";
  } else {
    arguments.push_back("--locale=" + locale_);
  }
  if (!session_.empty()) {
    if (HasControlCharacter(session_)) {
      TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR) << "Agent session refused: it holds a control character";
    } else {
      arguments.push_back("--session=" + session_);
    }
  }
  // Channel 1 and any number not listed add no switch, which leaves the choice to the agent.
  switch (channel_) {
    case 0:
    case 2:
      arguments.push_back("--switcherretail");
      break;
    case 3:
      arguments.push_back("--switcherbeta");
      break;
    case 4:
      arguments.push_back("--switcherptr");
      break;
    default:
      break;
  }
  return arguments;
}

// Success means only that the process was started. status_ is then left as it was, and it takes a
// handshake to set LOCATOR_OK.
bool AgentLocator::Launch() {
  std::string agent;
  if (!FindAgentDir(&agent)) {
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR) << "No Agent found";
    status_ = LOCATOR_NO_AGENT;
    return false;
  }
  Halvorn::Process::LaunchOptions options;
  options.arguments = LaunchArguments();
  // The signature is checked on the very file that is then started.
  options.require_signature = true;
  Halvorn::Process::LaunchResult result;
  const bool launched = Halvorn::Process::Launch(agent.c_str(), options, &result);
  Halvorn::Process::StopMonitor(&result);
  // A refused signature gets its own status so that callers can tell it from a missing agent or
  // any other launch failure.
  if (!launched && result.code.load() == Halvorn::Process::LAUNCH_ERROR_SIGNATURE) {
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR)
        << "Code sign verification failed for Agent, err=" << result.signature.status
        << " OS err details1=" << result.signature.trust_result << " OS err details2=" << result.signature.win32_error;
    status_ = LOCATOR_SIGNATURE;
    return false;
  }
  if (!launched) {
    status_ = LOCATOR_NO_AGENT;
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR)
        << "Failed to launch Agent, launch status=" << result.state.load() << " launch result=" << result.code.load()
        << " OS error=" << result.win32_error;
    return false;
  }
  // A first pause for the new process to open its port; a stop ends it early.
  hooks_.sleep_ms(100);
  return true;
}

bool AgentLocator::EnsureRunning() {
  if (Handshake()) return true;
  if (stopped()) return false;
  if (!Launch()) {
    // A launch that fails after a stop was requested is not reported as an error.
    if (!stopped()) TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR) << "Failed to start Agent";
    return false;
  }
  const uint64_t wait_ms = GetAgentSettings().launch_wait_ms;
  const uint64_t start = hooks_.monotonic_ms();
  int attempts = 0;
  // At least one attempt is made even with a wait of 0. With the default of 30001 ms and 100 ms
  // between attempts, there are at most about 301 rounds, fewer when the handshakes themselves
  // take time.
  do {
    if (Handshake(true)) return true;
    hooks_.sleep_ms(100);
    if (stopped()) return false;
    ++attempts;
  } while (hooks_.monotonic_ms() - start < wait_ms);
  // One last try after the wait, this time with the process lookup, so it gives up at once when no
  // agent runs. It is the extra 1 in the logged count.
  if (Handshake()) return true;
  TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR)
      << "Failed to communicate with Agent after launch, attempts=" << attempts + 1;
  return false;
}

}  // namespace Agent
