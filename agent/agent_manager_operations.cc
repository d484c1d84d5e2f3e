// The manager's calls that drive operations (install, update, version, launch, uninstall,
// background download, registration, shortcut) and install contexts. Each body runs on the
// policy thread: at once when called there, else queued (Dispatch).
#include "agent/agent_manager_impl.h"
#include "agent/game_messages.h"
#include "agent/operations.h"
#include "agent/protocol/request_bodies.h"
#include "agent/transport/agent_log.h"

namespace Agent {

namespace {

// OtherResources leaves this uid out, so StartUpdate, LaunchGame and SetInstallParameters do not
// suspend its operations when they clear the way for a game.
constexpr char kAppUid[] = "tessaline";
// The longest install folder a registration carries.
constexpr size_t kMaxInstallFolder = 260;

// Compares uids the way resources_ keys them, not as plain text, so the answer does not hang on
// the spelling a resource was made with.
bool SameUid(const std::string& a, const std::string& b) { return PolicyKey(a) == PolicyKey(b); }

// Runs the operation again unless it is about to start: a finished one starts anew.
void RestartIfIdle(Operation& operation) {
  // At the start phase not even a trigger is given. An operation between start and idle keeps its
  // phase and is only triggered, so work under way is not begun again.
  if (operation.phase() == PHASE_START) return;
  if (operation.idle()) operation.set_phase(PHASE_START);
  operation.Trigger();
}

// Handles kDropped alone. RegisterGame deals with kUnreadable itself, since that result also
// raises an error event.
void LogDroppedRegistration(RegisterOperation::SetResult result, const std::string& uid) {
  if (result == RegisterOperation::SetResult::kDropped) {
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_WARNING)
        << "Registration of " << uid << " dropped: an earlier one is still running";
  }
}

}  // namespace

// The cast gives null when the operation held under `type` is of another class than T, which is
// why callers test the result before use. The template is defined here and not in the header, so
// calls to it belong in this file.
template <class T>
Halvorn::Lock::RefCountedPtr<T> AgentManagerImpl::GameOperation(const std::string& uid, int type) {
  OperationRef operation = GetOrCreateGameResource(uid)->GetOrCreateOperation(type, true);
  return Halvorn::Lock::RefCountedPtr<T>(dynamic_cast<T*>(operation.get()));
}

// Copies the references out, so callers can suspend operations without holding resource_lock_. The
// game a caller acts for is not left out: with resources g1, g2 and tessaline, StartUpdate("g1")
// gets both g1 and g2.
std::vector<GameResourceRef> AgentManagerImpl::OtherResources() {
  std::vector<GameResourceRef> out;
  platform::CriticalSectionGuard guard(resource_lock_);
  for (const auto& [key, resource] : resources_) {
    if (!SameUid(resource->uid(), kAppUid)) out.push_back(resource);
  }
  return out;
}

// Takes the lock because CheckAgentUpdate sets the pointer on the policy thread while this may be
// called from another one.
OperationRef AgentManagerImpl::agent_update_operation() const {
  platform::CriticalSectionGuard guard(resource_lock_);
  return OperationRef(agent_update_.get());
}

void AgentManagerImpl::CheckAgentUpdate() {
  Dispatch([this] {
    {
      platform::CriticalSectionGuard guard(resource_lock_);
      // The first call alone makes the operation and registers its repeating policy; later calls
      // find it set, so no second policy is registered. The operation gets its handler before
      // Register, so it is complete by the time its policy can run.
      if (!agent_update_) {
        agent_update_.Assign(new AgentUpdateOperation());
        agent_update_->SetPolicyHandler(handler_.get());
        handler_->Register(agent_update_->Key(), new Policy(new OperationMessage(agent_update_.get()),
                                                            AgentUpdateOperation::kRepeatIntervalMs));
      }
    }
    // Each call triggers the policy, the first included, and does so after resource_lock_ is
    // released.
    handler_->Trigger(agent_update_->Key());
  });
}

