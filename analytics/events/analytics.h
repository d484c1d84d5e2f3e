// The analytics front: the one object through which every event of the process reaches its
// sinks, with the session record and the state the events read. The analytics manager creates
// it and publishes it through a process-wide pointer (Instance); while that pointer is empty,
// every event and telemetry sender does nothing.
//
// The setup core's worker calls SetClientId, StartSession, SendSelfPatch, SetStateName and
// ReportErrorString; the user interface SendInstallReport, ReportErrorString and StopSession.
// Events are built and serialised on the calling thread; the requests run on the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "analytics/event_processor.h"
#include "analytics/events/event_types.h"
#include "analytics/events/sink.h"
#include "base/log/log.h"

namespace tza::analytics {

class SinkRegistry;

// The log source "Analytics".
const tsln::log::Source& AnalyticsLogSource();

// The session id from the session text, read as an unsigned decimal number the way a stream
// reads one (leading blanks skipped, reading stops at the first non-digit); all 64 bits set when
// no number can be read (also for a negative or too large number).
uint64_t ParseSessionId(const std::string& text);

// The first error-code string in `text` ("HVZ", two groups of three capital letters, eight
// upper-case hexadecimal digits, such as "HVZTSLWKS0000000C"), or "" when it holds none. Only
// the code reaches the outside web-analytics service: error texts can hold local paths.
std::string ErrorCodeInText(const std::string& text);

class Analytics {
 public:
  enum ErrorType : int32_t {
    kErrorImpression = 0,    // the error screen was shown
    kErrorClickThrough = 1,  // the user clicked the error's help link
    kErrorInvisible = 2,     // an error that the user does not see
  };

  // `options.enabled` is the "AnalyticsEnabled" switch, read once by the manager.
  Analytics(RequestProcessor* processor, const SinkRegistry* sink_types, Sink::Options options);
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // The process-wide front, or null while no manager exists.
  static Analytics* Instance() { return instance_.load(std::memory_order_acquire); }
  // For the manager: publishes or clears the front.
  static void SetInstance(Analytics* front) { instance_.store(front, std::memory_order_release); }
  // A second front is a programming error: a fatal log line, then a trap.
  [[noreturn]] static void FailDuplicateInstance();

  // A copy of the session record under the analytics lock; the initial record without a front.
  static SessionInfo SnapshotSessionInfo();

  RequestProcessor& processor() const { return *processor_; }
  const SinkRegistry& sink_types() const { return *sink_types_; }
  const Sink::Options& options() const { return options_; }
  bool enabled() const { return options_.enabled; }

  // The client id becomes `client_id`, or the user UUID when it is empty.
  void SetClientId(const std::string& client_id);
  void StartSession(bool hash_generated, const std::string& locale, const std::string& region,
                    const std::string& session_text, bool igr_mode, bool setup_mode, const std::string& game_uid);
  void StopSession();
  // A build of -1 means unknown (its field is left out).
  void SendInstallReport(const std::string& step, const std::string& page, int32_t retail_agent_build,
                         int32_t beta_agent_build);
  void SendSelfPatch(int32_t new_build);
  void ReportErrorString(int32_t type, const std::string& text, const std::string& additional_info);
  void SetStateName(const std::string& state_name);

  // The user UUID of this process: the stored one, or a new one stored now. Empty while
  // analytics is switched off (then none is created or stored).
  std::string UserUuid() const;

  // For tests: the state the events read.
  std::string last_step() const;
  std::string current_state_name() const;

 private:
  SessionInfo Snapshot() const;
  std::string MakeSessionStep(const std::string& suffix) const;  // analytics lock held
  void SendSessionEvent(const std::string& step, const std::string& game_uid, const std::string& game_locale);
  void SendErrorEvent(int32_t type, const std::string& text, const std::string& additional_info);

  static std::atomic<Analytics*> instance_;

  RequestProcessor* const processor_;
  const SinkRegistry* const sink_types_;
  const Sink::Options options_;

  mutable std::mutex lock_;  // guards everything below
  SessionInfo session_;
  std::string last_step_ = "Unknown";
  std::string game_uid_ = "Unknown";
  bool setup_mode_ = false;
  std::string state_name_;
};

}  // namespace tza::analytics
