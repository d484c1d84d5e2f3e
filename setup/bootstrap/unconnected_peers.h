#pragma once

// What a run gets where this build has no real peer connected: a product driver and an agent
// orchestration that fail every operation with a setup error saying so.

#include "setup/bootstrap/agent_orchestration.h"
#include "setup/bootstrap/product_driver.h"

namespace Wickstart {

ProductDriverFactory UnconnectedProductFactory();
AgentOrchestrationFactory UnconnectedAgentManagerFactory();

}  // namespace Wickstart
