// Round trips of GET "/game" to the stand-in agent: through SendAgentRequest over HTTP and over
// the named pipe, each beside its reference measured in the same run: a bare libcurl easy
// handle per request (what the HTTP transport does at the least) and a bare Unix-socket
// exchange of the same pipe message (connect, write, read, close).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/transport/transport.h"
#include "testing/agent/stand_in_agent.h"

namespace {

struct Fixture {
  Fixture() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/agent-bench-XXXXXX";
    dir = mkdtemp(pattern);
    // Set before the agent is constructed, so that code reading the variable from then on finds
    // the temporary folder.
    setenv("TESSALINE_SANDBOX", dir.c_str(), 1);
    test_agent::Options options;
    options.agent_exe = dir + "/Agent.exe";
    options.write_port_file = false;
    agent = std::make_unique<test_agent::StandInAgent>(options);
    // Done once here; otherwise the first curl_easy_init would do it inside a timed loop.
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  ~Fixture() {
    // The agent goes first, so that its folder is not removed under it while it still runs.
    agent.reset();
    std::filesystem::remove_all(dir);
  }
  // Fills in both pipe names whatever the mode, so the mode is the one thing that differs between
  // the HTTP and the pipe run.
  Agent::AgentRequest Request(int mode) const {
    Agent::AgentRequest request;
    request.method = "GET";
    request.path = "/game";
    request.host = "127.0.0.1";
    request.port = agent->port();
    request.headers["Authorization"] = agent->token();
    request.headers["pid"] = std::to_string(getpid());
    request.primary_pipe_name = agent->PipeName(true);
    request.fallback_pipe_name = agent->PipeName(false);
    request.transport_mode = mode;
    return request;
  }
  std::string dir;
  std::unique_ptr<test_agent::StandInAgent> agent;
};

// Builds the fixture at the first call, before that benchmark's timed loop starts, and reuses it
// afterwards. It lives on the heap and is deleted by the atexit handler, which by then finds the
// static pointer set.
Fixture& Shared() {
  static Fixture* fixture = [] {
    Fixture* f = new Fixture;
    std::atexit([] { delete &Shared(); });
    return f;
  }();
  return *fixture;
}

void Run(benchmark::State& state, int mode) {
  Fixture& f = Shared();
  for (auto _ : state) {
    // Built anew in each iteration, because sending writes into the request: the cached URL and
    // the choice of pipe would carry over. The cost of building it is therefore part of the
    // measured time.
    Agent::AgentRequest request = f.Request(mode);
    Agent::AgentResponse response;
    // SEND_OK says only that an exchange took place, so the HTTP status is tested as well.
    if (Agent::SendAgentRequest(request, response) != Agent::SEND_OK || response.status != 200) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(response.body.data());
  }
  state.SetItemsProcessed(state.iterations());
  // After the loop, and so outside the measured time.
  f.agent->ClearRequests();
}

void BM_AgentHttpGetGame(benchmark::State& state) { Run(state, Agent::TRANSPORT_CURL); }
void BM_AgentPipeGetGame(benchmark::State& state) { Run(state, Agent::TRANSPORT_NAMEDPIPE); }

// libcurl takes a return value other than the number of bytes offered as a write error and stops
// the transfer.
size_t Keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Reference: one easy handle per request with the same headers, nothing else.
void BM_BareCurlGetGameReference(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string url = "http://127.0.0.1:" + std::to_string(f.agent->port()) + "/game";
  const std::string authorization = "Authorization: " + f.agent->token();
  const std::string pid = "pid: " + std::to_string(getpid());
  for (auto _ : state) {
    // A handle made and cleaned up in each iteration has no connection to reuse, so connecting is
    // part of the figure.
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
    headers = curl_slist_append(headers, pid.c_str());
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode result = curl_easy_perform(curl);
    // libcurl keeps a pointer to the list and does not copy it, so it is freed only after the
    // transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) {
      state.SkipWithError("transfer failed");
      break;
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations());
  f.agent->ClearRequests();
}

// Reference: the same pipe message over a Unix socket, by hand.
void BM_BareUnixSocketGetGameReference(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string path = f.agent->PipeSocketPath(true);
  // Formatted once, outside the timed loop, whereas Run formats its message for each exchange; the
  // difference shows up as cost of the transport.
  const std::string message = Agent::FormatPipeRequest(f.Request(Agent::TRANSPORT_NAMEDPIPE));
  std::string frame(4, '\0');
  // The same length prefix as the pipe client writes, lowest byte first.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(message.size() >> (8 * i));
  frame += message;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (auto _ : state) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    unsigned char prefix[4];
    // MSG_WAITALL makes one recv wait for the full count, so the reference needs no read loop.
    ok = ok && recv(fd, prefix, 4, MSG_WAITALL) == 4;
    const size_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<size_t>(prefix[3]) << 24;
    std::string reply(length, '\0');
    ok = ok && recv(fd, reply.data(), length, MSG_WAITALL) == static_cast<ssize_t>(length);
    close(fd);
    if (!ok) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetItemsProcessed(state.iterations());
  f.agent->ClearRequests();
}

// Wall-clock time is what counts here: while the agent answers, this thread sleeps and uses no CPU
// time. Each benchmark runs for at least two seconds.
BENCHMARK(BM_AgentHttpGetGame)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareCurlGetGameReference)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AgentPipeGetGame)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareUnixSocketGetGameReference)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
