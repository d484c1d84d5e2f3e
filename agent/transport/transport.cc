/*
 * Carries one request to the agent over HTTP or a named pipe and decides when a failed exchange
 * may be repeated. SendAgentRequest checks the path, fixes the deadline and picks the transports
 * in the order the mode asks for; each of them retries within itself first. The retry decisions
 * rest on response.maybe_delivered, which the transports set on failure, and on
 * IsRepeatableMethod: a request that may have arrived is repeated only if it is a GET or a DELETE.
 * The deadline and the abort signal travel in the request, and BoundedSettings turns the time left
 * into the waits of a transport.
 */
#include "agent/transport/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <string>

#include "agent/transport/agent_settings.h"
#include "agent/transport/named_pipe.h"
#include "base/time/time.h"

namespace Agent {

namespace Transport {

// Holds one formatted pipe request and collects its reply: the first four bytes are the HTTP
// status (32-bit little-endian), the rest the body less one trailing NUL.
class ClientDispatcher : public Halvorn::NamedPipe::Dispatcher {
 public:
  // The response is held by reference and must outlive the dispatcher; the pipe name and the
  // request are owned.
  ClientDispatcher(std::string pipe_name, std::string request, AgentResponse& response)
      : pipe_name_(std::move(pipe_name)), response_(response) {
    requests_.push_back(std::move(request));
  }

  // Gathers the chunks until the last one and parses them together. Clearing pending_ makes
  // HasWork false, which is what ends RunClient's loops; a reply that cannot be parsed ends them
  // too and shows in failed().
  void OnData(const uint8_t* bytes, size_t count, bool last_chunk) override {
    buffer_.append(reinterpret_cast<const char*>(bytes), count);
    if (!last_chunk) return;
    pending_ = false;
    // Too short to hold a status: a failed exchange, the response stays empty.
    if (!ReadPipeReply(buffer_, &response_)) failed_ = true;
  }
  // Hands out the single request by moving it, so a second call finds the queue empty.
  bool NextRequest(std::string* out) override {
    if (requests_.empty()) return false;
    *out = std::move(requests_.front());
    requests_.pop_front();
    return true;
  }
  bool HasWork() override { return pending_; }
  const std::string& PipeName() override { return pipe_name_; }
  // The pipe client's reports are dropped; a failure reaches the caller through the result alone.
  void Log(const std::string&) override {}

  bool failed() const { return failed_; }

 private:
  std::string pipe_name_;
  AgentResponse& response_;
  std::deque<std::string> requests_;
  std::string buffer_;
  bool pending_ = true;
  bool failed_ = false;
};

}  // namespace Transport

namespace {

// An exception must not pass through libcurl's C code, so running out of memory becomes a short
// count.
size_t AppendResponseBytes(char* data, size_t size, size_t count, void* user) {
  std::string* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  try {
    body->append(data, n);
  } catch (...) {
    return 0;  // libcurl then stops the transfer
  }
  return n;
}

// A value other than 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int CheckAbort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const AbortSignal* abort = static_cast<const AbortSignal*>(user);
  return abort->IsSet() ? 1 : 0;
}

bool CurlReady() {
  // A static initialiser runs once even when several threads arrive together; the others wait for
  // its result. A failure is remembered and not tried again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// The settings, with every wait cut to what is left of the request's own time-out.
AgentSettings BoundedSettings(const AgentRequest& request) {
  AgentSettings settings = GetAgentSettings();
  if (request.deadline_ms > 0) {
    const uint64_t now = Halvorn::Time::MonotonicMilliseconds();
    // A deadline already passed gives 1 ms and not 0, because libcurl reads a total time-out of 0
    // as no limit. With 1,200 ms left, the default waits of 10, 20 and 30 seconds all become 1,200
    // ms.
    const long t = now < request.deadline_ms ? static_cast<long>(request.deadline_ms - now) : 1;
    settings.connect_timeout_ms = std::min(settings.connect_timeout_ms, t);
    settings.total_timeout_ms = std::min(settings.total_timeout_ms, t);
    settings.pipe_busy_wait_ms = static_cast<uint32_t>(std::min<long>(settings.pipe_busy_wait_ms, t));
    settings.pipe_exchange_timeout_ms = std::min(settings.pipe_exchange_timeout_ms, t);
  }
  return settings;
}

// A passed deadline counts as an abort, so the retry loops need one test for both. A deadline of 0
// means that there is none.
bool IsAborted(const AgentRequest& request) {
  if (request.abort != nullptr && request.abort->IsSet()) return true;
  return request.deadline_ms > 0 && Halvorn::Time::MonotonicMilliseconds() >= request.deadline_ms;
}

// Called once per transport, after that transport's own retries, with its final result; both a
// null pointer and an empty function are passed over.
void Observe(const AgentRequest& request, const AgentResponse& response, const char* transport, int result) {
  if (request.observer && *request.observer) (*request.observer)(request, response, transport, result);
}

// Whether a segment ("." or "..", also written with %2e) names the folder or its parent.
bool IsDotSegment(const std::string& segment) {
  std::string plain;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
        (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
      plain.push_back('.');
      i += 2;
    } else {
      plain.push_back(segment[i]);
    }
  }
  return plain == "." || plain == "..";
}

}  // namespace

