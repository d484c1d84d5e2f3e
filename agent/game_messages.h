// The messages of one game: its status poll (GET its link) and the current step of one of its
// operations.
#pragma once

#include <string>

#include "agent/game_resource.h"
#include "agent/messages.h"
#include "agent/operation.h"

namespace Agent {

// GET the game's link: its status, and the jobs the agent runs for it. A 404 means the agent
// does not know the game (any more).
class GameMessage : public BaseMessage {
 public:
  explicit GameMessage(GameResource* resource);

  std::string Path() override;
  void OnReply(int http_status, const json::Object& reply) override;
  int NotifyKind() override { return NOTIFY_CALL; }
  void Reset() override { state = MESSAGE_IDLE; }
  void Notify(AgentEvents& events) override;
  void On404() override;
  // A 400 or 405 is answered once more; the second raises the rejected-request error.
  bool RetryOn400() override;

 protected:
  ~GameMessage() override = default;

 private:
  enum Flags : int {
    kDataChanged = 1,
    kStatusChanged = 2,
    kRemoved = 8,
    kFirstStatus = 0x10,
  };
  void SetStateFromFlags();

  GameResourceRef resource_;
  int retry_count_ = 0;
  int flags_ = 0;
};

// The current step of an operation, by its phase: the request it builds and the handler of its
// reply.
class OperationMessage : public BaseMessage {
 public:
  explicit OperationMessage(Operation* operation);

  Operation* operation() const { return operation_.get(); }

  std::string Path() override { return operation_->CurrentPath(); }
  void FillRequest(AgentRequest& request) override;
  void OnReply(int http_status, const json::Object& reply) override;
  void OnErrorReply(AgentEvents& events, const json::Object& reply) override;
  int NotifyKind() override { return NOTIFY_CALL; }
  // After each run: idle, and the run's counts start again.
  void Reset() override;
  void Start() override { state = operation_->NextMessageState(); }
  void Notify(AgentEvents& events) override;
  // The operation's rule; a second 404 within one run (the restart was not found either) is an
  // error of the operation.
  void On404() override;
  bool RetryOn400() override { return operation_->RetryOrGiveUp(); }
  bool FailAndStop() override;

 protected:
  ~OperationMessage() override = default;

 private:
  // What an error reply with this code does: the operation's own handling, else an error event
  // of the game and the operation finishes.
  void ReportError(AgentEvents& events, int code, const json::Object& reply);

  OperationRef operation_;
  int not_found_ = 0;      // 404s within the current run
  int pending_error_ = 0;  // reported at the notify step instead of the operation's events
};

// The error code of an operation whose start request is not found even after a restart.
inline constexpr int kRequestRejectedError = 2300;

}  // namespace Agent
