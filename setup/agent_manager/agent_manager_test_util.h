/*
 * Closes a loop around the manager under test: the manager's requests arrive at a fake client,
 * which stores them and runs the test's callback, and that callback answers by notifying the
 * manager's listener, on the same thread or on one started with Later. What the manager tells the
 * GUI ends in a recording host that the test passes to its methods. Each fake guards its lists
 * with its own mutex, hands out copies and runs callbacks with the mutex released. Make must come
 * before any use of the client pointer, and teardown raises the quit flag before it joins threads
 * and destroys the manager.
 */
#pragma once

// The agent manager's tests: an agent client of the test's own (it records the calls, keeps game
// resources and install contexts, and lets the test raise events as the policy thread would),
// a host that records what the GUI is told, and a sandbox with a locator.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_manager.h"
#include "agent/policy.h"
#include "platform/process/sandbox_test_util.h"
#include "setup/agent_manager/agent_manager.h"
#include "setup/agent_manager/install_context.h"
#include "setup/core_test_support.h"
#include "setup/installer_command_line.h"
#include "setup/locator/locator.h"
#include "setup/settings.h"

namespace Wickstart::testing_support {

// The client's side the manager talks to. Calls are recorded ("CheckAgentUpdate",
// "StartUpdate(tessaline)", "InstallGame(tessaline)"...); `on_call` runs on the calling thread
// after the record, so a test can answer with events there or start a thread that does.
class FakeClient final : public Agent::AgentManager {
 public:
  FakeClient() : handler_(new Agent::PolicyHandler()) {}

  // Set it before another thread can make calls, since it is read without a lock. It still runs
  // when the manager is destroyed and unregisters its install context, so a callback that captures
  // a test's locals must not touch them for that call.
  std::function<void(const std::string& call)> on_call;
  // What the handshake answers; a code other than 0 is reported as OnError {"agent", code}.
  std::string session = "S1";
  std::string user_id = "S-1-22-1-1000";
  // Any value but 0 also empties the session and the user id, so a failed handshake looks the same
  // from all three sides.
  int connect_error = 0;

