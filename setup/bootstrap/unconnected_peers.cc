/*
 * Stands in for the agent when no agent client is built in. Operations that need the agent throw a
 * setup error through one shared helper, while plain queries answer with false or an empty text
 * and the record reset does nothing. The factory ignores the locator and makes a new, stateless
 * manager on each call.
 */
#include "setup/bootstrap/unconnected_peers.h"

#include <utility>

#include "setup/error_codes.h"

namespace Wickstart {

namespace {

class UnconnectedAgentManager final : public AgentOrchestration {
 public:
  void StartAgent(int32_t, const std::string&) override { Fail(); }
  std::string agent_user_id() const override { return std::string(); }
  // Together with the empty user id this matters to CheckAgent: an agent that did not answer is
  // let through there, while an empty id from one that did is refused.
  bool agent_answered() const override { return false; }
  void UpdateAgent(BootstrapHost&) override { Fail(); }
  void ResetAgentRecord() override {}
  bool IsClientInstalled(BootstrapHost&) override { Fail(); }
  bool IsClientUpdateInProgress() override { return false; }
  bool IsClientLaunchInProgress() override { return false; }
  std::string GetClientBranch() override { return std::string(); }
  void ChangeClientBranch(const std::string&) override { Fail(); }
  void UpdateClient(BootstrapHost&) override { Fail(); }
  void LaunchClientToInstall(BootstrapHost&) override { Fail(); }
  void LaunchClientToLaunch(BootstrapHost&) override { Fail(); }
  void RequestInstallInstructions(BootstrapHost&, const std::string&) override { Fail(); }
  void RegisterClientDir(BootstrapHost&, const std::string&) override { Fail(); }
  void InstallClient(BootstrapHost&, const std::string&, const std::string&, const std::string&, const std::string&,
                     bool, const std::string&) override {
    Fail();
  }

 private:
  // The noreturn mark lets IsClientInstalled, which returns bool, end in this call without a
  // return statement.
  [[noreturn]] static void Fail() {
    throw WickstartException(WKS_ERROR_GENERIC, {MakeMessageDetail("The agent client is not part of this build")});
  }
};

}  // namespace

AgentOrchestrationFactory UnconnectedAgentManagerFactory() {
  return [](const std::shared_ptr<Locator>&) { return std::make_unique<UnconnectedAgentManager>(); };
}

}  // namespace Wickstart
