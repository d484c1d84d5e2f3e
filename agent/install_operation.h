// The install or update of a game, and the agent's update of itself.
//
// A typical install: POST "/install" → 201 with a form (the install context asks the user) →
// the setup fills the settings and triggers → POST the options to the response URI → 200 →
// GET the response URI every 500 ms → state 1004 or 1200 → finished. An installed game's update
// starts with POST "/update" and goes straight to polling.
#pragma once

#include <string>

#include "agent/game_data.h"
#include "agent/operation.h"
#include "agent/protocol/records.h"

namespace Agent {

class InstallOperation : public Operation {
 public:
  InstallOperation(const std::string& uid, bool start, const GameDataRef& data);

  int Type() const override { return OP_INSTALL_OR_UPDATE; }
  const char* Name() const override { return "Update"; }
  // "/update" when the game is installed, else "/install".
  std::string Endpoint() const override;
  bool HandleErrorReply(AgentEvents& events, const json::Object& reply, int code) override;
  void OnStartReply(int http_status, const json::Object& reply) override;
  void OnPollReply(int http_status, const json::Object& reply) override;
  void OnFormReply(int http_status, const json::Object& reply) override;
  void OnProgressReply(int http_status, const json::Object& reply) override;
  void OnSuspendReply() override;
  void BuildRequest(AgentRequest& request) override;
  void BuildFormRequest(AgentRequest& request) override;
  int NextMessageState() override;
  void Notify(AgentEvents& events) override;
  void Finish() override;
  // Errors of an install carry the game's installed state.
  bool ErrorFlag() override { return Installed(); }

  // Starts again where it stopped: a finished operation of a game not yet installed begins anew
  // (fresh settings, form and progress); a suspended one polls again; one waiting for options
  // sends them. Then the policy is triggered.
  void Resume();
  void SetInstructions(const std::string& patch_url, const std::string& product);
  void SetDatasetValue(const std::string& value) { dataset_value_ = value; }
  void SetDatasetValue2(const std::string& value) { dataset_value2_ = value; }
  void SetDatasetKind(int kind) { dataset_kind_ = kind; }

  const std::string& patch_url() const { return patch_url_; }
  const GameDataRef& data() const { return data_; }
  const InstallFormRef& form() const { return form_; }
  const InstallProgressRef& progress() const { return progress_; }
  bool fresh_install() const { return fresh_install_; }

 protected:
  ~InstallOperation() override = default;
  bool Installed() const;
  void ReadForm(const json::Object& reply);

  GameDataRef data_;
  InstallFormRef form_;
  InstallProgressRef progress_;
  std::string patch_url_;
  std::string product_;
  bool playable_reported_ = false;
  int last_reported_status_ = OPERATION_IDLE;
  int poll_marker_ = 0;  // 3: poll the progress at the next run
  bool fresh_install_ = false;
  int dataset_kind_ = TOME_TORRENT;
  bool install_started_reported_ = false;
  std::string dataset_value_;
  std::string dataset_value2_;
};

// The agent's update of itself: an install operation of the uid "halvorn_update_agent" with game
// data of its own, which polls GET "/agent" until the state is 1004 or 1200. Once finished,
// later runs send nothing.
class AgentUpdateOperation : public InstallOperation {
 public:
  static constexpr char kUid[] = "halvorn_update_agent";
  static constexpr int32_t kRepeatIntervalMs = 300000;

  AgentUpdateOperation();

  std::string Endpoint() const override { return "/agent"; }
  int32_t RepeatInterval() const override { return kRepeatIntervalMs; }

 protected:
  ~AgentUpdateOperation() override = default;
};

}  // namespace Agent
