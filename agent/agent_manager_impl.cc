/*
 * Runs the agent client on one policy thread. Each round of its loop first runs the tasks other
 * threads have queued, then the messages of the policies that are due, and then sleeps until the
 * next is due or someone wakes it. Public calls that talk to the agent go through Dispatch, which
 * runs them at once on the policy thread and queues them from elsewhere. The map of game resources
 * is shared between threads under its own lock. Start creates the thread; Stop ends it and gives
 * up the server.
 */
#include "agent/agent_manager_impl.h"

#include "agent/protocol/request_bodies.h"
#include "agent/transport/agent_log.h"

namespace Agent {

AgentManagerImpl::AgentManagerImpl(AgentServer* server) : server_(server), handler_(new PolicyHandler()) {
  // There is no policy thread yet, so the request is only queued; it goes out in the first round
  // after Start.
  SetFeedbackOptIn(true);
}

AgentManagerImpl::~AgentManagerImpl() {
  Stop();
  // The policies hold messages, the messages hold operations and resources, which hold the
  // handler: let go of them all.
  handler_->Clear();
  std::map<PolicyKey, GameResourceRef> resources;
  {
    platform::CriticalSectionGuard guard(resource_lock_);
    // Swapped into a local map, so the resources are let go when the function ends, after the lock
    // has been left.
    resources.swap(resources_);
    agent_update_.Release();
  }
}

MessageEnvironment AgentManagerImpl::Environment() {
  MessageEnvironment environment;
  environment.server = server_.get();
  environment.events = this;
  environment.stop = &stop_;
  return environment;
}

bool AgentManagerImpl::OnPolicyThread() const {
  Halvorn::Thread::ThreadRecord* record = thread_.load(std::memory_order_acquire);
  // False for everyone before Start and after Stop, so work dispatched then is queued.
  return record != nullptr && Halvorn::Thread::GetCurrent() == record;
}

void AgentManagerImpl::PostTask(std::function<void()> task) {
  // Pushed before the wake-up; the other way round, the thread could wake, find no task and sleep
  // again.
  tasks_.Push(std::move(task));
  handler_->Wake();
}

void AgentManagerImpl::Dispatch(std::function<void()> body) {
  if (OnPolicyThread()) {
    body();
  } else {
    PostTask(std::move(body));
  }
}

void AgentManagerImpl::Start() {
  if (!games_list_disabled_.load()) {
    // Registered before the thread exists, so the first round already finds it.
    handler_->Register(PolicyKey(kGamesListPolicy), new Policy(new GameListMessage(this), kGamesListIntervalMs));
  }
  if (thread_.load() == nullptr) {
    Halvorn::Thread::ThreadRecord* record = nullptr;
    if (Halvorn::Thread::Create(&PolicyThreadMain, this, &record, "Policy Handler Thread")) {
      thread_.store(record, std::memory_order_release);
    } else {
      TSLN_LOG(kAgentLog, tsln::log::LEVEL_FATAL) << "Policy Handler Thread could not be started";
    }
  }
}

// Must not be called on the policy thread, which would then join itself. A second call finds
// neither thread nor server and does nothing.
void AgentManagerImpl::Stop() {
  if (Halvorn::Thread::ThreadRecord* record = thread_.load()) {
    // Set before the wake-up, so the woken loop sees it and ends instead of sleeping again.
    stop_.store(true, std::memory_order_release);
    // Exchanges in flight and a waiting connection end at once, so the join never waits on a
    // stalled agent.
    if (server_) server_->Abort();
    handler_->Wake();
    Halvorn::Thread::Join(record);
    Halvorn::Thread::Release(record);
    thread_.store(nullptr, std::memory_order_release);
  }
  if (server_) {
    server_->Shutdown();
    server_.Release();
  }
}

int32_t AgentManagerImpl::PolicyThreadMain(void* self) {
  static_cast<AgentManagerImpl*>(self)->RunPolicyThread();
  return 0;
}

void AgentManagerImpl::RunPolicyThread() {
  std::vector<PolicyRef> due;
  while (!stop_.load(std::memory_order_acquire)) {
    // Takes all queued tasks together; one posted while they run waits for the next round.
    tasks_.SwapContents(batch_);
    for (auto& task : batch_) task();
    batch_.clear();

    handler_->CollectDue(&due);
    SortByDueTime(&due);
    for (PolicyRef& policy : due) {
      if (stop_.load(std::memory_order_acquire)) {
        // A policy that was collected is finished even if its message is skipped: with three due
        // and a stop during the first, the other two are only finished.
        handler_->Finish(policy.get());
        continue;
      }
      RunMessage(policy->message(), Environment());
      handler_->Finish(policy.get());
    }
    due.clear();
    // Checked again so that a stop during this round is not followed by a sleep.
    if (stop_.load(std::memory_order_acquire)) break;
    Halvorn::Thread::WaitEvent(handler_->wake_event(), handler_->Wait());
  }
}

void AgentManagerImpl::SimpleRequest(const std::string& path, const std::string& body,
                                     std::function<void(int)> callback) {
  // Everything is captured by value, because a queued task outlives the caller's strings.
  Dispatch([this, path, body, callback] {
    MessageRef message(new SimpleMessage(path, body, callback));
    RunMessage(message.get(), Environment());
  });
}

void AgentManagerImpl::RefreshGamesList() {
  Dispatch([this] {
    PolicyRef policy = handler_->Find(PolicyKey(kGamesListPolicy));
    // Without a registered policy, as when the games list was disabled at Start, a refresh does
    // nothing.
    if (policy && !handler_->TriggerWithin(policy.get(), 100)) handler_->Wake();
  });
}

void AgentManagerImpl::ChangeBranch(const std::string& uid, const std::string& branch) {
  SimpleRequest("/game/" + uid, BranchBody(branch), [uid, branch](int code) {
    if (code != 0) {
      TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR)
          << "Agent branch change for uid:" << uid << " branch: " << branch << " failed: " << code;
    }
  });
}

