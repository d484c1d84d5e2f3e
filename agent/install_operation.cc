/*
 * Carries one game's install or update through its phases: a start request, a round of options
 * when the agent answers 201 with a form, then progress polls until a complete state.
 * NextMessageState picks the step and moves the phase, the Build methods fill the requests, and
 * the reply handlers merge answers into the form, the progress and the game data while setting
 * REPORT_ flags. Notify turns phase, flags and progress into events, and Finish brings everything
 * back to PHASE_IDLE. AgentUpdateOperation reuses all of this with game data of its own.
 */
#include "agent/install_operation.h"

#include "agent/protocol/reply_readers.h"
#include "agent/protocol/request_bodies.h"
#include "base/json/member_readers.h"

namespace Agent {

namespace {

constexpr int kProgressPollMs = 500;

bool IsComplete(int state) { return state == PROGRESS_COMPLETE || state == PROGRESS_FINISHED; }

bool IsRunningState(int state) {
  return state == PROGRESS_RUNNING || state == PROGRESS_PLAYABLE || state == PROGRESS_RUNNING_NEW_GAME ||
         state == PROGRESS_RUNNING_OTHER;
}

}  // namespace

// Installed() reads data_, which works here because data_ is declared before fresh_install_ and so
// is initialized first.
InstallOperation::InstallOperation(const std::string& uid, bool start, const GameDataRef& data)
    : Operation(uid, start, /*exempt=*/false),
      data_(data),
      form_(new InstallForm()),
      progress_(new InstallProgressInfo()),
      fresh_install_(!Installed()) {}

// Reads the current status at each call, so the answer can change in the middle of an install;
// fresh_install_ keeps the earlier answer for the events.
bool InstallOperation::Installed() const {
  ScopedGameDataHandle handle(data_);
  return handle.Status().installed;
}

std::string InstallOperation::Endpoint() const { return Installed() ? "/update" : "/install"; }

void InstallOperation::SetInstructions(const std::string& patch_url, const std::string& product) {
  patch_url_ = patch_url;
  product_ = product;
}

int InstallOperation::NextMessageState() {
  // A 200 to the start or the form only sets the marker. The phase moves here, at the next run, so
  // a Notify in between still sees the phase the reply belonged to.
  if (poll_marker_ == 3 && phase() < PHASE_PROGRESS) {
    poll_marker_ = 0;
    set_phase(PHASE_PROGRESS);
  }
  switch (phase()) {
    case PHASE_START:
      // Without instructions a game not yet installed waits for its install context: the run
      // only reports.
      return !Installed() && patch_url_.empty() ? 5 : 1;
    case PHASE_PROGRESS:
      // The last poll already brought a complete state, so no further request is needed; the
      // game's status policy is triggered to pick up the result.
      if (IsComplete(progress_->state)) {
        set_phase(PHASE_IDLE);
        TriggerPolicy(data_->status_key());
        return 5;
      }
      return 1;
    case PHASE_IDLE:
      Finish();
      return 6;
    default:
      return 1;
  }
}

void InstallOperation::BuildRequest(AgentRequest& request) {
  request.method = "POST";
  request.path = CurrentPath();
  // An update needs only the uid; a fresh install also sends the instructions and the dataset
  // choice.
  request_body =
      Installed() ? UidBody(uid_) : FreshInstallBody(uid_, patch_url_, product_, dataset_kind_, dataset_value_);
  request.body = request_body;
}

void InstallOperation::BuildFormRequest(AgentRequest& request) {
  request.method = "POST";
  request.path = response_uri;
  {
    ScopedGameDataHandle handle(data_);
    request_body = InstallSettingsBody(handle.InstallSettings());
  }
  request.body = request_body;
}

void InstallOperation::ReadForm(const json::Object& reply) {
  if (ReadInstallForm(reply, *form_) == FormRead::kMistyped) MarkUnreadable("its install form is no object");
}

void InstallOperation::OnStartReply(int http_status, const json::Object& reply) {
  if (http_status == 200) {
    // See NextMessageState: the marker starts the polling at the next run.
    poll_marker_ = 3;
    SetInterval(kProgressPollMs);
  } else if (http_status == 201) {
    set_phase(PHASE_FORM);
    ReadForm(reply);
  }
  ReadResponseUri(reply);
  flags |= REPORT_STATE;
}

void InstallOperation::OnPollReply(int http_status, const json::Object& reply) {
  if (http_status == 201) {
    set_phase(PHASE_FORM);
    ReadForm(reply);
  } else if (http_status == 200) {
    set_phase(PHASE_PROGRESS);
    SetInterval(kProgressPollMs);
    // This reply already holds progress, so it is merged now instead of waiting for the next poll.
    OnProgressReply(200, reply);
  }
  flags |= REPORT_STATE;
}

void InstallOperation::OnFormReply(int http_status, const json::Object& reply) {
  if (http_status == 200) {
    // Keeps Notify from asking for the form again while the phase is still PHASE_FORM. A refusal
    // leaves the flag unset, so the new form is handed out.
    flags |= REPORT_ACCEPTED;
    poll_marker_ = 3;
    SetInterval(kProgressPollMs);
  } else {
    // Refused: the agent says what it wants in a new form.
    ReadForm(reply);
    SetInterval(-1);
  }
  flags |= REPORT_STATE;
}

void InstallOperation::OnProgressReply(int, const json::Object& reply) {
  if (MergeProgress(reply, *progress_)) flags |= REPORT_PROGRESS;
  ScopedGameDataHandle handle(data_);
  bool playable = false;
  // Must come before MergeGameStatus, which works on the same status and may overwrite the old
  // value compared here.
  if (JsonReadBool(reply, "playable", playable) && playable != handle.Status().playable) flags |= REPORT_STATUS;
  if (MergeGameStatus(reply, handle.Status())) flags |= REPORT_DATA;
}

void InstallOperation::OnSuspendReply() {
  // Finish zeroes both values, so they are saved and put back: a download suspended at 0.4 still
  // shows 0.4.
  const double progress = progress_->progress;
  const double playable_progress = progress_->playable_progress;
  Finish();
  progress_->progress = progress;
  progress_->playable_progress = playable_progress;
  // Assigned, not or-ed: reports left from earlier replies are dropped.
  flags = REPORT_DATA;
}

bool InstallOperation::HandleErrorReply(AgentEvents& events, const json::Object&, int) {
  // Comes before Finish, which recomputes fresh_install_.
  events.OnInstallFailed(uid_, fresh_install_);
  Finish();
  last_reported_status_ = OPERATION_IDLE;
  events.OnOperationStateChanged(uid_, OP_INSTALL_OR_UPDATE, OPERATION_IDLE);
  events.OnProgress(uid_, progress_, false);
  return false;
}

void InstallOperation::Finish() {
  // Clears the existing object in place, so whoever shares progress_ sees the reset too. The error
  // fields are not touched.
  InstallProgressValues& p = *progress_;
  p.state = PROGRESS_RESET;
  p.progress = 0;
  p.playable_progress = 0;
  p.time_playable = 0;
  p.time_complete = 0;
  p.download_rate = 0;
  p.download_remaining = 0;
  p.size = 0;
  p.download_total.clear();
  p.download_current.clear();
  p.update_total.clear();
  p.update_current.clear();
  p.paused = false;
  p.update_applied = false;
  p.critical_update = false;
  set_phase(PHASE_IDLE);
  // After a successful install this turns false, and the next run counts as an update.
  fresh_install_ = !Installed();
  playable_reported_ = false;
  SetInterval(RepeatInterval());
}

void InstallOperation::Notify(AgentEvents& events) {
  const InstallProgressValues& p = *progress_;
  if (phase() == PHASE_START && patch_url_.empty()) events.OnInstallBegun(uid_);
  // Options wanted; after they were accepted the form is not asked for again.
  if (phase() == PHASE_FORM && !(flags & REPORT_ACCEPTED)) events.OnInstallFormRequested(uid_, form_);
  if (phase() == PHASE_PROGRESS) {
    if (flags & REPORT_PROGRESS) events.OnProgress(uid_, progress_, false);
    if (flags & REPORT_DATA) events.OnGameDataChanged(uid_, data_);
    if (flags & REPORT_STATUS) events.OnGameStatusChanged(uid_);
    // Only changes are reported: two polls in a row with PROGRESS_PLAYABLE give one OnPlayable,
    // and leaving that state gives one OnNotPlayable.
    const bool playable = p.state == PROGRESS_PLAYABLE && !fresh_install_;
    if (playable != playable_reported_) {
      playable_reported_ = playable;
      if (playable) {
        events.OnPlayable(uid_);
      } else {
        events.OnNotPlayable(uid_);
      }
    }
    if (p.state == PROGRESS_RUNNING_NEW_GAME && !Installed()) TriggerPolicy(data_->status_key());
    // From previous 0 to error 2100 only OnError is sent; from 2100 to 0 only OnImpediment with
    // 2100; from one error to another, both.
    if (p.error != p.previous_error) {
      if (p.previous_error != 0) events.OnImpediment(uid_, p.previous_error);
      if (p.error != 0) {
        AgentErrorData error;
        error.target = uid_;
        error.code = p.error;
        error.details = p.error_details;
        error.message = p.error_message;
        TrimWhiteSpace(error.message);
        error.flag = Installed();
        events.OnError(error);
      }
    }
  }
  if (flags & REPORT_ACCEPTED) events.OnInstallFormAccepted(uid_);
  if (phase() >= PHASE_PROGRESS) {
    if (IsComplete(p.state)) {
      // Only the phase changes here. The progress stays until Finish at the end, because the state
      // checks below still read p.state.
      set_phase(PHASE_IDLE);
      std::string version;
      {
        // The version is copied out so that the handle is gone before the listener is called.
        ScopedGameDataHandle handle(data_);
        version = handle.Status().current_version;
      }
      events.OnInstallComplete(uid_, version, fresh_install_);
      TriggerPolicy(data_->status_key());
    }
    const int status = ReportedStatus();
    if (status != last_reported_status_) {
      last_reported_status_ = status;
      events.OnOperationStateChanged(uid_, OP_INSTALL_OR_UPDATE, static_cast<OperationStatus>(status));
    }
    if (status == OPERATION_RUNNING && IsRunningState(p.state) && !install_started_reported_) {
      install_started_reported_ = true;
      events.OnInstallStarted(uid_, fresh_install_);
    }
  }
  if (phase() == PHASE_IDLE || phase() == PHASE_SUSPEND) Finish();
}

void InstallOperation::Resume() {
  paused_by_user = false;
  switch (phase()) {
    case PHASE_IDLE:
      if (!Installed()) {
        {
          ScopedGameDataHandle handle(data_);
          handle.InstallSettings() = LocalRequestInfo();
        }
        form_.Assign(new InstallForm());
        progress_.Assign(new InstallProgressInfo());
        // With no patch URL, NextMessageState sends nothing for a game not installed and Notify
        // reports OnInstallBegun, until SetInstructions supplies a new one.
        patch_url_.clear();
        fresh_install_ = true;
        playable_reported_ = false;
      }
      set_phase(PHASE_START);
      break;
    case PHASE_SUSPEND:
      set_phase(PHASE_PROGRESS);
      break;
    case PHASE_FORM:
      break;
    // Nothing to restart in the other phases, so no run is triggered.
    default:
      return;
  }
  Trigger();
}

AgentUpdateOperation::AgentUpdateOperation()
    : InstallOperation(kUid, /*start=*/false, std::make_shared<GameData>(kUid)) {
  // Set up front, since this operation polls a fixed path.
  response_uri = "/agent";
}

}  // namespace Agent
