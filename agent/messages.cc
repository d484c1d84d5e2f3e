/*
 * Runs a single message to the agent as a step machine. RunMessage repeats RunMessageStep, and
 * message.state names the next step: build, send, parse, dispatch, an optional notify, then done.
 * The messages supply the hooks that fill the request, take the reply and choose the following
 * state, while StepContext carries request, response, parsed reply and failure counts between
 * steps. Lost connections and refused tokens lead back to the build step after a new Connect,
 * until a limit throws and RunMessage reports the agent as unreachable.
 */
#include "agent/messages.h"

#include <algorithm>

#include "agent/agent_events.h"
#include "agent/agent_manager.h"
#include "agent/game_resource.h"
#include "agent/protocol/reply_readers.h"
#include "agent/server/agent_server.h"
#include "agent/transport/agent_log.h"
#include "agent/transport/agent_settings.h"
#include "base/json/member_readers.h"
#include "base/json/reader.h"

namespace Agent {

namespace {

constexpr int kRequestRejected = 2300;

// The agent cannot be reached: the error every message reports for it.
AgentErrorData ConnectionError(int code, const std::string& path) {
  AgentErrorData error;
  error.target = "agent";
  error.code = code;
  // RunMessage passes the exception's what() text as this path.
  error.details["filename"] = path;
  return error;
}

// Before the n-th new connection of a run (counting from 1): none for the first, then the
// configured wait, doubled each time, ended early by Stop.
void BackOff(const MessageEnvironment& environment, int n) {
  if (n <= 1) return;
  const AgentSettings settings = GetAgentSettings();
  uint64_t wait = settings.reconnect_backoff_first_ms;
  // With a first wait of 500 and a maximum of 3000, n = 2 waits 500, 3 waits 1000, 4 waits 2000
  // and 5 waits 3000 (4000 cut down). Stopping at the maximum also keeps the doubling from
  // overflowing for a large n.
  for (int i = 2; i < n && wait < settings.reconnect_backoff_max_ms; ++i) wait *= 2;
  wait = std::min<uint64_t>(wait, settings.reconnect_backoff_max_ms);
  environment.server->abort_signal().Wait(static_cast<uint32_t>(wait));
}

// Throws the agent-unreachable error once a run has reconnected too often.
void CheckReconnectBudget(const MessageEnvironment& environment, int count, int limit, const char* what) {
  // The limit itself is still allowed: with 3, the fourth failure throws. RunMessage catches the
  // exception and ends the run.
  if (count <= limit) return;
  TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR)
      << "Agent request given up after " << count << " " << what << "; the agent counts as unreachable";
  throw AgentLaunchException(environment.server->AgentPath(), LOCATOR_HANDSHAKE);
}

bool Stopped(const MessageEnvironment& environment) {
  // Without a stop flag a run is never cut short here.
  return environment.stop != nullptr && environment.stop->load(std::memory_order_acquire);
}

}  // namespace

// Both ranges include their ends: 1, 3, 2100 and 3003 are errors, 0, 4 and 2099 are not. A reply
// with a code outside them goes to OnReply like a normal one.
bool IsErrorReplyCode(int code) { return (code >= 1 && code <= 3) || (code >= 2100 && code <= 3003); }

// --- BaseMessage ---

std::string BaseMessage::Path() { return "/"; }

void BaseMessage::FillRequest(AgentRequest& request) {
  request.method = "GET";
  request.path = Path();
}

// Goes straight to the end; a message that wants its Notify step must set MESSAGE_NOTIFY, as
// GameListMessage does.
void BaseMessage::OnReply(int, const json::Object&) { state = MESSAGE_DONE; }

void BaseMessage::OnErrorReply(AgentEvents& events, const json::Object& reply) {
  AgentErrorData error;
  error.target = "__system__";
  JsonReadInt(reply, "error", error.code);
  error.details = ReadErrorDetails(reply);
  error.flag = true;
  events.OnError(error);
}

int BaseMessage::NotifyKind() { return NOTIFY_NOTHING; }
void BaseMessage::Reset() { state = MESSAGE_IDLE; }
void BaseMessage::Start() { state = MESSAGE_BUILD; }
void BaseMessage::On404() { state = MESSAGE_FAILED; }
void BaseMessage::Fail() { state = MESSAGE_FAILED; }
bool BaseMessage::RetryOn400() { return false; }
const std::string& BaseMessage::Name() { return name_; }

// Called when the agent is unreachable. True asks RunMessage to call Notify; the state left here
// decides whether OnDone runs, which needs MESSAGE_DONE.
bool BaseMessage::FailAndStop() {
  state = MESSAGE_FAILED;
  return false;
}

bool BaseMessage::IsDone() { return state == MESSAGE_DONE; }
void BaseMessage::OnDone() {}

