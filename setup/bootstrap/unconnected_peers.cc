#include "setup/bootstrap/unconnected_peers.h"

#include <utility>

#include "setup/error_codes.h"

namespace Wickstart {

namespace {

class UnconnectedProduct final : public ProductDriver {
 public:
  UnconnectedProduct(const ProductRecord& record, ErrorCallback on_error)
      : record_(record), on_error_(std::move(on_error)) {}

  bool Sync(const ProgressFunction&) override { return Fail(); }
  bool Download(const ProgressFunction&) override { return Fail(); }
  void CancelAll() override {}
  int32_t remote_build() const override { return 0; }
  int32_t installed_build() const override { return record_.build; }

 private:
  bool Fail() {
    on_error_(1, "The product driver for \"" + record_.product_code + "\" is not part of this build");
    return false;
  }

  ProductRecord record_;
  ErrorCallback on_error_;
};

class UnconnectedAgentManager final : public AgentOrchestration {
 public:
  void StartAgent(int32_t, const std::string&) override { Fail(); }
  std::string agent_user_id() const override { return std::string(); }
  void UpdateAgent(BootstrapHost&) override { Fail(); }
  void ResetAgentRecord() override {}
  bool IsClientInstalled(BootstrapHost&) override { Fail(); }
  bool IsClientUpdateInProgress() override { return false; }
  bool IsClientLaunchInProgress() override { return false; }
  std::string GetClientBranch() override { return std::string(); }
  void ChangeClientBranch(const std::string&) override { Fail(); }
  void UpdateClient(BootstrapHost&) override { Fail(); }
  void LaunchClientToInstall() override { Fail(); }
  void LaunchClientToLaunch() override { Fail(); }
  void RequestInstallInstructions(BootstrapHost&, const std::string&) override { Fail(); }
  void RegisterClientDir(BootstrapHost&, const std::string&) override { Fail(); }
  void InstallClient(BootstrapHost&, const std::string&, const std::string&, const std::string&, const std::string&,
                     bool, const std::string&) override {
    Fail();
  }

 private:
  [[noreturn]] static void Fail() {
    throw WickstartException(WKS_ERROR_GENERIC, {MakeMessageDetail("The agent client is not part of this build")});
  }
};

}  // namespace

ProductDriverFactory UnconnectedProductFactory() {
  return [](const ProductRecord& record, std::unique_ptr<ProductConfigParser>, ProductDriver::ErrorCallback on_error) {
    return std::make_unique<UnconnectedProduct>(record, std::move(on_error));
  };
}

AgentOrchestrationFactory UnconnectedAgentManagerFactory() {
  return [](const std::shared_ptr<Locator>&) { return std::make_unique<UnconnectedAgentManager>(); };
}

}  // namespace Wickstart