// With `exclusive` set, the operations of the other games are suspended whatever their type;
// without it, just those that SUSPEND_FOR_INSTALL selects.
void AgentManagerImpl::StartUpdate(const std::string& uid, bool exclusive) {
  Dispatch([this, uid, exclusive] {
    for (const GameResourceRef& resource : OtherResources()) {
      if (exclusive) {
        resource->SuspendOperations();
      } else {
        resource->SuspendOperationsOfType(SUSPEND_FOR_INSTALL);
      }
    }
    // Has to follow the loop: OtherResources also returns this game's own resource if it exists,
    // so its install may just have been suspended with the rest.
    if (auto install = GameOperation<InstallOperation>(uid, OP_INSTALL_OR_UPDATE)) install->Resume();
  });
}

// A game not seen before gets its resource and operation here. The operation is triggered only if
// PauseByUser returns true; SuspendUpdate and the two background download calls below treat their
// results the same way.
void AgentManagerImpl::PauseUpdate(const std::string& uid) {
  Dispatch([this, uid] {
    OperationRef operation = GetOrCreateGameResource(uid)->GetOrCreateOperation(OP_INSTALL_OR_UPDATE, true);
    if (operation->PauseByUser()) operation->Trigger();
  });
}

void AgentManagerImpl::SuspendUpdate(const std::string& uid) {
  Dispatch([this, uid] {
    OperationRef operation = GetOrCreateGameResource(uid)->GetOrCreateOperation(OP_INSTALL_OR_UPDATE, true);
    if (operation->Suspend()) operation->Trigger();
  });
}

void AgentManagerImpl::LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) {
  Dispatch([this, uid, arguments] {
    // The list is taken before GameOperation can make a resource for this game, so a first launch
    // does not go over the resource it is about to create.
    for (const GameResourceRef& resource : OtherResources()) resource->SuspendOperationsOfType(SUSPEND_FOR_LAUNCH);
    auto execute = GameOperation<ExecuteOperation>(uid, OP_EXECUTE);
    if (!execute) return;
    // The agent may bring its window to the front: there is no such permission to give here.
    GameSessionRef session(new GameSession());
    session->arguments = arguments;
    // The session is added before Start, so the operation already has the arguments to launch with
    // when it starts.
    execute->AddPendingSession(session);
    execute->Start();
    // A launch also asks for the version again. The temporary references last until the end of the
    // statement, so the operation stays alive throughout the call.
    RestartIfIdle(*GetOrCreateGameResource(uid)->GetOrCreateOperation(OP_VERSION, true));
  });
}

void AgentManagerImpl::LaunchGame(const std::string& uid) { LaunchGame(uid, std::vector<std::string>()); }

void AgentManagerImpl::StartBackgroundDownload(const std::string& uid, bool flag) {
  Dispatch([this, uid, flag] {
    auto backfill = GameOperation<BackfillOperation>(uid, OP_BACKGROUND_DOWNLOAD);
    if (!backfill) return;
    // The pause and the flag are set before the phase is looked at, so they also reach an
    // operation that is waiting at its start phase and returns early below. From there on the rule
    // is that of RestartIfIdle.
    backfill->paused_by_user = false;
    backfill->SetBackgroundDownload(flag);
    if (backfill->phase() == PHASE_START) return;
    if (backfill->idle()) backfill->set_phase(PHASE_START);
    backfill->Trigger();
  });
}

void AgentManagerImpl::PauseBackgroundDownload(const std::string& uid) {
  Dispatch([this, uid] {
    OperationRef operation = GetOrCreateGameResource(uid)->GetOrCreateOperation(OP_BACKGROUND_DOWNLOAD, true);
    if (operation->PauseByUser()) operation->Trigger();
  });
}

void AgentManagerImpl::SuspendBackgroundDownload(const std::string& uid) {
  Dispatch([this, uid] {
    OperationRef operation = GetOrCreateGameResource(uid)->GetOrCreateOperation(OP_BACKGROUND_DOWNLOAD, true);
    if (operation->Suspend()) operation->Trigger();
  });
}

void AgentManagerImpl::CheckVersion(const std::string& uid) {
  Dispatch([this, uid] { RestartIfIdle(*GetOrCreateGameResource(uid)->GetOrCreateOperation(OP_VERSION, true)); });
}