const std::vector<std::string>& BaseMessage::ListedUids() {
  // Static because the caller gets a reference, which must outlive the call.
  static const std::vector<std::string> kNone;
  return kNone;
}

// --- SimpleMessage ---

SimpleMessage::SimpleMessage(std::string path, std::string body, std::function<void(int)> callback)
    : path_(std::move(path)),
      method_(body.empty() ? "GET" : "POST"),
      body_(std::move(body)),
      callback_(std::move(callback)) {}

std::string SimpleMessage::Path() { return path_; }

void SimpleMessage::FillRequest(AgentRequest& request) {
  // The constructor chose the method: GET for an empty body, otherwise POST.
  request.method = method_;
  request.path = path_;
  request.body = body_;
}

void SimpleMessage::OnReply(int, const json::Object&) {
  result_ = 0;
  state = MESSAGE_DONE;
}

void SimpleMessage::OnErrorReply(AgentEvents& events, const json::Object& reply) {
  // Kept for the callback in OnDone; the base class then reports the same error to the events.
  JsonReadInt(reply, "error", result_);
  BaseMessage::OnErrorReply(events, reply);
}

int SimpleMessage::NotifyKind() { return NOTIFY_CALL; }
// Done, not idle: a run that starts from here sends no request.
void SimpleMessage::Reset() { state = MESSAGE_DONE; }
void SimpleMessage::Notify(AgentEvents&) {}
// Ends as done, so the callback still runs, with result_ as it was before the reply.
void SimpleMessage::On404() { state = MESSAGE_DONE; }

bool SimpleMessage::FailAndStop() {
  // Lets RunMessage call OnDone, so the callback hears of an unreachable agent too.
  state = MESSAGE_DONE;
  return false;
}

void SimpleMessage::OnDone() {
  if (callback_) callback_(result_);
}

// --- GameListMessage ---

GameListMessage::GameListMessage(AgentManager* manager) : manager_(manager) {}

std::string GameListMessage::Path() { return "/game"; }

void GameListMessage::OnReply(int, const json::Object& reply) {
  // The message can run again, and uids from the last reply must not stay in the list.
  uids_.clear();
  for (const auto& [uid, link] : ReadGamesList(reply)) {
    if (uid == "client") continue;
    // The link is where the client will ask for the game's status: only a path on the agent.
    if (!IsAgentPath(link)) {
      TSLN_LOG(kAgentLog, tsln::log::LEVEL_WARNING)
          << "Games list entry " << uid << " ignored, its link is no path on the agent: " << link;
      continue;
    }
    // The uid is listed even when the manager returns no resource for it; only the link is dropped
    // then.
    uids_.push_back(uid);
    GameResourceRef resource = manager_->GetOrCreateGameResource(uid);
    if (resource) resource->SetLink(link);
  }
  state = MESSAGE_NOTIFY;
}

int GameListMessage::NotifyKind() { return NOTIFY_GAMES_LIST; }
void GameListMessage::Reset() { state = MESSAGE_IDLE; }
void GameListMessage::Notify(AgentEvents&) {}
void GameListMessage::On404() { state = MESSAGE_FAILED; }
const std::vector<std::string>& GameListMessage::ListedUids() { return uids_; }

// --- the step machine ---

void HandleHttpStatus(BaseMessage& message, const MessageEnvironment& environment, StepContext& context) {
  const int status = context.response.status;
  if (status >= 200 && status <= 299) {
    message.state = MESSAGE_PARSE;
  } else if (status == 400 || status == 405) {
    if (message.RetryOn400()) {
      message.state = MESSAGE_BUILD;
    } else {
      // Reported here and ended as done, so the rejected request is not repeated.
      AgentErrorData error;
      error.target = "agent";
      error.code = kRequestRejected;
      environment.events->OnError(error);
      message.state = MESSAGE_DONE;
    }
  } else if (status == 401) {
    // The token was refused: a new handshake brings a new one.
    ++context.unauthorized;
    // Checked before the wait, so a run over its limit ends at once. The count covers the whole
    // run; a successful reply does not reset it.
    CheckReconnectBudget(environment, context.unauthorized, GetAgentSettings().max_unauthorized, "refused tokens");
    BackOff(environment, context.unauthorized);
    environment.server->ClearConnected();
    environment.server->Connect();
    message.state = MESSAGE_BUILD;
  } else if (status == 404) {
    // The hook must change the state. Left at MESSAGE_SEND, the same request would go out again at
    // the next step.
    message.On404();
  } else {
    message.state = MESSAGE_FAILED;
  }
}