  void Start() override { Record("Start"); }
  void Stop() override { Record("Stop"); }
  void RefreshGamesList() override { Record("RefreshGamesList"); }
  void CheckAgentUpdate() override { Record("CheckAgentUpdate"); }
  void StartUpdate(const std::string& uid, bool) override { Record("StartUpdate(" + uid + ")"); }
  void PauseUpdate(const std::string& uid) override { Record("PauseUpdate(" + uid + ")"); }
  void SuspendUpdate(const std::string& uid) override { Record("SuspendUpdate(" + uid + ")"); }
  // The arguments are stored before the call is recorded, so a thread woken by WaitForCall, or
  // on_call itself, already finds them in launches().
  void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      launches_.push_back(arguments);
    }
    Record("LaunchGame(" + uid + ")");
  }
  void LaunchGame(const std::string& uid) override { LaunchGame(uid, {}); }
  void StartBackgroundDownload(const std::string&, bool) override {}
  void PauseBackgroundDownload(const std::string&) override {}
  void SuspendBackgroundDownload(const std::string&) override {}
  void CheckVersion(const std::string&) override {}
  void Uninstall(const std::string&) override {}
  void ChangeBranch(const std::string& uid, const std::string& branch) override {
    Record("ChangeBranch(" + uid + ", " + branch + ")");
  }
  void CreateShortcut(const std::string&, const std::string&) override {}
  void SuspendGameOperations(const std::string&) override {}
  // Stores a copy of the request, so each entry of sent() keeps the values of its own moment even
  // if the caller changes the object afterwards. It is stored before the record: once WaitForCall
  // has seen a second "InstallGame(tessaline)", sent()[1] exists.
  void InstallGame(const std::string& uid, const std::shared_ptr<Agent::LocalRequestInfo>& settings) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(*settings);
    }
    Record("InstallGame(" + uid + ")");
  }
  void UpdateInstallSettings(const std::string&, const json::Object&) override {}
  void SetFeedbackOptIn(bool opt_in) override { Record(std::string("SetFeedbackOptIn(") + (opt_in ? "1" : "0") + ")"); }
  // The three unnamed strings are left out of the recorded text; a test that waits for this call
  // has to match product, patch URL and uid exactly.
  void RegisterWithInstructions(const std::string& product, const std::string& patch_url, const std::string&,
                                const std::string&, const std::string&, const std::string& uid) override {
    Record("RegisterWithInstructions(" + product + ", " + patch_url + ", " + uid + ")");
  }
  void RegisterGame(const std::string& uid, const std::string& json_text) override {
    Record("RegisterGame(" + uid + ", " + json_text + ")");
  }
  // Keeps a borrowed pointer, set before the record so that on_call can already reach the context
  // through context().
  bool RegisterInstallContext(Agent::InstallContext* context) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      context_ = context;
    }
    Record("RegisterInstallContext(" + context->GetUid() + ")");
    return true;
  }
  void UnregisterInstallContext(Agent::InstallContext* context) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A context other than the registered one leaves the current registration in place.
      if (context_ == context) context_ = nullptr;
    }
    Record("UnregisterInstallContext");
  }
  void SetInstallParameters(const std::string&, const std::string&, const std::string&, const std::string&,
                            const std::string&, int) override {}
  Agent::GameResourceRef FindGameResource(const std::string& uid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = resources_.find(uid);
    return it == resources_.end() ? Agent::GameResourceRef() : it->second;
  }
  Agent::GameResourceRef GetOrCreateGameResource(const std::string& uid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The index operator inserts an empty reference for a new uid, which the next line fills;
    // later calls return the same resource, so a status set by the test is the one the manager
    // finds.
    Agent::GameResourceRef& resource = resources_[uid];
    if (!resource) resource.Assign(new Agent::GameResource(uid, handler_.get(), /*games_list_disabled=*/true));
    return resource;
  }
  void WatchGame(const std::string&) override {}
  std::string ConnectAndGetAgentVersion() override { return "1.0"; }
  std::string ConnectAndGetAgentSession() override {
    Record("Connect");
    if (connect_error != 0) {
      Agent::AgentErrorData error;
      error.target = "agent";
      error.code = connect_error;
      error.details["filename"] = "Agent.exe";
      // Listeners get the error before the empty session is returned, and no lock is held here, so
      // they may call back into the client.
      NotifyListeners([&](Agent::AgentListener& l) { l.OnError(error); });
      return std::string();
    }
    return session;
  }
  std::string GetAgentUserId() override { return connect_error != 0 ? std::string() : user_id; }
  void SetGamesListDisabled(bool) override {}

  // The events, as the policy thread raises them.
  void Raise(const std::function<void(Agent::AgentListener&)>& event) { NotifyListeners(event); }
  // Runs on the caller's thread. The target decides which record of the manager takes the code:
  // "tessaline" the client's, "halvorn_update_agent" the agent's, "agent" both, and "g1" neither.
  void RaiseError(const std::string& target, int code, std::map<std::string, std::string> details = {}) {
    Agent::AgentErrorData error;
    error.target = target;
    error.code = code;
    error.details = std::move(details);
    Raise([&](Agent::AgentListener& l) { l.OnError(error); });
  }
  void RaiseProgress(const std::string& uid, double progress) {
    Halvorn::Lock::RefCountedPtr<Agent::InstallProgressInfo> info(new Agent::InstallProgressInfo());
    info->progress = progress;
    Raise([&](Agent::AgentListener& l) { l.OnInstallProgress(uid, *info); });
  }
  // The game's status as the agent reported it (installed or not, with its folder and binary).
  void SetStatus(const std::string& uid, bool installed, const std::string& folder = "", const std::string& binary = "",
                 std::vector<std::string> launch_arguments = {}) {
    Agent::GameResourceRef resource = GetOrCreateGameResource(uid);
    Agent::ScopedGameDataHandle data(resource->weak_data());
    Agent::GameStatus status;
    status.installed = installed;
    status.install_folder = folder;
    // Without a binary name the map stays empty. With folder "/games/Tessaline" and binary
    // "Tessaline" the manager's executable path becomes "/games/Tessaline/Tessaline".
    if (!binary.empty()) status.binaries["game"] = Agent::GameBinary{binary, binary, std::move(launch_arguments)};
    data.UpdateStatus(status);
  }

  // The lock covers only the pointer, not the context behind it. The result is null before
  // registration and again after the context is unregistered.
  Agent::InstallContext* context() {
    std::lock_guard<std::mutex> lock(mutex_);
    return context_;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<Agent::LocalRequestInfo> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::vector<std::string>> launches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return launches_;
  }
  // Waits until the call was made `count` times.
  bool WaitForCall(const std::string& call, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                   size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts over the whole history, so a call made before the wait began is found too, and more
    // calls than asked for also satisfy it. To wait for a repeat, pass the total: 2 for the first
    // resend. Returns false when the time runs out.
    return recorded_.wait_for(
        lock, timeout, [&] { return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call)) >= count; });
  }

 private:
  // The lock ends before the callback because std::mutex is not recursive: an on_call that reads
  // sent() or calls() would otherwise deadlock. A waiter may therefore wake before on_call has run
  // or finished.
  void Record(const std::string& call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
    }
    recorded_.notify_all();
    if (on_call) on_call(call);
  }

  std::mutex mutex_;
  std::condition_variable recorded_;
  std::vector<std::string> calls_;
  std::vector<Agent::LocalRequestInfo> sent_;
  std::vector<std::vector<std::string>> launches_;
  std::map<std::string, Agent::GameResourceRef> resources_;
  Agent::InstallContext* context_ = nullptr;
  Agent::PolicyHandlerRef handler_;
};

