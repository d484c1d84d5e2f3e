#pragma once

// The run's analytics through the analytics manager: one manager per process, made with the
// bootstrap and destroyed with it; the events and telemetry messages go to its collectors.

#include "setup/bootstrap/setup_analytics.h"

namespace Wickstart {

// Makes the analytics manager (at most one may exist in a process).
SetupAnalyticsFactory AnalyticsManagerFactory();

}  // namespace Wickstart
