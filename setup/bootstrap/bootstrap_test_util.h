#pragma once

// The state machine's tests: a sandbox, the program's options and settings, scripted peers and
// machine answers, a headless controller, and what the run wrote to the program log.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/log/sinks.h"
#include "platform/process/sandbox_test_util.h"
#include "setup/bootstrap/headless_controller.h"
#include "setup/bootstrap/scripted_peers.h"
#include "setup/core_test_support.h"
#include "setup/installer_command_line.h"
#include "setup/settings.h"

namespace Wickstart::testing_support {

// The program log's lines as "L [source] message", kept by the test: they outlive the sinks'
// shutdown at the end of a run.
class SharedLog {
 public:
  struct Store {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  class Sink final : public tsln::log::Sink {
   public:
    explicit Sink(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    void Write(const tsln::log::Entry& e) override {
      std::lock_guard<std::mutex> lock(store_->mutex);
      store_->lines.push_back(std::string(1, "NDIWEF"[e.level % 6]) + " [" + e.source + "] " + e.message);
    }

   private:
    std::shared_ptr<Store> store_;
  };

  SharedLog() : store_(std::make_shared<Store>()) { tsln::log::AddSink(new Sink(store_)); }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(store_->mutex);
    return store_->lines;
  }
  bool Has(const std::string& line) const {
    for (const std::string& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool HasPrefix(const std::string& prefix) const {
    for (const std::string& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // The states the main loop entered, in order ("Wickstart State: " lines).
  std::vector<std::string> States() const {
    const std::string prefix = "I [Main] Wickstart State: ";
    std::vector<std::string> states;
    for (const std::string& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) states.push_back(l.substr(prefix.size()));
    }
    return states;
  }

 private:
  std::shared_ptr<Store> store_;
};

// Answers of the machine that a test sets; counted where a test asks whether they were asked.
struct MachineAnswers {
  bool admin = true;
  bool can_elevate = true;
  bool secondary_logon = true;
  bool count_ok = true;
  uint32_t other_instances = 0;
  int instance_counts = 0;
  bool space_low = false;
  bool debugger_removed = true;
};

class BootstrapFixture : public platform::testing_util::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    program_ = dir_ + "/Downloads/Corvale-Setup.exe";
    WriteFile(program_, "x");
    SettingsMembers("");
    log_ = std::make_unique<SharedLog>();
  }
  void TearDown() override {
    controller_.reset();
    tsln::log::ShutdownSinks();
    SandboxTest::TearDown();
  }

  // The option set of the run, from argument texts.
  void Arguments(const std::vector<std::string>& arguments) {
    options_ = InstallerCommandLine();
    ParseCommandLine(options_, arguments);
  }
  // Settings members beyond the required ones ("\"IsLauncher\": true").
  // A settings record is loaded once: a new one is made.
  void SettingsMembers(const std::string& members) {
    settings_ = std::make_unique<Settings>();
    settings_->InitializeFromText(SettingsText(members));
  }

  BootstrapPeers Peers() {
    peers_ = std::make_shared<ScriptedPeers>(script_);
    BootstrapPeers peers;
    peers.locator.options = &options_;
    peers.locator.settings = settings_.get();
    peers.locator.program_path = program_;
    peers.locator.configure_crash_reporting = false;
    peers.locator.region_lookup = [] { return RegionAnswer{"US", "US"}; };
    peers_->Install(peers);
    MachineAnswers* m = &machine_;
    peers.system.is_user_admin = [m] { return m->admin; };
    peers.system.can_elevate = [m] { return m->can_elevate; };
    peers.system.is_secondary_logon_enabled = [m] { return m->secondary_logon; };
    peers.system.count_other_instances = [m](const std::string&, uint32_t* count) {
      ++m->instance_counts;
      *count = m->other_instances;
      return m->count_ok;
    };
    peers.system.is_volume_space_low = [m](const std::string&) { return m->space_low; };
    peers.system.remove_agent_debugger_value = [m] { return m->debugger_removed; };
    peers.shutdown_logging = false;
    return peers;
  }

  // A controller over the scripted peers (its worker not started).
  HeadlessController& Controller() {
    HeadlessController::Options options;
    options.language = script_.language.empty() ? "enUS" : script_.language;
    controller_.reset();
    controller_ = std::make_unique<HeadlessController>(Peers(), options);
    ran_ = false;
    return *controller_;
  }
  Bootstrap& Machine() { return Controller().bootstrap(); }

  // Runs the controller to its end; a run that has not ended within a minute is quit (and the
  // test fails). The exit code.
  int RunToEnd() {
    HeadlessController& controller = controller_ && !ran_ ? *controller_ : Controller();
    ran_ = true;
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::thread guard([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!done_signal.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
        ADD_FAILURE() << "the run did not end within a minute";
        controller.RequestQuit();
      }
    });
    const int code = controller.Run();
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    done_signal.notify_all();
    guard.join();
    return code;
  }

  std::string program_;
  InstallerCommandLine options_;
  std::unique_ptr<Settings> settings_;
  PeerScript script_;
  MachineAnswers machine_;
  std::shared_ptr<ScriptedPeers> peers_;
  std::unique_ptr<SharedLog> log_;
  std::unique_ptr<HeadlessController> controller_;
  bool ran_ = false;
};

}  // namespace Wickstart::testing_support