void AgentRequest::Reset() {
  method.clear();
  path.clear();
  host.clear();
  port = 0;
  headers.clear();
  body.clear();
  primary_pipe_name.clear();
  fallback_pipe_name.clear();
  transport_mode = TRANSPORT_CURL;
  url_cache.clear();
  // The next send starts with the primary pipe again. The pointers below are dropped, not freed,
  // as the request does not own what they point to.
  use_fallback_pipe = false;
  abort = nullptr;
  observer = nullptr;
  timeout_ms = 0;
  deadline_ms = 0;
}

const std::string& AgentRequest::Url() {
  if (host.empty()) return path;
  // Built at first use and then kept, so whoever changes the host, port or path afterwards has to
  // clear url_cache as well.
  if (url_cache.empty()) url_cache = "http://" + host + ":" + std::to_string(port) + path;
  return url_cache;
}

bool IsAgentPath(const std::string& path) {
  if (path.size() < 1 || path[0] != '/') return false;
  if (path.size() > 1 && path[1] == '/') return false;  // "//host/..." names another host
  for (unsigned char c : path) {
    // Refuses control characters, the space, DEL and bytes outside ASCII, and also the backslash,
    // which some URL parsers read as a slash, and "#", which would start a fragment.
    if (c <= 0x20 || c >= 0x7F || c == '\\' || c == '#') return false;
  }
  const size_t query = path.find('?');
  // Dot segments matter only before the query: "/a/%2e%2e/b" is refused, "/a?x=/../b" passes.
  // Without a "?" this is the whole path.
  const std::string part = path.substr(0, query);
  size_t start = 1;
  // A trailing slash leaves an empty last segment, which passes; "/" alone is accepted for the
  // same reason.
  while (start <= part.size()) {
    size_t end = part.find('/', start);
    if (end == std::string::npos) end = part.size();
    if (IsDotSegment(part.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// The comparison is exact, so a method in lower case counts as not repeatable.
bool IsRepeatableMethod(const std::string& method) { return method == "GET" || method == "DELETE"; }

// The prefix takes the place of a drive letter and its colon, or goes in front when there is none.
// "C:\Dir\a.exe" with port 80 becomes "\\.\pipe\Dir\a.exe.80.pipe", without the port
// "\\.\pipe\Dir\a.exe.pipe". Both ends must build the same text, since the socket's name is a hash
// of it.
std::string MakePipeName(const std::string& agent_path, int port, bool with_port) {
  std::string name = agent_path;
  if (with_port) {
    name += '.';
    name += std::to_string(static_cast<uint16_t>(port));
  }
  static const char kPrefix[] = "\\\\.\\pipe";
  const bool drive = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
  if (drive) {
    name.replace(0, 2, kPrefix);
  } else {
    name.insert(0, kPrefix);
  }
  return name + ".pipe";
}

// C8 00 00 00 followed by "ok" and a NUL gives status 200 and the body "ok". Four bytes alone are
// a valid reply with an empty body; with fewer the response is left untouched. One trailing NUL is
// taken off, so a body that ends in two keeps one.
bool ReadPipeReply(const std::string& message, AgentResponse* response) {
  if (message.size() < 4) return false;
  const auto byte = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(message[i])); };
  response->status = static_cast<int>(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24);
  response->body.assign(message, 4, std::string::npos);
  if (!response->body.empty() && response->body.back() == '\0') response->body.pop_back();
  return true;
}

// Method, path, header block and body each end in a NUL. A GET of "/game" with the single header
// pid 12 is "GET", NUL, "/game", NUL, "pid:12", a line feed, NUL, NUL: the last NUL closes the
// empty body.
std::string FormatPipeRequest(const AgentRequest& request) {
  std::string out;
  out.append(request.method);
  out.push_back('\0');
  out.append(request.path);
  out.push_back('\0');
  for (const auto& [name, value] : request.headers) {
    out.append(name);
    out.push_back(':');
    out.append(value);
    out.push_back('\n');
  }
  out.push_back('\0');
  out.append(request.body);
  out.push_back('\0');
  return out;
}

// Returns the libcurl code, 0 on success. An HTTP error such as 401 is still a success here and
// shows in response.status.
int SendHttpRequest(AgentRequest& request, AgentResponse& response) {
  if (!CurlReady()) return CURLE_FAILED_INIT;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 2;
  const AgentSettings settings = BoundedSettings(request);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never through a proxy, whatever the environment says
  curl_easy_setopt(curl, CURLOPT_URL, request.Url().c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kAgentUserAgent);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // The agent is asked on the loopback address only: no redirects, plain HTTP only.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, settings.total_timeout_ms);
  if (request.abort) {
    // libcurl leaves the progress callback uncalled unless this is 0.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckAbort);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.abort);
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  if (!request.body.empty()) {
    // libcurl keeps the pointer and does not copy the body, so the request must not change until
    // the last attempt is over. The custom method set above stays in force over the POST this
    // option implies.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Replaces the form type that libcurl would otherwise announce for a body.
    headers = curl_slist_append(headers, "Content-Type: text/plain");
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendResponseBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);

  CURLcode result = CURLE_OK;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      // Measured again before a retry, so that the attempts share one deadline and do not each get
      // the full time.
      const AgentSettings left = BoundedSettings(request);
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, left.connect_timeout_ms);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, left.total_timeout_ms);
    }
    // Every attempt starts with an empty reply, so bytes of a broken attempt never stay in
    // front of the next one.
    response.Clear();
    result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    if (result == CURLE_OK) break;
    long sent = 0;
    curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
    // A failed connect cannot have delivered anything; otherwise request bytes already sent mean
    // that the agent may have acted on them.
    response.maybe_delivered = sent > 0 && result != CURLE_COULDNT_CONNECT;
    // A stalled agent stays stalled, an abort is final, and a request that may have reached
    // the agent is sent again only when that does no harm.
    if (result == CURLE_OPERATION_TIMEDOUT || result == CURLE_ABORTED_BY_CALLBACK || IsAborted(request)) break;
    if (response.maybe_delivered && !IsRepeatableMethod(request.method)) break;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return static_cast<int>(result);
}

