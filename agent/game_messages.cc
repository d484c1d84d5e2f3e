/*
 * Turns the agent's replies for one game into stored state first and client events second. The
 * reply handlers update the game's data or the operation and leave state at MESSAGE_NOTIFY when
 * there is something to tell. Notify then raises the events from what the handler left behind:
 * flags_ for a status poll, pending_error_ or the operation itself for an operation step.
 */
#include "agent/game_messages.h"

#include "agent/agent_events.h"
#include "agent/transport/agent_log.h"
#include "base/json/member_readers.h"

namespace Agent {

// --- GameMessage ---

GameMessage::GameMessage(GameResource* resource) : resource_(resource) {}

std::string GameMessage::Path() { return resource_->Link(); }

// Takes the first-status mark only once a reply was usable, so an unreadable one leaves it for the
// next poll. The mark alone is enough to ask for a notify.
void GameMessage::SetStateFromFlags() {
  if (resource_->TakeFirstStatusPending()) flags_ |= kFirstStatus;
  state = flags_ != 0 ? MESSAGE_NOTIFY : MESSAGE_DONE;
}

void GameMessage::OnReply(int, const json::Object& reply) {
  flags_ = 0;
  GameStatus reported;
  // UpdateStatus may copy the whole record over the status, so the record must say installed too,
  // or the copy would undo SetInstalled below.
  reported.installed = true;
  ReadGameStatus(reply, reported);
  OperationLinks links;
  if (!ReadOperationLinks(reply, &links)) {
    // No status is taken from a reply that could not be read; the next poll asks again.
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR)
        << "Agent status of " << resource_->uid() << " unreadable: an element of its operations is no object";
    state = MESSAGE_FAILED;
    return;
  }
  bool installed_changed = false;
  bool became_playable = false;
  int update_method = UPDATE_UNKNOWN;
  {
    ScopedGameDataHandle handle(resource_->data());
    const bool had_data = handle.Status().has_data;
    // Both setters must run before UpdateStatus: its copy would overwrite the old values they
    // compare with.
    installed_changed = handle.SetInstalled(true);
    // Without earlier data there is nothing to compare with, so a game whose first status is
    // already playable does not count as having become playable.
    if (had_data) became_playable = handle.SetPlayable(reported.playable) && reported.playable;
    handle.UpdateStatus(reported);
    update_method = handle.Status().update_method;
  }
  if (became_playable) flags_ |= kStatusChanged;
  // UpdateOperationLinks stands first because || stops at the first true operand; placed later, it
  // would be skipped and the links lost whenever another change was found.
  if (resource_->UpdateOperationLinks(links) || installed_changed || became_playable) flags_ |= kDataChanged;
  // Uses the copied update_method, since the handle has already been released. The data mutex is
  // not recursive, so nothing called under the handle may lock it again.
  if (installed_changed && update_method != UPDATE_UNKNOWN) {
    resource_->GetOrCreateOperation(OP_VERSION, true)->Trigger();
  }
  SetStateFromFlags();
}

void GameMessage::On404() {
  flags_ = 0;
  bool was_installed = false;
  {
    ScopedGameDataHandle handle(resource_->data());
    was_installed = handle.Status().installed;
    // The reset also clears installed, so a second 404 in a row raises no further kRemoved.
    handle.Status() = GameStatus();
    handle.Status().has_data = true;
  }
  if (was_installed) flags_ |= kRemoved;
  SetStateFromFlags();
}

bool GameMessage::RetryOn400() { return ++retry_count_ < 2; }

// Several events can follow from one reply: the first status of a new game gives kDataChanged +
// kFirstStatus = 0x11, so OnGameDataChanged comes first and OnFirstGameStatus last.
void GameMessage::Notify(AgentEvents& events) {
  const std::string& uid = resource_->uid();
  if (flags_ & kDataChanged) events.OnGameDataChanged(uid, resource_->data());
  if (flags_ & kStatusChanged) events.OnGameStatusChanged(uid);
  if (flags_ & kRemoved) events.OnGameRemoved(uid);
  if (flags_ & kFirstStatus) events.OnFirstGameStatus(uid);
}

