// The operations besides install and update: version check, launch, uninstall, removal of the
// install resource, background download, registration, shortcut, and the ignored kinds.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "agent/game_data.h"
#include "agent/operation.h"
#include "agent/protocol/records.h"

namespace Agent {

// POST "/version", then GET the job every 200 ms until state 1004: the game's versions and
// whether it is playable.
class VersionOperation : public Operation {
 public:
  static constexpr int32_t kRepeatIntervalMs = 3600000;

  VersionOperation(const std::string& uid, bool start, const GameDataRef& data);

  int Type() const override { return OP_VERSION; }
  const char* Name() const override { return "Version"; }
  std::string Endpoint() const override { return "/version"; }
  int NextMessageState() override;
  void OnStartReply(int http_status, const json::Object& reply) override;
  void OnProgressReply(int http_status, const json::Object& reply) override;
  bool HandleErrorReply(AgentEvents& events, const json::Object& reply, int code) override;
  void Notify(AgentEvents& events) override;
  int32_t RepeatInterval() const override { return kRepeatIntervalMs; }

 protected:
  ~VersionOperation() override = default;

 private:
  GameDataRef data_;
};

// Launches: each asked-for launch is a pending session, sent with POST "/gamesession" one after
// the other; the job then lists the running sessions until none is left.
class ExecuteOperation : public Operation {
 public:
  ExecuteOperation(const std::string& uid, bool start);

  int Type() const override { return OP_EXECUTE; }
  const char* Name() const override { return "Execute"; }
  std::string Endpoint() const override { return "/gamesession"; }
  int On404() override;
  void BuildRequest(AgentRequest& request) override;
  void OnStartReply(int http_status, const json::Object& reply) override;
  void OnPollReply(int http_status, const json::Object& reply) override;
  void OnProgressReply(int http_status, const json::Object& reply) override;
  // A launch the agent refused, or whose request failed on the way (it may have reached the
  // agent), is answered: it is not sent again with the next launch, which would start the
  // program a second time.
  bool HandleErrorReply(AgentEvents& events, const json::Object& reply, int code) override;
  bool OnFailure() override;
  void Notify(AgentEvents& events) override;

  // A launch asked for.
  void AddPendingSession(const GameSessionRef& session) { pending_.push_back(session); }
  // Sends the next pending launch (phase 0 and a trigger), when there is one.
  void Start();
  const std::vector<GameSessionRef>& sessions() const { return sessions_; }
  size_t pending() const { return pending_.size(); }

 protected:
  ~ExecuteOperation() override = default;

 private:
  // False when the reply was unreadable.
  bool ReadSessions(const json::Object& reply);

  std::vector<GameSessionRef> sessions_;
  std::deque<GameSessionRef> pending_;
};

// DELETE "/game/" + uid, then GET the job every second until "uninstall_complete" is true.
class UninstallOperation : public Operation {
 public:
  UninstallOperation(const std::string& uid, bool start, const GameDataRef& data);

  int Type() const override { return OP_UNINSTALL; }
  const char* Name() const override { return "Uninstall"; }
  std::string Endpoint() const override { return path_; }
  int On404() override;
  void BuildRequest(AgentRequest& request) override;
  void OnStartReply(int http_status, const json::Object& reply) override;
  void OnProgressReply(int http_status, const json::Object& reply) override;
  void Notify(AgentEvents& events) override;

 protected:
  ~UninstallOperation() override = default;

 private:
  // The game is not installed any more: its status and settings are the defaults.
  void ForgetGame();

  const std::string path_;
  GameDataRef data_;
};

// DELETE "/install/" + uid; the replies are not examined and nothing is reported.
class DeleteInstallResourceOperation : public Operation {
 public:
  DeleteInstallResourceOperation(const std::string& uid, bool start);

  int Type() const override { return OP_DELETE_INSTALL_RESOURCE; }
  const char* Name() const override { return "delinstallres"; }
  std::string Endpoint() const override { return "/install/" + uid_; }
  int On404() override { return 6; }
  void BuildRequest(AgentRequest& request) override;
  void Notify(AgentEvents&) override {}

