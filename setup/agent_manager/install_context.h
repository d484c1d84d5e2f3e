#pragma once

// The setup core's install context for the desktop application: it gives the agent client the
// install instructions, answers the agent's install form from the defaults and the user's
// choices, and tells the GUI what to show. The form's events come on the policy thread, the
// user's choices on the UI thread, and the worker waits for the user in WaitForUser.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent_events.h"
#include "agent/agent_manager.h"
#include "platform/event.h"
#include "setup/bootstrap/bootstrap_host.h"

namespace Wickstart {

class OperationRecord;

class SimpleInstallContext final : public Agent::InstallContext {
 public:
  // The client and the GUI are not owned; both outlive the context.
  SimpleInstallContext(Agent::AgentManager* client, BootstrapHost* gui, std::string uid, std::string patch_url,
                       std::string product, std::string locale_hint, std::string region_hint);

  // Agent::InstallContext (the policy thread).
  std::string GetUid() override { return uid_; }
  std::string GetInstructionsPatchUrl() override { return patch_url_; }
  std::string GetInstructionsProduct() override { return product_; }
  std::string GetDatasetValue() override { return locale_hint_; }
  std::string GetDatasetValue2() override { return region_hint_; }
  int GetDatasetKind() override;
  void OnRegistered() override {}
  void OnInstallFormRequested(const Halvorn::Lock::RefCountedPtr<Agent::InstallForm>& form) override;
  void OnInstallBegun() override {}
  void OnInstallFormAccepted() override;

  // The user's choices (UI thread; SetInstallDir and SetShortcut also from the worker).
  void SetInstallDir(const std::string& folder);
  void SetShortcut(bool shortcut);
  void AddLanguage(const std::string& language);
  // The request goes out finalized at the next send.
  void Finalize();
  // The setup chose the folder itself (an install path was given).
  void SetConfirmedBySetup();

  // The worker: sends the request whenever it changed, again every 5 seconds while the user
  // has not finished, until the agent accepted the form, the record holds an error after a
  // quiet step, or the user quits.
  void WaitForUser(OperationRecord& record);

  // Fills in what the form leaves open and the setup decides; true when the request changed.
  // The request's lock is held.
  bool ApplyFormDefaults(const Agent::InstallFormValues& form);

  // A copy of the request (tests).
  Agent::LocalRequestInfo request() const;
  bool form_accepted() const { return form_accepted_.load(); }
  bool confirmed_by_setup() const { return confirmed_by_setup_.load(); }
  // The clock of the re-send (monotonic nanoseconds); tests set their own before the wait.
  void SetClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

 private:
  void Changed();
  void Send();

  BootstrapHost* const gui_;
  const std::string uid_;
  const std::string patch_url_;
  const std::string product_;
  const std::string locale_hint_;
  const std::string region_hint_;
  std::atomic<bool> confirmed_by_setup_{false};
  std::atomic<bool> request_changed_{false};
  std::atomic<bool> form_accepted_{false};
  std::atomic<bool> finalized_by_user_{false};
  mutable std::mutex request_mutex_;  // guards request_
  Agent::LocalRequestInfo request_;
  Agent::AgentManager* const client_;
  platform::Event event_{platform::Event::Reset::kAuto};
  // Since the last send (monotonic nanoseconds); started by the first WaitForUser.
  std::function<uint64_t()> clock_;
  uint64_t last_send_ = 0;
  bool timer_started_ = false;
};

}  // namespace Wickstart
