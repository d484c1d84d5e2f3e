#pragma once

// What the state machine reports to analytics and telemetry: the session, the self-patch, error
// strings, the current state's name, and single telemetry messages. None of it fails.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace google::protobuf {
class MessageLite;
}

namespace Wickstart {

class SetupAnalytics {
 public:
  virtual ~SetupAnalytics() = default;

  // The download data's client id (empty: the user UUID). Ahead of StartSession.
  virtual void SetClientId(const std::string& client_id) = 0;
  virtual void StartSession(bool hash_generated, const std::string& locale, const std::string& region,
                            const std::string& session_hash, bool in_platform_folder, bool setup_mode,
                            const std::string& product_uid) = 0;
  virtual void StopSession() = 0;
  // A newer setup was downloaded: its build.
  virtual void SendSelfPatch(int32_t new_build) = 0;
  // Types: 0 error shown, 1 help link opened, 2 invisible.
  virtual void ReportErrorString(int32_t type, const std::string& text, const std::string& additional_info) = 0;
  // The current state's name, which error events report (written under the analytics lock).
  virtual void SetStateName(const std::string& state_name) = 0;
  // One telemetry message in the telemetry envelope, for the program name ("dist" for the
  // content library's records). The message is copied before the call returns.
  virtual void SendTelemetry(const std::string& program_name, const google::protobuf::MessageLite& message) = 0;
};

using SetupAnalyticsFactory = std::function<std::shared_ptr<SetupAnalytics>()>;

}  // namespace Wickstart
