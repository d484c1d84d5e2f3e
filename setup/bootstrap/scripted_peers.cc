/*
 * Replaces the product drivers, the agent orchestration and the analytics of a setup run with
 * doubles that follow a JSON script. ReadPeerScript turns the text into a PeerScript,
 * ScriptedPeers owns it, and Install puts factories for the doubles into BootstrapPeers. The
 * doubles share that one ScriptedPeers: they take their failures from its queues and add their
 * calls to its records, which tests read or wait on. Its mutex guards the queues and records. The
 * factories use shared_from_this, so a shared_ptr must own the ScriptedPeers before Install is
 * called.
 */
#include "setup/bootstrap/scripted_peers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <google/protobuf/message_lite.h>

#include "base/json/member_readers.h"
#include "base/json/reader.h"
#include "platform/known_folders.h"
#include "setup/environment/environment_checks.h"
#include "setup/main_log.h"

namespace Wickstart {

// Reads "none", "wks:N" or "agt:N". For example "wks:17" becomes a setup failure with code 17,
// while "wks:", "wks:0", "wks:17x" and "foo:3" are refused. "none" succeeds too: in a list of
// failures it lets one call through.
bool ScriptedFailure::Parse(const std::string& text, ScriptedFailure* out) {
  if (text == "none") {
    *out = ScriptedFailure();
    return true;
  }
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string kind = text.substr(0, colon);
  const std::string number = text.substr(colon + 1);
  char* end = nullptr;
  const long code = std::strtol(number.c_str(), &end, 10);
  // The end pointer catches trailing text, and the upper bound keeps the cast to int32_t from
  // changing the value.
  if (number.empty() || *end != '\0' || code <= 0 || code > 0x7fffffff) return false;
  if (kind == "wks") {
    *out = Setup(static_cast<int32_t>(code));
  } else if (kind == "agt") {
    *out = Agent(static_cast<int32_t>(code));
  } else {
    return false;
  }
  return true;
}

// Any kind other than kAgent raises the setup exception, kNone included, so callers must sort out
// kNone first, as ScriptedAgent::Call does.
void ScriptedFailure::Raise() const {
  if (kind == kAgent) throw AgentException(code, details);
  throw WickstartException(code, details);
}

namespace {

// The product driver's error for a file it could not write.
constexpr int32_t kScriptedWriteError = 6;

// Waits in short steps, as the agent orchestration does, until the user quits.
void WaitForQuit(const BootstrapHost& gui) {
  while (!gui.quit_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A product driver that transfers nothing: it reports scripted errors through the callback, copies
// scripted files and returns the scripted result. A cancel is final, since nothing resets
// cancelled_; a new attempt needs a new driver.
class ScriptedProduct final : public ProductDriver {
 public:
  ScriptedProduct(std::shared_ptr<ScriptedPeers> peers, std::string name, const ProductRecord& record,
                  ErrorCallback on_error)
      : peers_(std::move(peers)), name_(std::move(name)), record_(record), on_error_(std::move(on_error)) {}

  bool Sync(const ProgressFunction& progress) override {
    peers_->Record(name_ + ".Sync");
    // A queued 0 means no error for this call, so the list 0, 5 lets the first Sync pass and
    // reports 5 in the second.
    if (const int32_t error = NextError(&ScriptedProductScript::sync_errors)) on_error_(error, "");
    // Reporting an error does not end Sync by itself; a cancel does, including one made from
    // within the error callback.
    if (cancelled_.load()) return false;
    // Set only by a Sync that went through, so remote_build() answers 0 until then.
    remote_build_ = script().remote_build;
    progress(1.0f);
    return true;
  }

  bool Download(const ProgressFunction& progress) override {
    peers_->Record(name_ + ".Download");
    if (const int32_t error = NextError(&ScriptedProductScript::download_errors))
      on_error_(error, record_.install_folder);
    if (script().download_waits_for_cancel) {
      std::unique_lock<std::mutex> lock(cancel_mutex_);
      // The predicate is tested before the first sleep, so a cancel that came before this point
      // ends the wait at once.
      cancel_.wait(lock, [&] { return cancelled_.load(); });
    }
    if (cancelled_.load()) return false;
    if (script().on_download) script().on_download(record_);
    for (const auto& [relative, source] : script().files) CopyInto(relative, source);
    progress(0.5f);
    progress(1.0f);
    // Full progress does not imply success: a script can have the download reach 1.0 and still
    // return false.
    return script().download_result;
  }

  void CancelAll() override {
    peers_->Record(name_ + ".CancelAll");
    {
      std::lock_guard<std::mutex> lock(cancel_mutex_);
      // Set under the mutex so that the change cannot fall between the waiter's test of the flag
      // and its sleep, where the notification would be lost.
      cancelled_.store(true);
    }
    cancel_.notify_all();
  }

  int32_t remote_build() const override { return remote_build_; }
  int32_t installed_build() const override { return script().installed_build.value_or(record_.build); }

 private:
  // A scripted file put into the install folder (executable, as the update engine leaves
  // programs); a file that cannot be copied fails the download as a write error would.
  void CopyInto(const std::string& relative, const std::string& source) {
    namespace fs = std::filesystem;
    const fs::path target = fs::path(record_.install_folder) / relative;
    std::error_code error;
    // An error here is overwritten by the copy below, which fails in turn when the folder is
    // missing, so one check at the end is enough.
    fs::create_directories(target.parent_path(), error);
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
    if (!error) fs::permissions(target, fs::perms(0755), error);
    if (error) on_error_(kScriptedWriteError, target.string());
    peers_->Record(name_ + ".Download wrote " + relative);
  }

  const ScriptedProductScript& script() const {
    return name_ == "setup" ? peers_->script().setup_product : peers_->script().agent_product;
  }
  // The member pointer selects the sync or the download queue. Errors are taken from the shared
  // script, not from a copy, so a second driver for the same product goes on where the first one
  // stopped. An empty queue means no error.
  int32_t NextError(std::deque<int32_t> ScriptedProductScript::*queue) {
    std::lock_guard<std::mutex> lock(peers_->mutex());
    ScriptedProductScript& s =
        name_ == "setup" ? peers_->mutable_script().setup_product : peers_->mutable_script().agent_product;
    std::deque<int32_t>& q = s.*queue;
    if (q.empty()) return 0;
    const int32_t error = q.front();
    q.pop_front();
    return error;
  }

  std::shared_ptr<ScriptedPeers> peers_;
  std::string name_;
  ProductRecord record_;
  ErrorCallback on_error_;
  int32_t remote_build_ = 0;
  std::atomic<bool> cancelled_{false};
  std::mutex cancel_mutex_;
  std::condition_variable cancel_;
};

// Plays the agent without any process behind it. Most operations go through Call, which records
// them and applies the scripted failures and waits; what they change is kept in started_ and
// installed_.
class ScriptedAgent final : public AgentOrchestration {
 public:
  explicit ScriptedAgent(std::shared_ptr<ScriptedPeers> peers)
      : peers_(std::move(peers)), installed_(peers_->script().agent.client_installed) {}

  void StartAgent(int32_t transport, const std::string&) override {
    Call("StartAgent(" + std::to_string(transport) + ")", nullptr);
    // Not reached when Call raises a failure, so a failed start leaves the agent unanswering and
    // without a user id.
    started_ = true;
  }
  std::string agent_user_id() const override {
    if (!started_) return std::string();
    // Without a scripted id the agent appears to run as the current user; a script sets another id
    // to play an agent of a different user.
    return peers_->script().agent.user_id.value_or(GetCurrentUserSid());
  }
  bool agent_answered() const override { return started_ && peers_->script().agent.answers; }
  void UpdateAgent(BootstrapHost& gui) override {
    if (Call("UpdateAgent", &gui)) gui.SetProgressZone(ZONE_UPDATEAGENT, 1.0f);
  }
  void ResetAgentRecord() override { peers_->Record("ResetAgentRecord"); }
  bool IsClientInstalled(BootstrapHost& gui) override {
    Call("IsClientInstalled", &gui);
    return installed_;
  }
  // This and the next two queries answer straight from the script: they are not recorded and
  // cannot be made to fail.
  bool IsClientUpdateInProgress() override { return peers_->script().agent.client_update_in_progress; }
  bool IsClientLaunchInProgress() override { return peers_->script().agent.client_launch_in_progress; }
  std::string GetClientBranch() override { return peers_->script().agent.client_branch; }
  void ChangeClientBranch(const std::string& branch) override { Call("ChangeClientBranch(" + branch + ")", nullptr); }
  void UpdateClient(BootstrapHost& gui) override {
    if (Call("UpdateClient", &gui)) gui.SetProgressZone(ZONE_UPDATECLIENT, 1.0f);
  }
  void LaunchClientToInstall(BootstrapHost&) override { Call("LaunchClientToInstall", nullptr); }
  void LaunchClientToLaunch(BootstrapHost&) override { Call("LaunchClientToLaunch", nullptr); }
  void RequestInstallInstructions(BootstrapHost& gui, const std::string& product_code) override {
    // Success alone does not make the client installed; the script decides, so a run can be led on
    // to the next way of installing.
    if (Call("RequestInstallInstructions(" + product_code + ")", &gui) && peers_->script().agent.instructions_install) {
      installed_ = true;
    }
  }
  void RegisterClientDir(BootstrapHost& gui, const std::string& folder) override {
    if (Call("RegisterClientDir(" + folder + ")", &gui) && peers_->script().agent.registration_installs) {
      installed_ = true;
    }
  }
  void InstallClient(BootstrapHost& gui, const std::string& patch_url, const std::string& product_code,
                     const std::string& locale, const std::string& region, bool shortcut,
                     const std::string& install_path) override {
    if (Call("InstallClient(" + patch_url + ", " + product_code + ", " + locale + ", " + region + ", " +
                 (shortcut ? "true" : "false") + ", " + install_path + ")",
             &gui)) {
      gui.SetProgressZone(ZONE_INSTALLCLIENT_WEB, 1.0f);
      installed_ = true;
    }
  }

 private:
  // Records the call, raises its scripted failure, waits for the quit where scripted. True when
  // the operation went through (false when it ended by the quit).
  bool Call(const std::string& call, BootstrapHost* gui) {
    // Recorded before the failure and the wait, so a test can use WaitForCall to learn that the
    // operation has begun and then request the quit.
    peers_->Record(call);
    // Failures and waits are listed by bare name: "StartAgent(1)" is looked up as "StartAgent".
    // Without a parenthesis the whole text is the name.
    const std::string operation = call.substr(0, call.find('('));
    if (std::optional<ScriptedFailure> failure = peers_->NextFailure(operation)) {
      if (failure->kind != ScriptedFailure::kNone) failure->Raise();
    }
    // Operations that pass no host cannot wait, even when the script lists them.
    if (gui && peers_->WaitsForQuit(operation)) {
      WaitForQuit(*gui);
      return false;
    }
    return true;
  }

  std::shared_ptr<ScriptedPeers> peers_;
  bool started_ = false;
  bool installed_;
};

class ScriptedAnalytics final : public SetupAnalytics {
 public:
  explicit ScriptedAnalytics(std::shared_ptr<ScriptedPeers> peers) : peers_(std::move(peers)) {}

  void SetClientId(const std::string& client_id) override { peers_->RecordAnalytics("SetClientId(" + client_id + ")"); }
  // The flags are written as words, as in "StartSession(generated, enUS, US, outside, setup,
  // ...)". The unnamed argument is left out of the record.
  void StartSession(bool hash_generated, const std::string& locale, const std::string& region, const std::string&,
                    bool in_platform_folder, bool setup_mode, const std::string& product_uid) override {
    peers_->RecordAnalytics(std::string("StartSession(") + (hash_generated ? "generated" : "given") + ", " + locale +
                            ", " + region + ", " + (in_platform_folder ? "in-platform" : "outside") + ", " +
                            (setup_mode ? "setup" : "launcher") + ", " + product_uid + ")");
  }
  void StopSession() override { peers_->RecordAnalytics("StopSession"); }
  void SendSelfPatch(int32_t new_build) override {
    peers_->RecordAnalytics("SendSelfPatch(" + std::to_string(new_build) + ")");
  }
  void ReportErrorString(int32_t type, const std::string& text, const std::string& additional_info) override {
    peers_->RecordAnalytics("ReportErrorString(" + std::to_string(type) + ", " + text + ", " + additional_info + ")");
  }
  // Kept apart from the recorded calls, so state changes do not show up in analytics_calls().
  void SetStateName(const std::string& state_name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    state_name_ = state_name;
  }
  void SendTelemetry(const std::string& program_name, const google::protobuf::MessageLite& message) override {
    // Only the type name of the message is recorded, so tests cannot tell two messages of one type
    // apart by content.
    peers_->RecordAnalytics("SendTelemetry(" + program_name + ", " + message.GetTypeName() + ")");
  }

 private:
  std::shared_ptr<ScriptedPeers> peers_;
  std::mutex mutex_;
  std::string state_name_;
};

bool ReadProductScript(const json::Object& object, ScriptedProductScript* out, std::string* error) {
  int number = 0;
  if (JsonReadInt(object, "remote_build", number)) out->remote_build = number;
  if (JsonReadInt(object, "installed_build", number)) out->installed_build = number;
  JsonReadBool(object, "download_result", out->download_result);
  if (const json::Object* files = json::FindObjectMember(object, "files")) {
    // The member name is the target path relative to the install folder, the value is the file to
    // copy there.
    for (const json::Object::Member& member : *files) {
      std::string source;
      if (!JsonReadString(*files, member.name, source)) {
        *error = "file \"" + member.name + "\" names no source";
        return false;
      }
      out->files[member.name] = source;
    }
  }
  for (const char* name : {"sync_errors", "download_errors"}) {
    std::vector<int64_t> codes;
    // A missing list is fine and leaves the queue empty; a list that is present but malformed
    // fails the whole script.
    if (object.Find(name) != object.end() && !JsonReadInt64Array(object, name, codes)) {
      *error = std::string("\"") + name + "\" is no list of numbers";
      return false;
    }
    std::deque<int32_t>& queue = std::string(name) == "sync_errors" ? out->sync_errors : out->download_errors;
    for (int64_t code : codes) queue.push_back(static_cast<int32_t>(code));
  }
  return true;
}

bool ReadAgentScript(const json::Object& object, ScriptedAgentScript* out, std::string* error) {
  std::string text;
  if (JsonReadString(object, "user_id", text)) out->user_id = text;
  JsonReadBool(object, "answers", out->answers);
  JsonReadBool(object, "client_installed", out->client_installed);
  JsonReadBool(object, "registration_installs", out->registration_installs);
  JsonReadBool(object, "instructions_install", out->instructions_install);
  JsonReadBool(object, "client_update_in_progress", out->client_update_in_progress);
  JsonReadBool(object, "client_launch_in_progress", out->client_launch_in_progress);
  JsonReadString(object, "client_branch", out->client_branch);
  if (const json::Object* failures = json::FindObjectMember(object, "failures")) {
    for (const json::Object::Member& member : *failures) {
      // Each call of the operation uses up one item. With "UpdateAgent": ["none", "wks:17"] the
      // first call passes, the second raises setup error 17, and later ones pass because the list
      // is used up.
      for (const std::string& item : json::GetStringListMember(*failures, member.name)) {
        ScriptedFailure failure;
        if (!ScriptedFailure::Parse(item, &failure)) {
          *error = "failure \"" + item + "\" of " + member.name + " is none of none, wks:N, agt:N";
          return false;
        }
        out->failures[member.name].push_back(failure);
      }
    }
  }
  // The names must match what Call cuts out, without arguments.
  for (const std::string& name : json::GetStringListMember(object, "wait_for_quit")) out->wait_for_quit.insert(name);
  return true;
}

}  // namespace

// On failure the script may already be partly filled, so the caller has to discard it, as
// LoadScriptedPeersFromEnvironment does.
bool ReadPeerScript(const std::string& text, PeerScript* script, std::string* error) {
  json::Object object;
  try {
    json::Reader::Read(text, object);
  } catch (const json::Exception& e) {
    *error = e.what();
    return false;
  }
  JsonReadString(object, "language", script->language);
  // A script that names neither product leaves the run its real product drivers.
  script->products = json::FindObjectMember(object, "setup_product") != nullptr ||
                     json::FindObjectMember(object, "agent_product") != nullptr;
  JsonReadBool(object, "real_agent", script->real_agent);
  if (const json::Object* member = json::FindObjectMember(object, "setup_product")) {
    if (!ReadProductScript(*member, &script->setup_product, error)) return false;
  }
  if (const json::Object* member = json::FindObjectMember(object, "agent_product")) {
    if (!ReadProductScript(*member, &script->agent_product, error)) return false;
  }
  if (const json::Object* member = json::FindObjectMember(object, "agent")) {
    if (!ReadAgentScript(*member, &script->agent, error)) return false;
  }
  return true;
}

ScriptedPeers::ScriptedPeers(PeerScript script) : script_(std::move(script)) {}

ProductDriverFactory ScriptedPeers::ProductFactory() {
  std::shared_ptr<ScriptedPeers> self = shared_from_this();
  return [self](const ProductRecord& record, std::unique_ptr<ProductConfigParser>,
                ProductDriver::ErrorCallback on_error) -> std::unique_ptr<ProductDriver> {
    // The name picks the section of the script and prefixes the recorded calls, as in
    // "setup.Sync". Every product code other than "wks" counts as the agent.
    const std::string name = record.product_code == "wks" ? "setup" : "agent";
    return std::make_unique<ScriptedProduct>(self, name, record, std::move(on_error));
  };
}

AgentOrchestrationFactory ScriptedPeers::AgentFactory() {
  std::shared_ptr<ScriptedPeers> self = shared_from_this();
  return [self](const std::shared_ptr<Locator>&) { return std::make_unique<ScriptedAgent>(self); };
}

SetupAnalyticsFactory ScriptedPeers::AnalyticsFactory() {
  std::shared_ptr<ScriptedPeers> self = shared_from_this();
  return [self] { return std::make_shared<ScriptedAnalytics>(self); };
}

void ScriptedPeers::Install(BootstrapPeers& peers, bool analytics) {
  // One factory serves both products, so a script that names just one of them replaces the other's
  // driver too, with default behaviour.
  if (script_.products) peers.make_product = ProductFactory();
  if (!script_.real_agent) peers.make_agent_manager = AgentFactory();
  if (analytics) peers.make_analytics = AnalyticsFactory();
}

void ScriptedPeers::Record(const std::string& call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  // Notified after the lock is released, so a woken WaitForCall does not run straight into the
  // held mutex.
  recorded_.notify_all();
  MainLog(1, "Scripted peer: " + call);
}

// Wakes nobody: WaitForCall looks at the peer calls only.
void ScriptedPeers::RecordAnalytics(const std::string& call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    analytics_calls_.push_back(call);
  }
  MainLog(1, "Scripted analytics: " + call);
}

std::vector<std::string> ScriptedPeers::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Compares the full text, arguments included: "StartAgent" does not match a recorded
// "StartAgent(1)".
bool ScriptedPeers::WasCalled(const std::string& call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
}

// Returns true at once if the call is already on record, so it does not matter whether the call or
// the wait comes first; false means the time ran out.
bool ScriptedPeers::WaitForCall(const std::string& call, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return recorded_.wait_for(lock, timeout,
                            [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
}

std::vector<std::string> ScriptedPeers::analytics_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return analytics_calls_;
}

// An empty result means nothing is scripted or the list is used up; a returned kNone is an entry
// that was consumed to let this call pass.
std::optional<ScriptedFailure> ScriptedPeers::NextFailure(const std::string& operation) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = script_.agent.failures.find(operation);
  if (it == script_.agent.failures.end() || it->second.empty()) return std::nullopt;
  ScriptedFailure failure = it->second.front();
  it->second.pop_front();
  return failure;
}

// Unlike the failures, a wait is not used up: a listed operation waits at each call.
bool ScriptedPeers::WaitsForQuit(const std::string& operation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_.agent.wait_for_quit.count(operation) != 0;
}

std::shared_ptr<ScriptedPeers> LoadScriptedPeersFromEnvironment() {
  const char* file = std::getenv("CORVALE_PEER_SCRIPT");
  // The variable has an effect only in the sandbox; a null result means there are no scripted
  // peers to install.
  if (!platform::InSandbox() || !file || !*file) return nullptr;
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PeerScript script;
  std::string error;
  // Catches a file that could not be opened, which leaves the stream failed but not at its end.
  // The message set here also keeps the empty text from being parsed, so the log names the real
  // cause.
  if (!in.good() && !in.eof()) error = "cannot be read";
  if (!error.empty() || !ReadPeerScript(text, &script, &error)) {
    MainLog(4, std::string("Ignoring the peer script ") + file + ": " + error);
    return nullptr;
  }
  MainLog(2, std::string("Running with the scripted peers of ") + file);
  return std::make_shared<ScriptedPeers>(std::move(script));
}

}  // namespace Wickstart
