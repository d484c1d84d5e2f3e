// Test helpers of the manager: a listener and an install context that write every call they get,
// as one line each, into one shared log (so the order of listener and context calls shows), and
// a fixture with the stand-in agent and a manager talking to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_events.h"
#include "agent/agent_manager.h"
#include "agent/agent_manager_impl.h"
#include "agent/agent_test_util.h"
#include "agent/game_data.h"

namespace Agent::testing_util {

class EventLog {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The lines up to and including the first `last` (all of them when it is absent).
  std::vector<std::string> Until(const std::string& last) {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      out.push_back(line);
      if (line == last) break;
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  // Waits until the line was logged `count` times.
  bool WaitFor(const std::string& line, int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (const std::string& l : lines_) seen += l == line;
      return seen >= count;
    });
  }
  bool Contains(const std::string& line) {
    for (const std::string& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Every listener call as a line: "error TARGET CODE", "state UID TYPE STATUS", "progress UID
// STATE eERROR", "games UID...", and so on (see each operation).
class RecordingListener : public AgentListener {
 public:
  explicit RecordingListener(EventLog* log) : log_(log) {}

  void OnInitialized() override { Add("initialized"); }
  void OnRegistrationStatus(const std::string& uid, int status) override {
    Add("registration " + uid + " " + std::to_string(status));
  }
  void OnError(const AgentErrorData& error) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      errors_.push_back(error);
    }
    Add("error " + error.target + " " + std::to_string(error.code));
  }
  void OnImpediment(const std::string& uid, int code) override {
    Add("impediment " + uid + " " + std::to_string(code));
  }
  void OnInstallFormAccepted(const std::string& uid) override { Add("form-accepted " + uid); }
  void OnInstallProgress(const std::string& uid, const InstallProgressInfo& progress) override {
    Add("progress " + uid + " " + std::to_string(progress.state) + " e" + std::to_string(progress.error));
  }
  void OnOperationStateChanged(const std::string& uid, AgentOpType type, OperationStatus status) override {
    Add("state " + uid + " " + std::to_string(type) + " " + std::to_string(status));
  }
  void OnGamesListUpdated(const std::vector<std::string>& uids) override {
    std::string line = "games";
    for (const std::string& uid : uids) line += " " + uid;
    if (on_games_list) on_games_list();
    Add(line);
  }
  void OnGameDataChanged(const std::string& uid, const std::shared_ptr<GameData>& data) override {
    if (on_game_data) on_game_data(uid, data);
    Add("data " + uid);
  }
  void OnGameRemoved(const std::string& uid) override { Add("removed " + uid); }
  void OnVersionInfo(const std::string& uid, const std::string& version) override {
    Add("version " + uid + " " + version);
  }
  void OnInstallStarted(const std::string& uid, bool fresh) override {
    Add("install-started " + uid + (fresh ? " fresh" : " update"));
  }
  void OnGameInstallComplete(const std::string& uid, bool fresh) override {
    Add("game-installed " + uid + (fresh ? " fresh" : " update"));
  }
  void OnInstallFailed(const std::string& uid, bool fresh) override {
    Add("install-failed " + uid + (fresh ? " fresh" : " update"));
  }
  void OnPlayable(const std::string& uid) override { Add("playable " + uid); }
  void OnNotPlayable(const std::string& uid) override { Add("not-playable " + uid); }
  void OnBackgroundDownloadStarted(const std::string& uid) override { Add("bg-started " + uid); }
  void OnBackgroundDownloadStopped(const std::string& uid) override { Add("bg-stopped " + uid); }
  void OnGameStatusChanged(const std::string& uid) override { Add("status " + uid); }
  void OnAppInstallComplete(const std::string& uid, const std::string& version) override {
    Add("app-installed " + uid + " " + version);
  }
  void OnBackgroundDownloadProgress(const std::string& uid, const InstallProgressInfo& progress) override {
    Add("bg-progress " + uid + " " + std::to_string(progress.state) + " e" + std::to_string(progress.error));
  }

  std::vector<AgentErrorData> errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

  std::function<void()> on_games_list;
  std::function<void(const std::string&, const std::shared_ptr<GameData>&)> on_game_data;

 private:
  void Add(const std::string& line) { log_->Add(line); }

  EventLog* log_;
  std::mutex mu_;
  std::vector<AgentErrorData> errors_;
};

// An install context: its calls as lines "context registered", "context form ERROR FOLDER",
// "context begun", "context accepted". When the agent asks for options it answers as the setup
// does: the form's default folder (a folder of its own after a refusal), accepted terms, the
// default languages, finalized.
class RecordingContext : public InstallContext {
 public:
  RecordingContext(EventLog* log, AgentManager* manager, std::string uid,
                   std::string patch_url = "http://patch.invalid", std::string product = "tsln",
                   std::string dataset_value = "enUS")
      : log_(log),
        manager_(manager),
        uid_(std::move(uid)),
        patch_url_(std::move(patch_url)),
        product_(std::move(product)),
        dataset_value_(std::move(dataset_value)) {}

