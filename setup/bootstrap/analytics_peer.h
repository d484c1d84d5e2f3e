#pragma once

// The run's analytics through the analytics manager: one manager per process, made with the
// bootstrap and destroyed with it; the events and telemetry messages go to its collectors.

#include "setup/bootstrap/setup_analytics.h"

namespace google::protobuf {
class MessageLite;
}

namespace Wickstart {

// One telemetry message in the telemetry envelope of the program ("dist" for the content
// library's records, "" for the setup's own); nothing without an analytics manager.
void SendTelemetryMessage(const std::string& program_name, const google::protobuf::MessageLite& message);

// Makes the analytics manager (at most one may exist in a process).
SetupAnalyticsFactory AnalyticsManagerFactory();

}  // namespace Wickstart
