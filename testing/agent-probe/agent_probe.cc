// agent-probe: finds (or starts) the local update agent the way the setup does, and runs the
// client's first exchanges through the agent client: the handshake, the feedback opt-in, the
// games list (GET "/game") and the goodbye (DELETE "/agent"). Each exchange is printed.
//
//   agent-probe [--pipe] [--transport=N] [--base=PATH] [--locale=enUS] [--session=S]
//               [--channel=default] [--trust-store=CA.pem] [--organization=NAME]
//               [--timeout=SECONDS] [--log]
//
// --pipe is --transport=1 (the named pipe; the handshake is HTTP in every mode). --base is the
// file or folder from which the agent's folder is found (default: this program's folder); the
// common application-data folder (under TESSALINE_SANDBOX: SANDBOX/ProgramData) is the last
// place looked at. --trust-store and --organization set the code-signature check for an agent
// that has to be started. Exit status 0 when the games list arrived.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_manager_impl.h"
#include "agent/server/agent_server.h"
#include "base/log/log.h"
#include "base/log/sinks.h"
#include "base/process/code_signature.h"
#include "base/process/process.h"
#include "platform/event.h"

namespace {

std::mutex g_print;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print);
  std::cout << line << std::endl;
}

std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

class ProbeListener : public Agent::AgentListener {
 public:
  void OnError(const Agent::AgentErrorData& error) override {
    std::string line = "event OnError target=" + error.target + " code=" + std::to_string(error.code);
    for (const auto& [name, value] : error.details) line += " " + name + "=" + value;
    Print(line);
    if (error.target == "agent") {
      failed = true;
      done.Set();
    }
  }
  void OnGamesListUpdated(const std::vector<std::string>& uids) override {
    std::string line = "event OnGamesListUpdated";
    for (const std::string& uid : uids) line += " " + uid;
    Print(line);
    listed = true;
    done.Set();
  }
  void OnInitialized() override { Print("event OnInitialized"); }

  platform::Event done{platform::Event::Reset::kManual};
  bool listed = false;
  bool failed = false;
};

bool Option(const char* arg, const char* name, std::string* value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base, locale = "enUS", session, channel = "default", trust_store, organization, value;
  int transport = Agent::TRANSPORT_CURL;
  int timeout_s = 60;
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--pipe") == 0) {
      transport = Agent::TRANSPORT_NAMEDPIPE;
    } else if (std::strcmp(arg, "--log") == 0) {
      log = true;
    } else if (Option(arg, "--transport", &value)) {
      transport = std::atoi(value.c_str());
    } else if (Option(arg, "--timeout", &value)) {
      timeout_s = std::atoi(value.c_str());
    } else if (!Option(arg, "--base", &base) && !Option(arg, "--locale", &locale) &&
               !Option(arg, "--session", &session) && !Option(arg, "--channel", &channel) &&
               !Option(arg, "--trust-store", &trust_store) && !Option(arg, "--organization", &organization)) {
      std::cerr << "agent-probe: unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (base.empty()) {
    char folder[4096];
    if (Halvorn::System::GetModuleDirectory(folder, sizeof(folder))) base = folder;
  }
  if (!trust_store.empty()) Halvorn::Process::SetTrustStore(trust_store);
  if (!organization.empty()) Halvorn::Process::SetExpectedOrganization(organization);
  if (log) {
    tsln::log::Sink* sink = new tsln::log::StreamSink(&std::cerr);
    sink->Start();
    tsln::log::AddSink(sink);
  }

  Halvorn::Lock::RefCountedPtr<Agent::AgentServer> server(
      new Agent::AgentServer(base, locale, channel, transport, session));
  server->SetExchangeObserver(
      [](const Agent::AgentRequest& request, const Agent::AgentResponse& response, const char* via, int result) {
        std::string line = std::string(via) + " " + request.method + " " + request.path;
        if (!request.body.empty()) line += " " + Printable(request.body);
        if (result == 0) {
          line += "\n  -> " + std::to_string(response.status) + " " + Printable(response.body);
        } else {
          line += "\n  -> failed (" + std::to_string(result) + ")";
        }
        Print(line);
      });

  ProbeListener listener;
  int status = 1;
  {
    Agent::AgentManagerImpl manager(server.get());
    manager.AddListener(&listener);
    manager.Start();
    if (!listener.done.Wait(static_cast<uint32_t>(timeout_s) * 1000u)) Print("no games list within the time-out");
    // Stop sends the goodbye.
    manager.Stop();
    if (listener.listed && !listener.failed) status = 0;
    Print(std::string("agent version=") + server->Version() + " pid=" + std::to_string(server->AgentPid()) +
          " port=" + std::to_string(server->Port()));
  }
  tsln::log::ShutdownSinks();
  return status;
}