void AgentManagerImpl::Uninstall(const std::string& uid) {
  Dispatch([this, uid] {
    GameResourceRef resource = GetOrCreateGameResource(uid);
    OperationRef uninstall = resource->GetOrCreateOperation(OP_UNINSTALL, true);
    // A second call while an uninstall is running does not start it over.
    if (uninstall->idle()) {
      uninstall->set_phase(PHASE_START);
      uninstall->Trigger();
    }
    // Triggered whether or not the uninstall was idle, but not while the games list is disabled.
    if (!games_list_disabled_.load()) resource->GetOrCreateOperation(OP_DELETE_INSTALL_RESOURCE, true)->Trigger();
  });
}

void AgentManagerImpl::CreateShortcut(const std::string& uid, const std::string& title) {
  Dispatch([this, uid, title] {
    auto shortcut = GameOperation<CreateShortcutOperation>(uid, OP_CREATE_SHORTCUT);
    if (!shortcut) return;
    // The title is set before the trigger, so the run that follows uses the new one.
    shortcut->SetTitle(title);
    shortcut->Trigger();
  });
}

void AgentManagerImpl::SuspendGameOperations(const std::string& uid) {
  Dispatch([this, uid] { GetOrCreateGameResource(uid)->SuspendOperations(); });
}

// The closure shares the settings object and does not copy it. Changes the caller makes before the
// task runs are therefore taken in, and changing it while the task reads it would be a data race.
void AgentManagerImpl::InstallGame(const std::string& uid, const std::shared_ptr<LocalRequestInfo>& settings) {
  // Always queued: the settings are read after the caller (an install context, perhaps within
  // its own event) has returned.
  PostTask([this, uid, settings] {
    GameResourceRef resource = GetOrCreateGameResource(uid);
    // Null settings leave the stored ones as they are, and the install is triggered all the same.
    // The block ends the handle before the operation is fetched.
    if (settings) {
      ScopedGameDataHandle handle(resource->data());
      handle.InstallSettings() = *settings;
    }
    resource->GetOrCreateOperation(OP_INSTALL_OR_UPDATE, true)->Trigger();
  });
}

void AgentManagerImpl::UpdateInstallSettings(const std::string& uid, const json::Object& settings) {
  Dispatch([this, uid, settings] { GetOrCreateGameResource(uid)->UpdateInstallSettings(settings); });
}

void AgentManagerImpl::RegisterWithInstructions(const std::string& product, const std::string& patch_url,
                                                const std::string& locale_hint, const std::string& region_hint,
                                                const std::string& install_folder, const std::string& uid) {
  // An empty patch URL ends the call silently: no request, no log line and no error event.
  if (patch_url.empty()) return;
  // The size counts bytes, so 260 pass and 261 are refused; a folder with non-ASCII UTF-8 text
  // reaches the limit with fewer characters.
  if (install_folder.size() > kMaxInstallFolder) {
    // A folder that would have been cut short is refused, not sent shortened.
    TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR)
        << "Registration of " << uid << " refused, its install folder is longer than " << kMaxInstallFolder
        << " characters";
    // Dispatched although nothing is sent, so that listeners get the error on the policy thread
    // like other events.
    Dispatch([this, uid] {
      AgentErrorData error;
      error.target = uid;
      error.code = 808;  // the path is too long
      OnError(error);
    });
    return;
  }
  const std::string text = InstructionsText(patch_url, product, locale_hint, region_hint, install_folder);
  Dispatch([this, uid, text] {
    auto registration = GameOperation<RegisterOperation>(uid, OP_REGISTER);
    if (!registration) return;
    // RegisterGame uses the same operation with the opposite value, so each of the two sets the
    // flag itself before SetRequest; otherwise the last caller's choice would still apply.
    registration->SetSendUid(false);
    LogDroppedRegistration(registration->SetRequest(text), uid);
  });
}

void AgentManagerImpl::RegisterGame(const std::string& uid, const std::string& json_text) {
  Dispatch([this, uid, json_text] {
    auto registration = GameOperation<RegisterOperation>(uid, OP_REGISTER);
    if (!registration) return;
    registration->SetSendUid(true);
    const RegisterOperation::SetResult result = registration->SetRequest(json_text);
    LogDroppedRegistration(result, uid);
    if (result == RegisterOperation::SetResult::kUnreadable) {
      // Not sent: the text would not have been one request.
      TSLN_LOG(kAgentLog, tsln::log::LEVEL_ERROR) << "Registration of " << uid << " refused: no JSON object";
      AgentErrorData error;
      error.target = uid;
      error.code = SimpleMessage::kNoResult;
      OnError(error);
    }
  });
}

