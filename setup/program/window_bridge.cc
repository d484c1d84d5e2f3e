/*
 * Joins the controller and the state machine, and reaches the locator's answers through the state
 * machine.
 */
#include "setup/program/window_bridge.h"

#include "setup/environment/environment_checks.h"
#include "setup/locator/locator.h"

namespace Wickstart {

BootstrapBridge::BootstrapBridge(GuiController& gui, BootstrapPeers peers)
    : host_(gui), bootstrap_(std::make_unique<Bootstrap>(host_, std::move(peers))) {}

// Ends the state machine while host_, which it was built on, is still there to be called.
BootstrapBridge::~BootstrapBridge() { bootstrap_.reset(); }

std::string BootstrapBridge::GetLocale() const { return bootstrap_->locator()->locale(); }

int32_t BootstrapBridge::GetInstalledAgentVersion(int32_t build) const {
  return bootstrap_->locator()->GetInstalledAgentVersion(build);
}

void BootstrapBridge::WriteUserRegistryString(const std::string& subkey, const std::string& name,
                                              const std::string& value) {
  // Qualified, since the bare name would call this member again.
  Wickstart::WriteUserRegistryString(subkey, name, value);
}

}  // namespace Wickstart