// Tries the pipe chosen by use_fallback_pipe and then, if that fails, the other one. The flag
// stays changed in the request, so a later send begins with the pipe tried last.
int SendPipeRequest(AgentRequest& request, AgentResponse& response) {
  const std::string text = FormatPipeRequest(request);
  const AgentSettings settings = BoundedSettings(request);
  int result = -1;
  for (int attempt = 0; attempt < 2 && result != 0; ++attempt) {
    if (attempt == 1) {
      if (IsAborted(request)) break;
      // Reads what the first attempt left in the response, so it has to come before the Clear
      // below.
      if (response.maybe_delivered && !IsRepeatableMethod(request.method)) break;
      request.use_fallback_pipe = !request.use_fallback_pipe;
    }
    const std::string& name = request.use_fallback_pipe ? request.fallback_pipe_name : request.primary_pipe_name;
    response.Clear();
    bool delivered = false;
    Transport::ClientDispatcher dispatcher(name, text, response);
    Halvorn::NamedPipe::ClientOptions options;
    options.busy_wait_ms = settings.pipe_busy_wait_ms;
    options.exchange_timeout_ms = settings.pipe_exchange_timeout_ms;
    options.abort = request.abort;
    options.delivered = &delivered;
    result = Halvorn::NamedPipe::RunClient(dispatcher, options);
    // RunClient counts a reply too short for a status as a completed exchange; the dispatcher
    // knows better.
    if (result == 0 && dispatcher.failed()) result = -1;
    if (result != 0) {
      response.status = 0;
      response.body.clear();
      response.maybe_delivered = delivered;
    }
  }
  return result;
}

int SendAgentRequest(AgentRequest& request, AgentResponse& response) {
  if (!IsAgentPath(request.path)) return SEND_REFUSED;
  // Fixed once, at the first send: sending the same request again does not extend its time unless
  // deadline_ms is set back to 0.
  if (request.timeout_ms > 0 && request.deadline_ms == 0) {
    request.deadline_ms = Halvorn::Time::MonotonicMilliseconds() + static_cast<uint64_t>(request.timeout_ms);
  }
  const auto http = [&] {
    const int r = SendHttpRequest(request, response);
    Observe(request, response, "http", r);
    return r == 0;
  };
  const auto pipe = [&] {
    const int r = SendPipeRequest(request, response);
    Observe(request, response, "pipe", r);
    return r == 0;
  };
  // The second transport only when the first one cannot have handed the request over, or
  // when it may be seen twice.
  const auto may_try_again = [&] {
    // After a refused connect even a POST goes on to the second transport; once some of its bytes
    // went out it does not, and the caller gets SEND_FAILED.
    return !IsAborted(request) && (!response.maybe_delivered || IsRepeatableMethod(request.method));
  };
  switch (request.transport_mode) {
    case TRANSPORT_CURL:
      return http() ? SEND_OK : SEND_FAILED;
    case TRANSPORT_NAMEDPIPE:
      return pipe() ? SEND_OK : SEND_FAILED;
    case TRANSPORT_CURL_THEN_PIPE:
      if (http()) return SEND_OK;
      // The test stands before the call, so a second transport that is not allowed is neither
      // started nor observed.
      return may_try_again() && pipe() ? SEND_OK : SEND_FAILED;
    case TRANSPORT_PIPE_THEN_CURL:
      if (pipe()) return SEND_OK;
      return may_try_again() && http() ? SEND_OK : SEND_FAILED;
    default:
      return SEND_UNKNOWN_MODE;
  }
}

}  // namespace Agent
