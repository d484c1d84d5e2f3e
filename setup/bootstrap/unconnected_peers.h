#pragma once

// What a run gets where this build has no real peer connected: an agent orchestration that
// fails every operation with a setup error saying so.

#include "setup/bootstrap/agent_orchestration.h"

namespace Wickstart {

AgentOrchestrationFactory UnconnectedAgentManagerFactory();

}  // namespace Wickstart