 protected:
  ~DeleteInstallResourceOperation() override = default;
};

// POST "/backfill" (or {"paused": false} to the job after an error), then GET the job every
// 500 ms: the download of an installed game's remaining data in the background.
class BackfillOperation : public Operation {
 public:
  BackfillOperation(const std::string& uid, bool start, const GameDataRef& data);

  int Type() const override { return OP_BACKGROUND_DOWNLOAD; }
  const char* Name() const override { return "backfill"; }
  std::string Endpoint() const override { return "/backfill"; }
  int NextMessageState() override;
  void BuildRequest(AgentRequest& request) override;
  void OnStartReply(int http_status, const json::Object& reply) override;
  void OnProgressReply(int http_status, const json::Object& reply) override;
  bool HandleErrorReply(AgentEvents& events, const json::Object& reply, int code) override;
  void Finish() override;
  void Notify(AgentEvents& events) override;

  void SetBackgroundDownload(bool value) { background_download_ = value; }
  const InstallProgressRef& progress() const { return progress_; }

 protected:
  ~BackfillOperation() override = default;

 private:
  bool Installed() const;

  GameDataRef data_;
  InstallProgressRef progress_;
  bool background_download_ = true;
  int last_reported_status_ = OPERATION_IDLE;
};

// POST "/register" with the registration text, then GET the job every 500 ms until status 1009.
class RegisterOperation : public Operation {
 public:
  enum class SetResult { kAccepted, kDropped, kUnreadable };

  RegisterOperation(const std::string& uid, bool start, const GameDataRef& data);

  int Type() const override { return OP_REGISTER; }
  const char* Name() const override { return "Register"; }
  std::string Endpoint() const override { return "/register"; }
  void BuildRequest(AgentRequest& request) override;
  void OnStartReply(int http_status, const json::Object& reply) override;
  void OnProgressReply(int http_status, const json::Object& reply) override;
  bool HandleErrorReply(AgentEvents& events, const json::Object& reply, int code) override;
  void Notify(AgentEvents& events) override;

  // A new registration: a finished one starts again; one still running keeps its request (the
  // new one is dropped); a text that is no JSON object is refused.
  SetResult SetRequest(const std::string& json_text);
  void SetSendUid(bool send_uid) { send_uid_ = send_uid; }
  const std::string& result_uri() const { return result_uri_; }

 protected:
  ~RegisterOperation() override = default;

 private:
  void ReadResult(const json::Object& reply);

  json::Object request_;
  std::string result_uri_;
  bool send_uid_ = false;
  GameDataRef data_;
  int register_status_ = 0;
};

// POST "/createshortcut" with the title; the replies are not examined and nothing is reported.
class CreateShortcutOperation : public Operation {
 public:
  CreateShortcutOperation(const std::string& uid, bool start);

  int Type() const override { return OP_CREATE_SHORTCUT; }
  const char* Name() const override { return "CreateShortcut"; }
  std::string Endpoint() const override { return "/createshortcut"; }
  int NextMessageState() override;
  void BuildRequest(AgentRequest& request) override;
  void Notify(AgentEvents&) override {}

  void SetTitle(const std::string& title) { title_ = title; }

 protected:
  ~CreateShortcutOperation() override = default;

 private:
  std::string title_;
};

// A kind of job the client does not follow ("repair", "move", "modify", unknown names): it stays
// idle and sends nothing.
class IgnoredOperation : public Operation {
 public:
  IgnoredOperation(const std::string& uid, int type);

  int Type() const override { return type_; }
  const char* Name() const override { return "Ignored"; }
  std::string Endpoint() const override { return std::string(); }
  void Notify(AgentEvents&) override {}

 protected:
  ~IgnoredOperation() override = default;

 private:
  const int type_;
};

}  // namespace Agent
