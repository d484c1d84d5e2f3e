// The telemetry envelope sink: one protobuf message wrapped in a Halvorn.Telemetry.Envelope
// that names its type and carries a context (program, host, session), POSTed over HTTPS to the
// telemetry endpoint. It is made on the caller's stack, not through an event builder:
//
//   SinkTelemetry sink;
//   sink.SetProgramName("dist");          // content telemetry; empty sends "app"
//   sink.SetPayload(message);
//   if (Analytics* front = Analytics::Instance()) sink.Dispatch(front->processor());
//
// The user's opt-out ("AnalyticsEnabled") holds for it as for the other sinks: while the front
// runs with analytics switched off, dispatch sends nothing.
#pragma once

#include <google/protobuf/message_lite.h>

#include <string>

#include "analytics/events/sink.h"
#include "analytics/protocol/telemetry_envelope.pb.h"

namespace tza::analytics {

inline constexpr char kTelemetryPath[] = "/data";

class SinkTelemetry : public Sink {
 public:
  // The endpoint is the telemetry base URL of the analytics settings followed by "/data".
  SinkTelemetry();

  void SetOptions(const Options& options) override { options_ = options; }
  void Dispatch(RequestProcessor& processor) override;

  // Fills the envelope's payload package, type and bytes from the message.
  void SetPayload(const google::protobuf::MessageLite& message);
  void SetProgramName(const std::string& name) { program_name_ = name; }
  const std::string& program_name() const { return program_name_; }
  const Halvorn::Telemetry::Envelope& envelope() const { return envelope_; }

  static void LogResponse(const std::string& label, const std::string& url, int32_t status);

 private:
  Halvorn::Telemetry::Envelope envelope_;
  Options options_;
  std::string program_name_;
  std::string url_;
};

}  // namespace tza::analytics
