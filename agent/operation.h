// An operation: one long job the agent does for one game (install or update, version check,
// launch, uninstall, background download, registration, shortcut). The client starts it with a
// request to the operation's endpoint, then polls the "response_uri" the agent answers with
// until the job reports a final state. Each operation lives in its game's resource, is driven by
// an OperationMessage held by a policy named after it, and reports through AgentEvents.
//
// Operations are used on the policy thread only, but for their phase, which the setup core
// reads (an operation is idle in phase 5).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "agent/agent_events.h"
#include "agent/policy.h"
#include "agent/transport/transport.h"
#include "base/json/elements.h"
#include "base/thread/ref_counted.h"

namespace Agent {

class GameData;

enum OperationPhase : int {
  PHASE_START = 0,     // send the start request (BuildRequest)
  PHASE_POLL = 1,      // poll a job the agent listed (BuildPollRequest)
  PHASE_FORM = 2,      // the agent wants install options (BuildFormRequest)
  PHASE_PROGRESS = 3,  // poll the job's progress (GET the response URI)
  PHASE_IDLE = 5,      // finished, or nothing to do
  PHASE_FAILED = 6,
  PHASE_SUSPEND = 7,  // stop the job (DELETE the response URI)
};

class Operation : public Halvorn::Lock::RefCounted {
 public:
  // What a reply asks to be reported (cleared ahead of each reply handler).
  enum ReportFlags : int {
    REPORT_DATA = 1,      // game data changed
    REPORT_PROGRESS = 2,  // progress changed
    REPORT_STATUS = 4,    // playable or status changed
    REPORT_ACCEPTED = 8,  // install options accepted
    REPORT_STATE = 0x10,
  };

  // Phase 0 when `start` (the operation begins with its start request), else 1 (it begins by
  // polling its response URI).
  Operation(const std::string& uid, bool start, bool exempt);

  virtual int Type() const { return OP_IGNORED; }
  // The policy key's name part ("Update", "Version", ...).
  virtual const char* Name() const = 0;
  virtual std::string Endpoint() const = 0;
  // A 404: the message state that follows (base: the operation starts over).
  virtual int On404();
  // An error reply with this code: true when handled (no error event follows).
  virtual bool HandleErrorReply(AgentEvents& events, const json::Object& reply, int code);
  virtual void OnStartReply(int http_status, const json::Object& reply);
  virtual void OnPollReply(int http_status, const json::Object& reply);
  virtual void OnFormReply(int http_status, const json::Object& reply);
  virtual void OnProgressReply(int http_status, const json::Object& reply);
  virtual void OnSuspendReply();
  // The agent cannot be reached: true when Notify is to follow.
  virtual bool OnFailure();
  virtual void BuildRequest(AgentRequest& request);
  virtual void BuildPollRequest(AgentRequest& request);
  virtual void BuildFormRequest(AgentRequest& request);
  void FillGet(AgentRequest& request);
  void FillDelete(AgentRequest& request);
  // The message state a run starts in: 6 when there is nothing to do, else 1 (send).
  virtual int NextMessageState();
  virtual void Notify(AgentEvents& events) = 0;
  // True when it changed anything (the caller triggers).
  virtual bool PauseByUser();
  virtual bool Suspend();
  // After a 400 or 405: true to send again (at most twice per operation); else it finishes.
  bool RetryOrGiveUp();
  virtual void Finish();
  // -1: the policy runs only when triggered.
  virtual int32_t RepeatInterval() const { return -1; }
  // The flag of the operation's error events.
  virtual bool ErrorFlag() { return true; }

  const std::string& uid() const { return uid_; }
  int phase() const { return phase_.load(std::memory_order_acquire); }
  void set_phase(int phase) { phase_.store(phase, std::memory_order_release); }
  bool idle() const { return phase() == PHASE_IDLE; }
  // The status an install or background download reports: paused by the user, else idle once
  // finished or being suspended, else running.
  OperationStatus ReportedStatus() const;
  // The endpoint in phase 0, the response URI in every other phase.
  std::string CurrentPath() const;
  // uid, a blank and Name: the key of the operation's policy.
  PolicyKey Key() const;
  void SetPolicyHandler(PolicyHandler* handler) { handler_.Assign(handler); }
  PolicyHandler* policy_handler() const { return handler_.get(); }
  // The operation's own policy: its interval (running operations poll at the settings' pace,
  // AgentSettings::operation_poll_percent) and a trigger.
  void SetInterval(int32_t ms);
  void Trigger();

  // Set by a reply handler that found the reply unreadable (a value of the wrong kind where an
  // object is required, a path that is none on the agent); the message then reports the reply
  // as an error of the operation.
  bool TakeUnreadableReply() { return std::exchange(unreadable_reply_, false); }

  std::string response_uri;
  std::string request_body;
  int flags = 0;
  bool exempt = false;
  bool paused_by_user = false;
  int retry_count = 0;
  int retry_limit = 1;
  bool no_retry = false;

 protected:
  ~Operation() override = default;
  // "response_uri" when present; one that is no path on the agent makes the reply unreadable.
  void ReadResponseUri(const json::Object& reply);
  void MarkUnreadable(const char* what);
  // Triggers the policy under the key (the game's status policy, the games list).
  void TriggerPolicy(const PolicyKey& key);

  const std::string uid_;

 private:
  std::atomic<int> phase_;
  PolicyHandlerRef handler_;
  bool unreadable_reply_ = false;
};

using OperationRef = Halvorn::Lock::RefCountedPtr<Operation>;

// The operation class of a type (types 4, 8, 9 and unknown ones are ignored operations);
// `data` for the types that keep the game's data.
OperationRef MakeOperation(int type, const std::string& uid, bool start, const std::shared_ptr<GameData>& data);
// The type of a name in a game status's "operations" list ("install", "update", "version",
// "gamesession", "repair", "uninstall", "delinstallres", "backfill", "move", "modify",
// "createshortcut"); 0 for any other.
int TypeFromName(const std::string& name);

// The error code an operation reports for a reply it could not read.
inline constexpr int kUnreadableReplyError = 2222;

}  // namespace Agent
