// Messages: every exchange with the agent is an object that fills its request, handles the
// reply and reports; the policy thread drives it through a small step machine until it is
// done. Messages are reused: a policy runs the same message each time it falls due and resets
// it afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "agent/transport/transport.h"
#include "base/json/elements.h"
#include "base/thread/ref_counted.h"

namespace Agent {

class AgentEvents;
class AgentManager;
class AgentServer;

enum MessageState : int {
  MESSAGE_IDLE = 0,
  MESSAGE_BUILD = 1,
  MESSAGE_SEND = 2,
  MESSAGE_PARSE = 3,
  MESSAGE_DISPATCH = 4,
  MESSAGE_NOTIFY = 5,
  MESSAGE_DONE = 6,
  MESSAGE_FAILED = 7,
};

// What NotifyKind asks of the step machine's notify step.
enum NotifyKindValue : int {
  NOTIFY_NOTHING = 0,
  NOTIFY_GAMES_LIST = 1,  // OnGamesListUpdated with ListedUids
  NOTIFY_CALL = 2,        // the message's Notify
};

class BaseMessage : public Halvorn::Lock::RefCounted {
 public:
  int state = MESSAGE_IDLE;

  virtual std::string Path();
  virtual void FillRequest(AgentRequest& request);
  virtual void OnReply(int http_status, const json::Object& reply);
  virtual void OnErrorReply(AgentEvents& events, const json::Object& reply);
  virtual int NotifyKind();
  virtual void Reset();
  virtual void Start();
  virtual void Notify(AgentEvents& events) = 0;
  virtual void On404();
  virtual void Fail();
  virtual bool RetryOn400();
  virtual const std::string& Name();
  virtual bool FailAndStop();
  virtual bool IsDone();
  virtual void OnDone();
  // The uids a games-list reply listed (NOTIFY_GAMES_LIST).
  virtual const std::vector<std::string>& ListedUids();

 protected:
  ~BaseMessage() override = default;
  std::string name_;
};

using MessageRef = Halvorn::Lock::RefCountedPtr<BaseMessage>;

// One request with a callback that gets the result: 0 after a successful reply, the agent's
// "error" after an error reply, 2400 in every other case.
class SimpleMessage : public BaseMessage {
 public:
  static constexpr int kNoResult = 2400;

  SimpleMessage(std::string path, std::string body, std::function<void(int)> callback);

  int result() const { return result_; }

  std::string Path() override;
  void FillRequest(AgentRequest& request) override;
  void OnReply(int http_status, const json::Object& reply) override;
  void OnErrorReply(AgentEvents& events, const json::Object& reply) override;
  int NotifyKind() override;
  void Reset() override;
  void Notify(AgentEvents& events) override;
  void On404() override;
  bool FailAndStop() override;
  void OnDone() override;

 private:
  std::string path_;
  std::string method_;
  std::string body_;
  int result_ = kNoResult;
  std::function<void(int)> callback_;
};

// GET "/game": the uids the agent knows, each with the link of its status. Every listed game
// gets its resource (with the link) from the manager.
class GameListMessage : public BaseMessage {
 public:
  explicit GameListMessage(AgentManager* manager);

  std::string Path() override;
  void OnReply(int http_status, const json::Object& reply) override;
  int NotifyKind() override;
  void Reset() override;
  void Notify(AgentEvents& events) override;
  void On404() override;
  const std::vector<std::string>& ListedUids() override;

 private:
  std::vector<std::string> uids_;
  AgentManager* manager_;
};

// What a run of a message works with.
struct MessageEnvironment {
  AgentServer* server = nullptr;
  AgentEvents* events = nullptr;
  const std::atomic<bool>* stop = nullptr;  // the manager's stop flag
};

// The records of one run: request, response, the reply read, and the run's counts of
// reconnections (bounded by AgentSettings).
struct StepContext {
  AgentRequest request;
  AgentResponse response;
  json::Object reply;
  int transport_failures = 0;
  int unauthorized = 0;
};

// One step; true when the message is finished. May throw AgentLaunchException.
bool RunMessageStep(BaseMessage& message, const MessageEnvironment& environment, StepContext& context);
// Sets the state after an exchange that got a reply.
void HandleHttpStatus(BaseMessage& message, const MessageEnvironment& environment, StepContext& context);
// Drives the message to its end (while the stop flag is clear). A failure to reach the agent
// becomes OnError {target "agent", the code, {"filename": the agent's path}}. Each run has its
// own request and reply records, so a run started from inside a listener call (which runs at
// once on the policy thread) cannot disturb the run it interrupts.
void RunMessage(BaseMessage* message, const MessageEnvironment& environment);

// Whether a reply's "error" marks an error reply: 1 to 3 and 2100 to 3003.
bool IsErrorReplyCode(int code);

}  // namespace Agent
