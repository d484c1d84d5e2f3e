/*
 * Carries the setup's analytics calls over to the analytics library. Session, state and error
 * calls go through the manager that the adapter owns, while a telemetry message is put into a sink
 * and dispatched to the processor of the process-wide Analytics instance.
 */
#include "setup/bootstrap/analytics_peer.h"

#include <memory>

#include "analytics/events/analytics.h"
#include "analytics/manager/analytics_manager.h"
#include "analytics/sinks/telemetry_sink.h"

namespace Wickstart {

void SendTelemetryMessage(const std::string& program_name, const google::protobuf::MessageLite& message) {
  tza::analytics::SinkTelemetry sink;
  sink.SetProgramName(program_name);
  sink.SetPayload(message);
  // Without an instance the filled sink is simply dropped, and the caller gets no sign of it.
  if (tza::analytics::Analytics* analytics = tza::analytics::Analytics::Instance()) {
    sink.Dispatch(analytics->processor());
  }
}

namespace {

class ManagerAnalytics final : public SetupAnalytics {
 public:
  ManagerAnalytics() : manager_(std::make_shared<tza::analytics::AnalyticsManager>()) {}

  void SetClientId(const std::string& client_id) override { front().SetClientId(client_id); }
  void StartSession(bool hash_generated, const std::string& locale, const std::string& region,
                    const std::string& session_hash, bool in_platform_folder, bool setup_mode,
                    const std::string& product_uid) override {
    front().StartSession(hash_generated, locale, region, session_hash, in_platform_folder, setup_mode, product_uid);
  }
  void StopSession() override { front().StopSession(); }
  void SendSelfPatch(int32_t new_build) override { front().SendSelfPatch(new_build); }
  void ReportErrorString(int32_t type, const std::string& text, const std::string& additional_info) override {
    front().ReportErrorString(type, text, additional_info);
  }
  void SetStateName(const std::string& state_name) override { front().SetStateName(state_name); }
  // Takes the route of the free function and not front(), so messages sent with or without this
  // object travel the same way.
  void SendTelemetry(const std::string& program_name, const google::protobuf::MessageLite& message) override {
    SendTelemetryMessage(program_name, message);
  }

 private:
  // The reference belongs to manager_, so it must not be kept beyond this object's life.
  tza::analytics::Analytics& front() { return manager_->analytics(); }

  std::shared_ptr<tza::analytics::AnalyticsManager> manager_;
};

}  // namespace

// The manager is made when the returned function runs, not here. Each run makes another one, so it
// must not be called again while an earlier result lives.
SetupAnalyticsFactory AnalyticsManagerFactory() {
  return [] { return std::make_shared<ManagerAnalytics>(); };
}

}  // namespace Wickstart