// What the GUI is told. Closures run at once on the posting thread (the UI thread is not what
// these tests look at).
class RecordingHost final : public BootstrapHost {
 public:
  std::atomic<bool> quit{false};
  bool quit_requested() const override { return quit.load(); }
  void SetRequestedUiState(int32_t state) override { ui_state.store(state); }
  void PostError(const std::string&, const std::string&, bool) override {}
  void SetRestartPending() override {}
  void SetWorkerFinished() override {}
  void SetProgressZone(ProgressZone zone, float fraction) override {
    std::lock_guard<std::mutex> lock(mutex_);
    zones_.push_back({zone, fraction});
  }
  // was_waiting is never set back, so a test can still prove the waiting state was shown after it
  // has ended: true then false leaves waiting false and was_waiting true.
  void SetWaitingForAnotherUpdate(bool w) override {
    waiting.store(w);
    if (w) was_waiting.store(true);
  }
  void PostTask(std::function<void()> closure) override { closure(); }
  void SendRunOnStartupTelemetry() override {}
  // The summary is stored before on_summary runs, and the mutex is free by then, so the callback
  // can read summaries() or answer at once by calling the manager.
  void ShowInstallSummary(const InstallSummary& summary) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      summaries_.push_back(summary);
    }
    shown_.notify_all();
    if (on_summary) on_summary(summary);
  }

  std::function<void(const InstallSummary&)> on_summary;
  // Stays -1 until a state is requested.
  std::atomic<int32_t> ui_state{-1};
  std::atomic<bool> waiting{false};
  std::atomic<bool> was_waiting{false};

  std::vector<InstallSummary> summaries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return summaries_;
  }
  std::vector<std::pair<ProgressZone, float>> zones() {
    std::lock_guard<std::mutex> lock(mutex_);
    return zones_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable shown_;
  std::vector<InstallSummary> summaries_;
  std::vector<std::pair<ProgressZone, float>> zones_;
};