// Refuses a null context, a uid that already has one and a game that is installed. On success the
// game's install is set up from the context's values and resumed.
bool AgentManagerImpl::RegisterInstallContext(InstallContext* context) {
  if (context == nullptr) return false;
  const std::string uid = context->GetUid();
  bool installed = false;
  // Looks the resource up without making one, so an unknown game counts as not installed. The
  // status is read before context_lock_ is taken, which keeps the two from being held together.
  if (GameResourceRef resource = FindGameResource(uid)) {
    ScopedGameDataHandle handle(resource->data());
    installed = handle.Status().installed;
  }
  {
    platform::CriticalSectionGuard guard(context_lock_);
    // Tested under the same lock as the insertion, so of two threads registering one uid only one
    // succeeds.
    if (contexts_.count(uid) != 0 || installed) return false;
    contexts_[uid] = context;
  }
  // Runs on the registering thread without the lock, when the context is already in the map.
  context->OnRegistered();
  // The values are read from the context now and copied into the queued closure, which therefore
  // never touches the context itself.
  SetInstallParameters(uid, context->GetInstructionsPatchUrl(), context->GetInstructionsProduct(),
                       context->GetDatasetValue(), context->GetDatasetValue2(), context->GetDatasetKind());
  return true;
}

void AgentManagerImpl::UnregisterInstallContext(InstallContext* context) {
  if (context == nullptr) return;
  {
    // Erasing comes before waiting: CallContext looks contexts up under this lock, so no new call
    // can begin afterwards and only those already inside are waited for. The wait itself is
    // outside the lock.
    platform::CriticalSectionGuard guard(context_lock_);
    auto it = contexts_.find(context->GetUid());
    // The pointer is compared too, so unregistering a context that was refused as a duplicate
    // leaves the accepted one in place.
    if (it != contexts_.end() && it->second == context) contexts_.erase(it);
  }
  // The caller may delete the context once this returns.
  context_calls_.WaitUntilLeft(context);
}

void AgentManagerImpl::SetInstallParameters(const std::string& uid, const std::string& patch_url,
                                            const std::string& product, const std::string& dataset_value,
                                            const std::string& dataset_value2, int dataset_kind) {
  Dispatch([this, uid, patch_url, product, dataset_value, dataset_value2, dataset_kind] {
    auto install = GameOperation<InstallOperation>(uid, OP_INSTALL_OR_UPDATE);
    if (!install) return;
    // An empty text leaves the value set earlier alone, while the dataset kind below is set on
    // each call.
    if (!patch_url.empty()) {
      install->SetInstructions(patch_url, product);
      install->Trigger();
    }
    if (!dataset_value.empty()) {
      install->SetDatasetValue(dataset_value);
      install->Trigger();
    }
    if (!dataset_value2.empty()) {
      install->SetDatasetValue2(dataset_value2);
      install->Trigger();
    }
    install->SetDatasetKind(dataset_kind);
    for (const GameResourceRef& resource : OtherResources()) resource->SuspendOperationsOfType(SUSPEND_FOR_INSTALL);
    // Last for the same reason as in StartUpdate: the loop may have suspended this very install.
    install->Resume();
  });
}

// Goes to the resource directly on the calling thread, without Dispatch.
void AgentManagerImpl::WatchGame(const std::string& uid) { GetOrCreateGameResource(uid)->WatchGame(); }

void AgentManagerImpl::CallContext(const std::string& uid, const std::function<void(InstallContext&)>& call) {
  InstallContext* context = nullptr;
  {
    platform::CriticalSectionGuard guard(context_lock_);
    auto it = contexts_.find(uid);
    if (it == contexts_.end()) return;
    context = it->second;
    // Entered under the same lock as the lookup. If the lock were released first, an
    // unregistration could slip in between, find nobody inside and return, and its caller could
    // delete the context before the call below.
    context_calls_.Enter(context);
  }
  // Declared before the call, so its destructor marks the context as left once the call is over,
  // even if that ends in an exception. Without it UnregisterInstallContext would wait forever.
  CallGuard::Scope leave(context_calls_, context);
  call(*context);
}

}  // namespace Agent