void AgentManagerImpl::SetFeedbackOptIn(bool opt_in) {
  // Only a success sets the flag, so after a failure the next call tries again; once it is set,
  // nothing more is sent.
  if (feedback_opt_in_acknowledged_.load()) return;
  SimpleRequest("/agent", OptInBody(opt_in), [this](int code) {
    if (code == 0) {
      feedback_opt_in_acknowledged_.exchange(true);
      TSLN_LOG(kAgentLog, tsln::log::LEVEL_INFO) << "Agent opted into beta successfully";
    } else {
      TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR) << "Agent beta optin failed: " << code;
    }
  });
}

GameResourceRef AgentManagerImpl::FindGameResource(const std::string& uid) {
  platform::CriticalSectionGuard guard(resource_lock_);
  auto it = resources_.find(PolicyKey(uid));
  return it == resources_.end() ? GameResourceRef() : it->second;
}

GameResourceRef AgentManagerImpl::GetOrCreateGameResource(const std::string& uid) {
  platform::CriticalSectionGuard guard(resource_lock_);
  // Looked up and filled under one lock, so two threads asking for the same uid share one
  // resource.
  GameResourceRef& entry = resources_[PolicyKey(uid)];
  if (!entry) entry.Assign(new GameResource(uid, handler_.get(), games_list_disabled_.load()));
  return entry;
}

std::string AgentManagerImpl::ConnectAndGetAgentVersion() {
  if (!server_) return std::string();
  server_->ClearConnected();
  try {
    server_->Connect();
  } catch (const AgentLaunchException& e) {
    AgentErrorData error;
    error.target = "agent";
    error.code = e.code();
    error.details["filename"] = e.what();
    OnError(error);
  }
  return server_->Version();
}

std::string AgentManagerImpl::ConnectAndGetAgentSession() {
  if (!server_) return std::string();
  ConnectAndGetAgentVersion();
  return server_->Session();
}

std::string AgentManagerImpl::GetAgentUserId() { return server_ ? server_->UserId() : std::string(); }

// Read by Start and when a resource is created; a games list policy already registered stays.
void AgentManagerImpl::SetGamesListDisabled(bool disabled) { games_list_disabled_.store(disabled); }

}  // namespace Agent
