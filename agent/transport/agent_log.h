// The agent client's log source.
#pragma once

#include "base/log/log.h"

namespace Agent {

inline const tsln::log::Source kAgentLog("WKAgentManager");

}  // namespace Agent
