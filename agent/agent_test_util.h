// Test helpers of the agent client: a sandbox with an agent folder, the stand-in agent in this
// process (with the locator told that it is the agent), copies of the stand-in program signed
// with a test PKI, a recorder of events and a capture of the log.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_events.h"
#include "agent/server/agent_server.h"
#include "agent/transport/agent_settings.h"
#include "base/log/log.h"
#include "base/log/log_test_util.h"
#include "base/process/code_signature.h"
#include "base/process/process_test_util.h"
#include "platform/event.h"
#include "platform/process/sandbox_test_util.h"
#include "testing/agent/stand_in_agent.h"
#include "testing/collector/collector.h"

namespace Agent::testing_util {

using Halvorn::Process::testing_util::BinaryDir;
using Halvorn::Process::testing_util::ReadFile;
using Halvorn::Process::testing_util::SignTool;
using Halvorn::Process::testing_util::WaitForFile;

inline std::string StandInProgram() { return BinaryDir() + "/testing/agent/Agent.exe"; }

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What the log received while it lived.
class LogCapture {
 public:
  LogCapture() : sink_(new tsln::log::CaptureSink()) { tsln::log::AddSink(sink_); }
  ~LogCapture() { tsln::log::ShutdownSinks(); }
  bool Contains(const std::string& part) const {
    for (const tsln::log::Entry& e : sink_->entries()) {
      if (e.message.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  tsln::log::CaptureSink* sink_;  // owned by the sink list
};

// Keeps the errors and games lists it is told of.
class RecordingEvents : public AgentEvents {
 public:
  void OnError(const AgentErrorData& error) override {
    std::lock_guard<std::mutex> lock(mu_);
    errors_.push_back(error);
  }
  void OnGamesListUpdated(const std::vector<std::string>& uids) override {
    std::lock_guard<std::mutex> lock(mu_);
    lists_.push_back(uids);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    errors_.clear();
    lists_.clear();
  }
  std::vector<AgentErrorData> errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }
  std::vector<std::vector<std::string>> lists() {
    std::lock_guard<std::mutex> lock(mu_);
    return lists_;
  }

 private:
  std::mutex mu_;
  std::vector<AgentErrorData> errors_;
  std::vector<std::vector<std::string>> lists_;
};

// Code signers made once per test program, under one trust store: one of the expected
// organisation ("Halvorn") and one of another organisation.
struct Signers {
  collector::TestPki good;
  collector::TestPki other;
  std::string trust_store;  // both authorities
};
inline const Signers& SigningPki() {
  static const Signers* signers = [] {
    static char pattern[] = "/tmp/agent-pki-XXXXXX";
    const bool made = mkdtemp(pattern) != nullptr;
    const std::string dir = made ? pattern : "/tmp";
    // The keys go with the test program.
    if (made) std::atexit([] { std::filesystem::remove_all(pattern); });
    Signers* s = new Signers{collector::MakeCodeSigningPki(dir, "agent", "Halvorn"),
                             collector::MakeCodeSigningPki(dir, "other", "Someone Else Ltd"), dir + "/trust.pem"};
    WriteFile(s->trust_store, ReadFile(s->good.ca_file) + ReadFile(s->other.ca_file));
    return s;
  }();
  return *signers;
}

// A sandbox with the agent folder of the common application-data folder, short time-outs and
// the signature check set up for the test PKI.
class AgentTest : public platform::testing_util::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    agent_dir_ = dir_ + "/ProgramData/Tessaline/Agent";
    std::filesystem::create_directories(agent_dir_);
    agent_exe_ = agent_dir_ + "/Agent.exe";
    saved_settings_ = GetAgentSettings();
    AgentSettings settings;
    settings.connect_timeout_ms = 5000;
    settings.total_timeout_ms = 10000;
    settings.pipe_busy_wait_ms = 5000;
    settings.pipe_exchange_timeout_ms = 10000;
    settings.reconnect_backoff_first_ms = 10;
    settings.reconnect_backoff_max_ms = 40;
    settings.shutdown_timeout_ms = 3000;
    SetAgentSettings(settings);
    Halvorn::Process::SetTrustStore(SigningPki().trust_store);
    Halvorn::Process::SetExpectedOrganization("Halvorn");
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGTERM);
    }
    SetAgentSettings(saved_settings_);
    Halvorn::Process::SetTrustStore("");
    SandboxTest::TearDown();
  }

  // An empty Agent.exe for the client to find, and the stand-in agent in this process standing
  // for it.
  std::unique_ptr<test_agent::StandInAgent> StartInProcessAgent(test_agent::Options options = {}) {
    WriteFile(agent_exe_, "");
    options.agent_exe = agent_exe_;
    return std::make_unique<test_agent::StandInAgent>(options);
  }

  // Makes a locator take the in-process stand-in for the agent: an agent process runs, and the
  // stand-in's port is served by the agent (this process).
  static void TakeForTheAgent(const test_agent::StandInAgent& agent, LocatorHooks& hooks) {
    const int port = agent.port();
    hooks.agent_running = [] { return true; };
    hooks.find_listener = [port](int p, const std::string&, std::string* reason) {
      if (p == port) return static_cast<int>(getpid());
      *reason = "not the stand-in's port";
      return -1;
    };
  }

  // A server whose locator takes the in-process stand-in for the agent.
  Halvorn::Lock::RefCountedPtr<AgentServer> InProcessServer(const test_agent::StandInAgent& agent,
                                                            int mode = TRANSPORT_CURL,
                                                            const std::string& session = "") {
    Halvorn::Lock::RefCountedPtr<AgentServer> server(new AgentServer(agent_dir_, "enUS", "default", mode, session));
    TakeForTheAgent(agent, server->locator_hooks());
    return server;
  }

  enum class Signer { kNone, kGood, kOther };
  // The stand-in program copied to the agent folder and signed by `signer`. `config` becomes its
  // Agent.cfg.
  void InstallProgram(Signer signer, const std::string& config = "") {
    std::filesystem::copy_file(StandInProgram(), agent_exe_, std::filesystem::copy_options::overwrite_existing);
    if (signer != Signer::kNone) {
      const collector::TestPki& pki = signer == Signer::kGood ? SigningPki().good : SigningPki().other;
      const std::string command =
          SignTool() + " sign '" + agent_exe_ + "' " + pki.key_file + " " + pki.cert_file + " >/dev/null 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
    WriteFile(agent_dir_ + "/Agent.cfg", "lifetime_s=60\n" + config);
  }

  // The stand-in program's process (from its Agent.pid), remembered to be stopped at the end.
  pid_t ProgramPid() {
    if (!WaitForFile(agent_dir_ + "/Agent.pid", 20000)) return -1;
    const pid_t pid = static_cast<pid_t>(std::atoi(ReadFile(agent_dir_ + "/Agent.pid").c_str()));
    if (pid > 0) children_.push_back(pid);
    return pid;
  }

  // The stand-in program's arguments (from its Agent.args).
  std::vector<std::string> ProgramArguments() {
    std::vector<std::string> out;
    if (!WaitForFile(agent_dir_ + "/Agent.args", 20000)) return out;
    const std::string text = ReadFile(agent_dir_ + "/Agent.args");
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\0', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  std::string agent_dir_;
  std::string agent_exe_;
  AgentSettings saved_settings_;
  std::vector<pid_t> children_;
};

}  // namespace Agent::testing_util
