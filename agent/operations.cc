/*
 * Implements the smaller operations: version check, launch, uninstall, background download,
 * registration and shortcut. In a run, NextMessageState decides whether there is anything to send
 * and may restart an idle operation, a Build method fills the request, and the reply handler moves
 * the phase, sets the pace and collects flags. Notify then turns phase and flags into events.
 * Several operations share the game's data and reach it through short-lived handles. MakeOperation
 * picks the class for a type.
 */
#include "agent/operations.h"

#include "agent/install_operation.h"
#include "agent/protocol/reply_readers.h"
#include "agent/protocol/request_bodies.h"
#include "base/json/member_readers.h"

namespace Agent {

namespace {

bool StatusInstalled(const GameDataRef& data) {
  ScopedGameDataHandle handle(data);
  return handle.Status().installed;
}

}  // namespace

// --- version ---

VersionOperation::VersionOperation(const std::string& uid, bool start, const GameDataRef& data)
    : Operation(uid, start, /*exempt=*/true), data_(data) {}

// Returns 6, so nothing is sent, while the game is not installed or its update method is unknown.
// Otherwise a finished check starts over, which lets the repeating policy use one operation again
// and again.
int VersionOperation::NextMessageState() {
  {
    ScopedGameDataHandle handle(data_);
    if (!handle.Status().installed || handle.Status().update_method == UPDATE_UNKNOWN) return 6;
  }
  if (phase() == PHASE_IDLE) set_phase(PHASE_START);
  return 1;
}

void VersionOperation::OnStartReply(int http_status, const json::Object& reply) {
  // The phase stays at the start, so the next run sends the start request again.
  if (http_status != 200) return;
  set_phase(PHASE_PROGRESS);
  SetInterval(200);
  ReadResponseUri(reply);
}

// Until the job reports completion nothing changes, and the next run polls again at the same pace.
void VersionOperation::OnProgressReply(int, const json::Object& reply) {
  int state = 0;
  if (!JsonReadInt(reply, "state", state) || state != PROGRESS_COMPLETE) return;
  bool playable = true;
  const bool has_playable = JsonReadBool(reply, "playable", playable);
  if (has_playable && !playable) flags |= REPORT_STATUS;
  bool needs_rebase = false;
  const bool has_rebase = JsonReadBool(reply, "needs_rebase", needs_rebase);
  std::string local_version;
  const bool has_version = JsonReadString(reply, "local_version", local_version);
  bool refresh = false;
  {
    ScopedGameDataHandle handle(data_);
    const GameStatus& status = handle.Status();
    // Must come before the merge, which writes the reply's values into the same status; afterwards
    // the two sides would no longer differ. A member missing from the reply does not count as a
    // change.
    refresh = (has_playable && playable != status.playable) || (has_version && local_version != status.local_version) ||
              (has_rebase && needs_rebase != status.needs_rebase);
    if (MergeGameStatus(reply, handle.Status())) flags |= REPORT_DATA;
  }
  if (refresh) TriggerPolicy(data_->status_key());
  Finish();
  // Ends the fast polling set in OnStartReply; the inherited Finish changes the phase but not the
  // interval.
  SetInterval(RepeatInterval());
}

bool VersionOperation::HandleErrorReply(AgentEvents&, const json::Object&, int code) {
  Finish();
  // Back to the hourly check in either case: a job that keeps failing is not asked for again
  // at the polling pace.
  SetInterval(RepeatInterval());
  // The agent cannot patch this game: not an error of the setup's.
  return code == 2426;
}

void VersionOperation::Notify(AgentEvents& events) {
  if (flags & REPORT_DATA) events.OnGameDataChanged(uid_, data_);
  if (flags & REPORT_STATUS) {
    // Copied out, so that the handle is gone before the listener is called.
    std::string version;
    {
      ScopedGameDataHandle handle(data_);
      version = handle.Status().current_version;
    }
    events.OnVersionInfo(uid_, version);
  }
}

// --- launch ---

ExecuteOperation::ExecuteOperation(const std::string& uid, bool start) : Operation(uid, start, /*exempt=*/true) {}

// Called with a launch waiting in pending_, this takes the operation back to its start request,
// even while it polls running sessions. With an empty queue it does nothing.
void ExecuteOperation::Start() {
  if (pending_.empty()) return;
  set_phase(PHASE_START);
  Trigger();
}

// The agent knows no session any more, so the list is emptied. 5 is MESSAGE_NOTIFY: listeners are
// told of the idle state. Waiting launches stay queued.
int ExecuteOperation::On404() {
  sessions_.clear();
  set_phase(PHASE_IDLE);
  SetInterval(RepeatInterval());
  return 5;
}

void ExecuteOperation::BuildRequest(AgentRequest& request) {
  request.method = "POST";
  request.path = CurrentPath();
  static const std::vector<std::string> kNone;
  // The launch stays at the front of the queue while its request is under way. OnStartReply,
  // HandleErrorReply or OnFailure removes it once the outcome is known.
  request_body = LaunchBody(uid_, pending_.empty() ? kNone : pending_.front()->arguments);
  request.body = request_body;
}

void ExecuteOperation::OnStartReply(int http_status, const json::Object& reply) {
  if (http_status == 200) {
    if (!pending_.empty()) pending_.pop_front();
    set_phase(PHASE_PROGRESS);
    SetInterval(5000);
    // Has to follow the change to the progress phase, which it may undo. With two launches queued,
    // the first is removed above and this goes back to the start phase for the second; with one,
    // the queue is now empty and polling begins.
    Start();
  }
  ReadResponseUri(reply);
  flags |= REPORT_STATE;
}

bool ExecuteOperation::HandleErrorReply(AgentEvents& events, const json::Object& reply, int code) {
  // A refused launch is dropped, so that it is not sent again. In another phase the front entry
  // has not been sent yet and must stay.
  if (phase() == PHASE_START && !pending_.empty()) pending_.pop_front();
  return Operation::HandleErrorReply(events, reply, code);
}

bool ExecuteOperation::OnFailure() {
  // Checked ahead of the base call, which makes the operation idle and would hide that a start
  // request had failed.
  if (phase() == PHASE_START && !pending_.empty()) pending_.pop_front();
  return Operation::OnFailure();
}

bool ExecuteOperation::ReadSessions(const json::Object& reply) {
  // Read into a local list first: an unreadable reply leaves the known sessions as they were.
  std::vector<GameSessionRef> sessions;
  if (!ReadGameSessions(reply, &sessions)) {
    MarkUnreadable("a game session is no object");
    return false;
  }
  sessions_ = std::move(sessions);
  return true;
}

void ExecuteOperation::OnPollReply(int http_status, const json::Object& reply) {
  if (http_status != 200 || !ReadSessions(reply) || sessions_.empty()) return;
  set_phase(PHASE_PROGRESS);
  SetInterval(5000);
  flags |= REPORT_DATA;
}

void ExecuteOperation::OnProgressReply(int, const json::Object& reply) {
  if (!ReadSessions(reply)) return;
  // An empty list means that the last session has ended, which makes the operation idle.
  if (sessions_.empty()) {
    flags |= REPORT_STATE;
    set_phase(PHASE_IDLE);
  }
}

void ExecuteOperation::Notify(AgentEvents& events) {
  events.OnOperationStateChanged(uid_, OP_EXECUTE, phase() == PHASE_IDLE ? OPERATION_IDLE : OPERATION_RUNNING);
}

// --- uninstall ---

UninstallOperation::UninstallOperation(const std::string& uid, bool start, const GameDataRef& data)
    : Operation(uid, start, /*exempt=*/true), path_("/game/" + uid), data_(data) {}

void UninstallOperation::BuildRequest(AgentRequest& request) {
  request.method = "DELETE";
  request.path = CurrentPath();
  request.body.clear();
}

// Resets the shared data in place, so whoever holds the same data sees the game as not installed.
void UninstallOperation::ForgetGame() {
  ScopedGameDataHandle handle(data_);
  handle.Status() = GameStatus();
  handle.InstallSettings() = LocalRequestInfo();
}

// A reply with a response URI starts polling. A 200 without one means that the job is already
// over. With any other status the phase stays, and the next run asks again.
void UninstallOperation::OnStartReply(int http_status, const json::Object& reply) {
  std::string uri;
  if (JsonReadString(reply, "response_uri", uri)) {
    ReadResponseUri(reply);
    set_phase(PHASE_PROGRESS);
    SetInterval(1000);
  } else if (http_status == 200) {
    set_phase(PHASE_IDLE);
  }
  flags |= REPORT_DATA;
}

void UninstallOperation::OnProgressReply(int, const json::Object& reply) {
  bool complete = false;
  if (!JsonReadBool(reply, "uninstall_complete", complete)) return;
  flags = REPORT_PROGRESS;
  if (!complete) return;
  set_phase(PHASE_IDLE);
  // Needed before Notify runs: it reports the removal only when the status no longer says
  // installed.
  ForgetGame();
  SetInterval(RepeatInterval());
}

// In the failed phase the inherited NextMessageState returns 6, so later runs send nothing. 5
// leads to Notify, which reports error 2421.
int UninstallOperation::On404() {
  set_phase(PHASE_FAILED);
  ForgetGame();
  SetInterval(RepeatInterval());
  return 5;
}

void UninstallOperation::Notify(AgentEvents& events) {
  // Idle alone is not enough: an uninstall that failed because the agent was out of reach ends
  // idle too, with the game still installed.
  if (phase() == PHASE_IDLE && !StatusInstalled(data_)) events.OnGameRemoved(uid_);
  if (phase() == PHASE_FAILED) {
    AgentErrorData error;
    error.target = uid_;
    error.code = 2421;  // the agent does not know the game
    events.OnError(error);
  }
}

// --- install resource ---

DeleteInstallResourceOperation::DeleteInstallResourceOperation(const std::string& uid, bool start)
    : Operation(uid, start, /*exempt=*/true) {}

void DeleteInstallResourceOperation::BuildRequest(AgentRequest& request) {
  request.method = "DELETE";
  request.path = CurrentPath();
  request.body.clear();
}

// --- background download ---

BackfillOperation::BackfillOperation(const std::string& uid, bool start, const GameDataRef& data)
    : Operation(uid, start, /*exempt=*/true), data_(data), progress_(new InstallProgressInfo()) {}

bool BackfillOperation::Installed() const { return StatusInstalled(data_); }

int BackfillOperation::NextMessageState() {
  if (!Installed()) return 6;
  if (phase() == PHASE_IDLE) set_phase(PHASE_START);
  return 1;
}

void BackfillOperation::BuildRequest(AgentRequest& request) {
  request.method = "POST";
  if (progress_->error != 0) {
    // Stopped by an error: the job itself is told to go on.
    request.path = response_uri;
    request_body = ResumeBackfillBody();
  } else {
    request.path = CurrentPath();
    request_body = BackfillBody(uid_, background_download_);
  }
  request.body = request_body;
}

void BackfillOperation::OnStartReply(int http_status, const json::Object& reply) {
  if (http_status == 200) {
    set_phase(PHASE_PROGRESS);
    SetInterval(500);
  } else if (http_status == 400) {
    // A 400 ends the download here. After other failures the phase stays, and the start request is
    // sent again at the next run.
    Finish();
  }
  ReadResponseUri(reply);
  flags |= REPORT_STATE;
}

void BackfillOperation::OnProgressReply(int, const json::Object& reply) {
  // Looks at the state kept from the previous reply, before this one is merged. If reply 4 says
  // finished, it is merged and reported as usual; reply 5 then gets here and the run after it
  // sends the DELETE.
  if (progress_->state == PROGRESS_FINISHED) {
    // The download ended at the last reply: the job is removed at the next run (DELETE).
    Finish();
    // Has to come after Finish, which sets the idle phase; the other way round the job would not
    // be removed.
    set_phase(PHASE_SUSPEND);
  }
  if (MergeProgress(reply, *progress_)) flags |= REPORT_PROGRESS;
  {
    ScopedGameDataHandle handle(data_);
    if (MergeGameStatus(reply, handle.Status())) flags |= REPORT_DATA;
  }
  if (progress_->state == PROGRESS_BACKGROUND_DONE) {
    TriggerPolicy(data_->status_key());
    Finish();
  } else if (progress_->state == PROGRESS_BACKGROUND_STOPPED) {
    set_phase(PHASE_IDLE);
  }
}

bool BackfillOperation::HandleErrorReply(AgentEvents& events, const json::Object&, int) {
  Finish();
  // Recorded because the idle state is announced right here; a later Notify would otherwise
  // announce it a second time. Returning false lets the error event follow.
  last_reported_status_ = OPERATION_IDLE;
  events.OnOperationStateChanged(uid_, OP_BACKGROUND_DOWNLOAD, OPERATION_IDLE);
  events.OnProgress(uid_, progress_, true);
  return false;
}

// Besides going idle this restores the interval, so callers need not. Clearing previous_error
// keeps Notify from reporting an old impediment after the end.
void BackfillOperation::Finish() {
  progress_->previous_error = 0;
  set_phase(PHASE_IDLE);
  SetInterval(RepeatInterval());
}

void BackfillOperation::Notify(AgentEvents& events) {
  const int status = ReportedStatus();
  // State events are sent on a change only, whereas progress and data below follow the flags of
  // each reply.
  if (status != last_reported_status_) {
    last_reported_status_ = status;
    events.OnOperationStateChanged(uid_, OP_BACKGROUND_DOWNLOAD, static_cast<OperationStatus>(status));
    if (status == OPERATION_RUNNING) events.OnBackgroundDownloadStarted(uid_);
    if (phase() == PHASE_IDLE) events.OnBackgroundDownloadStopped(uid_);
  }
  // Relies on the numeric order of the phases: progress, idle, failed and suspend pass, while
  // start, poll and form do not.
  if (phase() >= PHASE_PROGRESS) {
    if (flags & REPORT_PROGRESS) events.OnProgress(uid_, progress_, true);
    if (flags & REPORT_DATA) events.OnGameDataChanged(uid_, data_);
  }
  const InstallProgressValues& p = *progress_;
  // A current error is reported while the download is paused. Once the error is 0 but
  // previous_error still holds a code, say 2105, that code goes out as an impediment instead.
  if (p.error > 0 && p.paused) {
    AgentErrorData error;
    error.target = uid_;
    error.code = p.error;
    events.OnError(error);
  } else if (p.error == 0 && p.previous_error > 0) {
    events.OnImpediment(uid_, p.previous_error);
  }
}

// --- registration ---

RegisterOperation::RegisterOperation(const std::string& uid, bool start, const GameDataRef& data)
    : Operation(uid, start, /*exempt=*/false), data_(data) {}

// Parses before touching anything, so unreadable text leaves the operation unchanged. An idle
// operation starts afresh. A request not yet past the start phase is replaced by the newer one;
// once the job is being polled, a new request is dropped.
RegisterOperation::SetResult RegisterOperation::SetRequest(const std::string& json_text) {
  json::Object request;
  if (!ReadRegistrationText(json_text, &request)) return SetResult::kUnreadable;
  if (phase() == PHASE_IDLE) {
    request_.Clear();
    result_uri_.clear();
    set_phase(PHASE_START);
  }
  if (phase() != PHASE_START) return SetResult::kDropped;
  request_ = std::move(request);
  Trigger();
  return SetResult::kAccepted;
}

void RegisterOperation::BuildRequest(AgentRequest& request) {
  request.method = "POST";
  request.path = CurrentPath();
  request_body = RegistrationBody(request_, uid_, send_uid_);
  request.body = request_body;
}

void RegisterOperation::ReadResult(const json::Object& reply) {
  set_phase(PHASE_IDLE);
  // Without a result URI the registration still ends, but the status and the games list are not
  // asked for.
  if (!JsonReadString(reply, "result_uri", result_uri_)) return;
  // Registered: the status is asked for again, and so is the games list.
  {
    ScopedGameDataHandle handle(data_);
    handle.Status().has_data = false;
  }
  TriggerPolicy(PolicyKey(kGamesListPolicyName));
  TriggerPolicy(data_->status_key());
}

void RegisterOperation::OnStartReply(int, const json::Object& reply) {
  std::string uri;
  if (JsonReadString(reply, "response_uri", uri)) {
    ReadResponseUri(reply);
    set_phase(PHASE_PROGRESS);
    SetInterval(500);
  } else {
    // Without a response URI there is no job to poll, and this first reply is itself the result.
    ReadResult(reply);
  }
  flags = REPORT_PROGRESS;
}

// Reacts to two values: pending, which is remembered for Notify, and done, which reads the result
// and stops the fast polling. With any other status the polling goes on.
void RegisterOperation::OnProgressReply(int, const json::Object& reply) {
  int status = 0;
  if (!JsonReadInt(reply, "status", status)) return;
  if (status == PROGRESS_REGISTER_PENDING) {
    register_status_ = PROGRESS_REGISTER_PENDING;
    flags = REPORT_STATE;
  } else if (status == PROGRESS_BACKGROUND_DONE) {
    ReadResult(reply);
    SetInterval(RepeatInterval());
    flags = REPORT_PROGRESS;
  }
}

bool RegisterOperation::HandleErrorReply(AgentEvents& events, const json::Object&, int) {
  Finish();
  events.OnOperationStateChanged(uid_, OP_REGISTER, OPERATION_IDLE);
  // Counts as handled, so no error event follows; listeners just see the operation go idle.
  return true;
}

void RegisterOperation::Notify(AgentEvents& events) {
  if (phase() == PHASE_IDLE) {
    events.OnOperationStateChanged(uid_, OP_REGISTER, OPERATION_IDLE);
    return;
  }
  if (register_status_ == PROGRESS_REGISTER_PENDING) events.OnRegistrationStatus(uid_, PROGRESS_REGISTER_PENDING);
  events.OnOperationStateChanged(uid_, OP_REGISTER, OPERATION_RUNNING);
}

// --- shortcut ---

CreateShortcutOperation::CreateShortcutOperation(const std::string& uid, bool start)
    : Operation(uid, start, /*exempt=*/true) {}

// Each run of an idle operation creates the shortcut anew, as no condition holds it back.
int CreateShortcutOperation::NextMessageState() {
  if (phase() == PHASE_IDLE) set_phase(PHASE_START);
  return 1;
}

void CreateShortcutOperation::BuildRequest(AgentRequest& request) {
  request.method = "POST";
  request.path = CurrentPath();
  request_body = ShortcutBody(uid_, title_);
  request.body = request_body;
}

// --- ignored ---

IgnoredOperation::IgnoredOperation(const std::string& uid, int type) : Operation(uid, false, true), type_(type) {
  // The base constructor chose the poll phase, which would ask for a response URI that was not
  // set. Idle gives a run nothing to send.
  set_phase(PHASE_IDLE);
}

// --- by type ---

OperationRef MakeOperation(int type, const std::string& uid, bool start, const GameDataRef& data) {
  switch (type) {
    case OP_INSTALL_OR_UPDATE:
      return OperationRef(new InstallOperation(uid, start, data));
    case OP_VERSION:
      return OperationRef(new VersionOperation(uid, start, data));
    case OP_EXECUTE:
      return OperationRef(new ExecuteOperation(uid, start));
    case OP_UNINSTALL:
      return OperationRef(new UninstallOperation(uid, start, data));
    case OP_DELETE_INSTALL_RESOURCE:
      return OperationRef(new DeleteInstallResourceOperation(uid, start));
    case OP_BACKGROUND_DOWNLOAD:
      return OperationRef(new BackfillOperation(uid, start, data));
    case OP_REGISTER:
      return OperationRef(new RegisterOperation(uid, start, data));
    case OP_CREATE_SHORTCUT:
      return OperationRef(new CreateShortcutOperation(uid, start));
    // Repair, move and modify end up here as well, although TypeFromName knows their names. The
    // number is passed on, so the operation keeps the type it was made for.
    default:
      return OperationRef(new IgnoredOperation(uid, type));
  }
}

}  // namespace Agent
