/*
 * Gives operations their shared behaviour: default requests for each phase, default reactions to
 * replies and failures, and access to the policy that runs them. The phase steers it all, since it
 * selects the path to ask and decides whether a run sends anything. Reply handlers move the phase,
 * set the polling interval and leave flags for Notify. Derived operations override the steps in
 * which they differ.
 */
#include "agent/operation.h"

#include <algorithm>

#include "agent/protocol/request_bodies.h"
#include "agent/transport/agent_log.h"
#include "agent/transport/agent_settings.h"
#include "base/json/member_readers.h"

namespace Agent {

Operation::Operation(const std::string& uid, bool start, bool exempt_from_suspend)
    : exempt(exempt_from_suspend), uid_(uid), phase_(start ? PHASE_START : PHASE_POLL) {}

// Returns MESSAGE_IDLE. The phase change sends the next request to the endpoint again instead of
// the response URI.
int Operation::On404() {
  set_phase(PHASE_START);
  return 0;
}

bool Operation::HandleErrorReply(AgentEvents&, const json::Object&, int) { return false; }
void Operation::OnStartReply(int, const json::Object&) {}
void Operation::OnPollReply(int, const json::Object&) {}
void Operation::OnFormReply(int, const json::Object&) {}
void Operation::OnProgressReply(int, const json::Object&) {}

void Operation::OnSuspendReply() {
  SetInterval(RepeatInterval());
  Finish();
  // Assigned, not added: whatever else was flagged is dropped.
  flags = REPORT_STATE;
}

bool Operation::OnFailure() {
  SetInterval(RepeatInterval());
  Finish();
  return true;
}

void Operation::BuildRequest(AgentRequest& request) {
  request.method = "POST";
  request.path = CurrentPath();
  request_body = UidBody(uid_);
  request.body = request_body;
}

void Operation::BuildPollRequest(AgentRequest& request) {
  request.method = "GET";
  request.path = CurrentPath();
}

void Operation::BuildFormRequest(AgentRequest&) {}

void Operation::FillGet(AgentRequest& request) {
  request.method = "GET";
  request.path = CurrentPath();
  request.body.clear();
}

void Operation::FillDelete(AgentRequest& request) {
  request.method = "DELETE";
  request.path = CurrentPath();
  request.body.clear();
}

// A failed operation has nothing to send either.
int Operation::NextMessageState() { return phase() == PHASE_IDLE || phase() == PHASE_FAILED ? 6 : 1; }

bool Operation::PauseByUser() {
  // Set even when the operation is idle and Suspend returns false, so ReportedStatus says paused
  // from here on.
  paused_by_user = true;
  return Suspend();
}

bool Operation::Suspend() {
  if (phase() == PHASE_IDLE) return false;
  set_phase(PHASE_SUSPEND);
  return true;
}

bool Operation::RetryOrGiveUp() {
  if (!no_retry) {
    // The count before the increment is compared. With the default limit of 1, the first two calls
    // see 0 and 1 and allow a repeat; the third sees 2 and finishes the operation.
    const int old = retry_count++;
    if (retry_limit >= old) return true;
  }
  SetInterval(RepeatInterval());
  Finish();
  return false;
}

void Operation::Finish() { set_phase(PHASE_IDLE); }

OperationStatus Operation::ReportedStatus() const {
  if (paused_by_user) return OPERATION_PAUSED_BY_USER;
  return phase() == PHASE_IDLE || phase() == PHASE_SUSPEND ? OPERATION_IDLE : OPERATION_RUNNING;
}

std::string Operation::CurrentPath() const { return phase() == PHASE_START ? Endpoint() : response_uri; }

PolicyKey Operation::Key() const { return PolicyKey(uid_ + " " + Name()); }

// Scales the interval by the settings' percentage; -1 means no repetition and passes unscaled. At
// 50 percent 200 ms become 100; at 10 percent 5 ms would round down to 0 and are raised to 1. The
// product is formed in 64 bits because it can exceed 32.
void Operation::SetInterval(int32_t ms) {
  if (!handler_) return;
  if (ms != -1) {
    const uint32_t percent = GetAgentSettings().operation_poll_percent;
    ms = static_cast<int32_t>(std::max<int64_t>(1, static_cast<int64_t>(ms) * percent / 100));
  }
  handler_->SetInterval(Key(), ms);
}

void Operation::Trigger() {
  if (handler_) handler_->Trigger(Key());
}

void Operation::TriggerPolicy(const PolicyKey& key) {
  if (handler_) handler_->Trigger(key);
}

// A reply without the member, or with a path that is refused, leaves the former URI in place.
void Operation::ReadResponseUri(const json::Object& reply) {
  std::string uri;
  if (!JsonReadString(reply, "response_uri", uri)) return;
  if (!IsAgentPath(uri)) {
    MarkUnreadable("its response_uri is no path on the agent");
    return;
  }
  response_uri = uri;
}

void Operation::MarkUnreadable(const char* what) {
  TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR) << "Agent reply for " << uid_ << " " << Name() << " unreadable: " << what;
  unreadable_reply_ = true;
}

// Matches the exact spelling, case included. "install" and "update" share one type.
int TypeFromName(const std::string& name) {
  static const struct {
    const char* name;
    int type;
  } kTypes[] = {
      {"install", OP_INSTALL_OR_UPDATE},
      {"update", OP_INSTALL_OR_UPDATE},
      {"version", OP_VERSION},
      {"gamesession", OP_EXECUTE},
      {"repair", OP_REPAIR},
      {"uninstall", OP_UNINSTALL},
      {"delinstallres", OP_DELETE_INSTALL_RESOURCE},
      {"backfill", OP_BACKGROUND_DOWNLOAD},
      {"move", OP_MOVE},
      {"modify", OP_MODIFY},
      {"createshortcut", OP_CREATE_SHORTCUT},
  };
  for (const auto& entry : kTypes) {
    if (name == entry.name) return entry.type;
  }
  return OP_IGNORED;
}

}  // namespace Agent