  std::string GetUid() override { return uid_; }
  std::string GetInstructionsPatchUrl() override { return patch_url_; }
  std::string GetInstructionsProduct() override { return product_; }
  std::string GetDatasetValue() override { return dataset_value_; }
  std::string GetDatasetValue2() override { return "EU"; }
  int GetDatasetKind() override { return TOME_TORRENT; }
  void OnRegistered() override { log_->Add("context registered"); }
  void OnInstallFormRequested(const InstallFormRef& form) override {
    if (on_form) on_form();
    log_->Add("context form " + std::to_string(form->game_dir.error) + " " + form->game_dir.folder);
    if (!answer_forms) return;
    auto settings = std::make_shared<LocalRequestInfo>();
    settings->install_folder = form->game_dir.default_folder + "/" + form->game_dir.folder_name;
    if (form->game_dir.error != 0) settings->install_folder += "-" + std::to_string(form->game_dir.error);
    settings->eula_accepted = true;
    settings->primary_language = form->language.defaults.empty() ? "enUS" : form->language.defaults[0];
    settings->languages = form->language.defaults;
    settings->shortcut = "all";
    settings->finalized = true;
    manager_->InstallGame(uid_, settings);
  }
  void OnInstallBegun() override { log_->Add("context begun"); }
  void OnInstallFormAccepted() override { log_->Add("context accepted"); }

  bool answer_forms = true;
  std::function<void()> on_form;

 private:
  EventLog* log_;
  AgentManager* manager_;
  std::string uid_;
  std::string patch_url_;
  std::string product_;
  std::string dataset_value_;
};

inline constexpr auto kScenarioWait = std::chrono::seconds(30);

// The stand-in agent in this process, and a manager on it (over HTTP unless told otherwise)
// whose events the recording listener writes to log_.
class ManagerFixture : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    agent_ = StartInProcessAgent();
  }
  void TearDown() override {
    if (manager_) manager_->Stop();
    manager_.reset();
    agent_.reset();
    AgentTest::TearDown();
  }
  // Without the games list no game status is polled and no version is checked by themselves:
  // only the calls of the test talk to the agent.
  AgentManagerImpl& Manager(int transport = TRANSPORT_CURL, bool games_list = true) {
    manager_ = std::make_unique<AgentManagerImpl>(InProcessServer(*agent_, transport).get());
    manager_->SetGamesListDisabled(!games_list);
    manager_->AddListener(&listener_);
    return *manager_;
  }
  // Every call queued before it has run once its request arrived.
  void Settle() {
    const size_t before = agent_->RequestsTo("POST", "/game/settle").size();
    manager_->ChangeBranch("settle", "x");
    ASSERT_TRUE(agent_->WaitForRequestsTo("POST", "/game/settle", before + 1, kScenarioWait));
  }

  std::unique_ptr<test_agent::StandInAgent> agent_;
  EventLog log_;
  RecordingListener listener_{&log_};
  std::unique_ptr<AgentManagerImpl> manager_;
};

}  // namespace Agent::testing_util