// A sandbox with a locator over given options and settings, and an agent manager over a fake
// client.
class AgentManagerTest : public platform::testing_util::SandboxTest {
 protected:
  // The base class goes first because the program's path is built on the sandbox folder.
  void SetUp() override {
    SandboxTest::SetUp();
    program_ = dir_ + "/Downloads/Corvale-Setup.exe";
    WriteFile(program_, "x");
  }
  void TearDown() override {
    // Quit comes first so that waits in the manager can end. The threads are joined while the
    // manager lives, because they use the client it owns; the manager goes before the locator, and
    // the sandbox last.
    host_.quit.store(true);
    JoinLater();
    manager_.reset();
    locator_.reset();
    SandboxTest::TearDown();
  }

  // The manager, over a locator made from the arguments (parsed as the command line is) and
  // the settings members. The client is `client_` (owned by the manager once it is started).
  AgentManager& Make(const std::vector<std::string>& arguments = {"--locale=enUS"},
                     const std::string& settings_members = "") {
    // A second Make must drop the old manager before the options and settings are replaced, as its
    // locator was given raw pointers to them.
    manager_.reset();
    options_ = std::make_unique<InstallerCommandLine>();
    ParseCommandLine(*options_, arguments);
    settings_ = std::make_unique<Settings>();
    settings_->InitializeFromText(SettingsText(settings_members));
    Locator::Sources sources;
    sources.options = options_.get();
    sources.settings = settings_.get();
    sources.program_path = program_;
    sources.configure_crash_reporting = false;
    // Reads detected_ when the lookup runs, so a test can change the answer after Make as long as
    // no lookup has happened yet.
    sources.region_lookup = [this] { return detected_; };
    locator_ = std::make_shared<Locator>(sources);
    if (!options_->values().locale.empty()) locator_->SetLocale(options_->values().locale);
    auto client = std::make_unique<FakeClient>();
    client_ = client.get();
    // A lambda that holds a unique_ptr cannot be copied, which std::function requires; the shared
    // holder makes it copyable while the client keeps a single owner.
    auto holder = std::make_shared<std::unique_ptr<FakeClient>>(std::move(client));
    manager_ = std::make_unique<AgentManager>(
        locator_, [holder](const AgentManager::ClientOptions& options) -> std::unique_ptr<Agent::AgentManager> {
          (*holder)->session = options.session.empty() ? (*holder)->session : options.session;
          // Empties the holder, so the factory can serve one start only. The object itself does
          // not move, and client_ stays valid.
          return std::move(*holder);
        });
    return *manager_;
  }
  AgentManager& Started(const std::vector<std::string>& arguments = {"--locale=enUS"},
                        const std::string& settings_members = "") {
    AgentManager& manager = Make(arguments, settings_members);
    // Leaves "Start" and "Connect" as the first two recorded calls, so the first call a test
    // causes is calls()[2].
    manager.StartAgent(2, "");
    return manager;
  }

  // Runs `body` on a thread of its own (the policy thread's stand-in), joined at the end.
  void Later(std::function<void()> body) { threads_.emplace_back(std::move(body)); }
  // Call it when nothing can start another Later: the list has no lock, and growing it during the
  // loop would invalidate the iteration. Clearing it makes a second call, such as the one in
  // TearDown, do nothing.
  void JoinLater() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::string program_;
  std::unique_ptr<InstallerCommandLine> options_;
  std::unique_ptr<Settings> settings_;
  RegionAnswer detected_{"EU", "DE"};
  std::shared_ptr<Locator> locator_;
  std::unique_ptr<AgentManager> manager_;
  // Not owning: it dangles once manager_ is reset, until the next Make.
  FakeClient* client_ = nullptr;
  RecordingHost host_;
  std::vector<std::thread> threads_;
};

}  // namespace Wickstart::testing_support