bool RunMessageStep(BaseMessage& message, const MessageEnvironment& environment, StepContext& context) {
  switch (message.state) {
    case MESSAGE_IDLE:
      message.Start();
      return false;
    case MESSAGE_BUILD:
      // The request is rebuilt for each attempt, so PrepareRequest works on a clean one after a
      // new Connect.
      context.request.Reset();
      message.FillRequest(context.request);
      if (!IsAgentPath(context.request.path)) {
        TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR)
            << "Agent request not sent, its path is no path on the agent: " << context.request.path;
        message.state = MESSAGE_FAILED;
        return false;
      }
      environment.server->PrepareRequest(context.request);
      message.state = MESSAGE_SEND;
      return false;
    case MESSAGE_SEND: {
      context.response.Clear();
      const int result = SendAgentRequest(context.request, context.response);
      if (result == SEND_OK) {
        HandleHttpStatus(message, environment, context);
        return false;
      }
      // Neither case is worth a reconnect, so the failure count and the wait are skipped.
      if (result == SEND_REFUSED || Stopped(environment)) {
        message.state = MESSAGE_FAILED;
        return false;
      }
      ++context.transport_failures;
      CheckReconnectBudget(environment, context.transport_failures, GetAgentSettings().max_transport_failures,
                           "transport failures");
      BackOff(environment, context.transport_failures);
      // The next attempt uses the other transport, so a fault in one of them does not use up all
      // the tries.
      environment.server->ToggleTransport();
      environment.server->ClearConnected();
      environment.server->Connect();
      // A request the agent may have acted on is not sent again blindly: the run ends as
      // failed, and the message's next run (or its owner) decides.
      if (context.response.maybe_delivered && !IsRepeatableMethod(context.request.method)) {
        TSLN_LOG(kAgentLog, tsln::log::LEVEL_WARNING) << "Agent request " << context.request.method << " "
                                                      << context.request.path << " failed after it may have been "
                                                      << "delivered; not sent again";
        message.state = MESSAGE_FAILED;
      } else {
        message.state = MESSAGE_BUILD;
      }
      return false;
    }
    case MESSAGE_PARSE:
      context.reply.Clear();
      // An empty body is valid and gives an empty reply, which is dispatched as usual; only
      // malformed JSON fails the run.
      if (!context.response.body.empty()) {
        try {
          json::Reader::Read(context.response.body, context.reply);
        } catch (const std::exception&) {
          message.state = MESSAGE_FAILED;
          return false;
        }
      }
      message.state = MESSAGE_DISPATCH;
      return false;
    case MESSAGE_DISPATCH: {
      int code = 0;
      if (JsonReadInt(context.reply, "error", code) && IsErrorReplyCode(code)) {
        message.OnErrorReply(*environment.events, context.reply);
        // Set after the hook, so a state chosen in OnErrorReply has no effect.
        message.state = MESSAGE_DONE;
      } else {
        // OnReply must move the state on, or the same reply is dispatched again at the next step.
        message.OnReply(context.response.status, context.reply);
      }
      return false;
    }
    case MESSAGE_NOTIFY:
      switch (message.NotifyKind()) {
        case NOTIFY_GAMES_LIST:
          environment.events->OnGamesListUpdated(message.ListedUids());
          break;
        case NOTIFY_CALL:
          message.Notify(*environment.events);
          break;
        default:
          break;
      }
      message.state = MESSAGE_DONE;
      return false;
    case MESSAGE_DONE:
      // Reached by failed runs as well, since MESSAGE_FAILED leads here; OnDone alone does not
      // mean success.
      if (message.IsDone()) message.OnDone();
      return true;
    case MESSAGE_FAILED:
    default:
      message.state = MESSAGE_DONE;
      return false;
  }
}

void RunMessage(BaseMessage* message, const MessageEnvironment& environment) {
  // Holds a reference for the whole run, in case a hook or listener lets go of the message
  // meanwhile.
  MessageRef hold(message);
  StepContext context;
  bool failed_once = false;
  // Checked between steps: a stop ends the run where it stands, without OnDone.
  while (!Stopped(environment)) {
    try {
      if (RunMessageStep(*message, environment, context)) break;
    } catch (const AgentLaunchException& e) {
      environment.events->OnError(ConnectionError(e.code(), e.what()));
      if (message->FailAndStop()) message->Notify(*environment.events);
      // A message that is done now still gets its end (a simple request's callback: 2400).
      if (message->state == MESSAGE_DONE && message->IsDone()) message->OnDone();
      break;
    } catch (const std::exception& e) {
      // A reply the message could not handle must not end the policy thread: the run fails.
      TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR) << "Agent message " << message->Path() << " failed: " << e.what();
      // The first exception leads through Fail to the normal end. If that throws as well, say from
      // OnDone, the run stops here instead of looping forever.
      if (failed_once) break;
      failed_once = true;
      message->Fail();
    }
  }
}

}  // namespace Agent