// --- OperationMessage ---

OperationMessage::OperationMessage(Operation* operation) : operation_(operation) {}

void OperationMessage::Reset() {
  state = MESSAGE_IDLE;
  not_found_ = 0;
  pending_error_ = 0;
}

void OperationMessage::FillRequest(AgentRequest& request) {
  switch (operation_->phase()) {
    case PHASE_START:
      operation_->BuildRequest(request);
      break;
    case PHASE_POLL:
      operation_->BuildPollRequest(request);
      break;
    case PHASE_FORM:
      operation_->BuildFormRequest(request);
      break;
    case PHASE_PROGRESS:
      operation_->FillGet(request);
      break;
    case PHASE_SUSPEND:
      operation_->FillDelete(request);
      break;
    default:
      break;
  }
}

void OperationMessage::OnReply(int http_status, const json::Object& reply) {
  Operation& op = *operation_;
  // Cleared before the handler runs, so that the flags tested at the end come from this reply
  // alone.
  op.flags = 0;
  switch (op.phase()) {
    case PHASE_START:
      op.OnStartReply(http_status, reply);
      break;
    case PHASE_POLL:
      op.OnPollReply(http_status, reply);
      break;
    case PHASE_FORM:
      op.OnFormReply(http_status, reply);
      break;
    case PHASE_PROGRESS:
      op.OnProgressReply(http_status, reply);
      break;
    case PHASE_SUSPEND:
      op.OnSuspendReply();
      break;
    default:
      break;
  }
  // Checked before the flags, so the error wins over whatever the handler recorded. It is parked
  // in pending_error_ because no events object is at hand until Notify.
  if (op.TakeUnreadableReply()) {
    // A reply of the wrong shape is the agent's error of this operation.
    pending_error_ = kUnreadableReplyError;
    state = MESSAGE_NOTIFY;
    return;
  }
  state = op.flags != 0 ? MESSAGE_NOTIFY : MESSAGE_DONE;
}

void OperationMessage::ReportError(AgentEvents& events, int code, const json::Object& reply) {
  // An error the operation handles itself raises no OnError here and does not reach Finish below.
  if (operation_->HandleErrorReply(events, reply, code)) return;
  AgentErrorData error;
  error.target = operation_->uid();
  error.code = code;
  error.details = ReadErrorDetails(reply);
  if (code == 2600) {
    error.message = ReadTrimmedErrorMessage(reply);
    error.details["error_message"] = error.message;
  }
  error.flag = operation_->ErrorFlag();
  events.OnError(error);
  operation_->Finish();
}

void OperationMessage::OnErrorReply(AgentEvents& events, const json::Object& reply) {
  int code = 0;
  JsonReadInt(reply, "error", code);
  ReportError(events, code, reply);
}

void OperationMessage::Notify(AgentEvents& events) {
  if (pending_error_ != 0) {
    // Taking the code out leaves 0 behind, so one failure is reported once.
    const int code = std::exchange(pending_error_, 0);
    ReportError(events, code, json::Object());
    return;
  }
  operation_->Notify(events);
}

void OperationMessage::On404() {
  // The count is cleared by Reset alone, so two 404s add up even with other replies between them:
  // the first makes it 1 and the operation decides, the second makes it 2 and fails.
  if (++not_found_ > 1) {
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR) << "Agent does not know " << operation_->CurrentPath() << " for "
                                                << operation_->uid() << " " << operation_->Name();
    pending_error_ = kRequestRejectedError;
    state = MESSAGE_NOTIFY;
    return;
  }
  state = operation_->On404();
}

bool OperationMessage::FailAndStop() {
  state = MESSAGE_DONE;
  return operation_->OnFailure();
}

}  // namespace Agent
