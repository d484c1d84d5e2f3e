/*
 * Turns the session, install, self-patch and error calls into events, and keeps the session
 * record, last step and state name that events carry. The session, install and self-patch senders
 * copy what they need under lock_, build their events outside it and update last_step_ afterwards;
 * error reports hold lock_ throughout. The closing brace of an EventBuilder's block is what
 * dispatches its event. StartSession must come before the other senders if their events are to
 * carry the session's values, since until then the record and the game uid hold their initial
 * ones.
 */
#include "analytics/events/analytics.h"

#include <cctype>
#include <limits>

#include "analytics/events/event_builder.h"
#include "analytics/user_id/user_uuid.h"

namespace tza::analytics {
namespace {

// The setup core's default source: the error reports are logged there.
const tsln::log::Source kMainSource("Main");

const char* ErrorTypeText(int32_t type) {
  switch (type) {
    case Analytics::kErrorImpression:
      return "wickstart error-impression";
    case Analytics::kErrorClickThrough:
      return "wickstart error-click-through";
    case Analytics::kErrorInvisible:
      return "wickstart error-invisible";
    default:
      return nullptr;
  }
}

// Header, timestamp and custom variables: the end of every event.
void Stamp(EventBuilder& event, const SessionInfo& session) {
  // The timestamp is taken on the calling thread while the event is built, so time spent in the
  // worker's queue does not shift it.
  event.SetHeader(session).SetInt64(KeyInt64Pair::MakeTimestamp()).SetCustomVariables(CustomVariables());
}

bool IsCapital(char c) { return c >= 'A' && c <= 'Z'; }
bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::atomic<Analytics*> Analytics::instance_{nullptr};

const tsln::log::Source& AnalyticsLogSource() {
  static const tsln::log::Source source("Analytics");
  return source;
}

// For example, " +42abc" gives 42, while "-5" and "" give the all-set value, which is also what
// the largest 64-bit number itself parses to.
uint64_t ParseSessionId(const std::string& text) {
  constexpr uint64_t kAllSet = std::numeric_limits<uint64_t>::max();
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return kAllSet;
  uint64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests for overflow before the multiplication. After 1844674407370955161 a 5 still fits,
    // giving exactly the maximum; a 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (kAllSet - digit) / 10) return kAllSet;
    value = value * 10 + digit;
  }
  return value;
}

std::string ErrorCodeInText(const std::string& text) {
  constexpr size_t kLength = 17;
  // Resumes one character after a failed match, so that a wrong candidate does not hide a later
  // code.
  for (size_t at = text.find("HVZ"); at != std::string::npos; at = text.find("HVZ", at + 1)) {
    // Later matches have even less text after them, so the search can end here.
    if (text.size() - at < kLength) break;
    bool ok = true;
    for (size_t i = 3; i < 9 && ok; ++i) ok = IsCapital(text[at + i]);
    for (size_t i = 9; i < kLength && ok; ++i) ok = IsUpperHex(text[at + i]);
    // A longer run of code characters is some other token.
    if (ok && at + kLength < text.size() && IsUpperHex(text[at + kLength])) ok = false;
    if (ok) return text.substr(at, kLength);
  }
  return std::string();
}

Analytics::Analytics(RequestProcessor* processor, const SinkRegistry* sink_types, Sink::Options options)
    : processor_(processor), sink_types_(sink_types), options_(options) {}

void Analytics::FailDuplicateInstance() {
  TSLN_LOG(AnalyticsLogSource(), tsln::log::LEVEL_FATAL) << "An Analytics instance already exists";
  __builtin_trap();
}

SessionInfo Analytics::SnapshotSessionInfo() {
  Analytics* front = Instance();
  return front ? front->Snapshot() : SessionInfo();
}

// Takes lock_, which is not recursive, so it must not be called while the lock is held.
SessionInfo Analytics::Snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  return session_;
}

std::string Analytics::UserUuid() const { return enabled() ? GetOrCreateUserUuid() : std::string(); }

void Analytics::SetClientId(const std::string& client_id) {
  // Worked out before the lock is taken, so that creating and storing a new UUID does not hold up
  // other threads.
  const std::string id = client_id.empty() ? UserUuid() : client_id;
  std::lock_guard<std::mutex> hold(lock_);
  session_.client_id = id;
}

void Analytics::StartSession(bool hash_generated, const std::string& locale, const std::string& region,
                             const std::string& session_text, bool igr_mode, bool setup_mode,
                             const std::string& game_uid) {
  const std::string uuid = UserUuid();
  std::string step;
  {
    std::lock_guard<std::mutex> hold(lock_);
    session_.igr_mode = igr_mode;
    session_.reserved_1 = 0;
    session_.reserved_2 = 0;
    session_.session_id = ParseSessionId(session_text);
    session_.version = kAnalyticsVersion;
    session_.locale = locale;
    session_.region = region;
    session_.user_uuid = uuid;
    game_uid_ = game_uid;
    setup_mode_ = setup_mode;
    // Must follow the assignment to setup_mode_, which picks the prefix: setup-start or
    // launcher-start.
    step = MakeSessionStep("start");
  }
  if (hash_generated) {
    // Built in its own block, so that SessionGenerate is dispatched ahead of the session event
    // sent below.
    EventBuilder event;
    event.AddSinkByType("BI").SetEventType("SessionGenerate").SetString({"uuid", UserUuid()});
    Stamp(event, Snapshot());
  }
  SendSessionEvent(step, game_uid, locale);
}

void Analytics::StopSession() {
  std::string step, game_uid, locale;
  {
    std::lock_guard<std::mutex> hold(lock_);
    step = MakeSessionStep("stop");
    game_uid = game_uid_;
    locale = session_.locale;
  }
  SendSessionEvent(step, game_uid, locale);
}

std::string Analytics::MakeSessionStep(const std::string& suffix) const {
  return std::string(setup_mode_ ? "setup" : "launcher") + "-" + suffix;
}

void Analytics::SendSessionEvent(const std::string& step, const std::string& game_uid, const std::string& game_locale) {
  bool setup_mode, igr_mode;
  SessionInfo session;
  {
    std::lock_guard<std::mutex> hold(lock_);
    setup_mode = setup_mode_;
    igr_mode = session_.igr_mode;
    session = session_;
  }
  // The pageview goes out in setup mode alone, with a path such as /setup-start/.
  if (setup_mode) {
    EventBuilder event;
    event.AddSinkByType("GA").SetEventType("pageview").SetString({"pageview", "/" + step + "/"});
    Stamp(event, session);
  }
  {
    EventBuilder event;
    event.AddSinkByType("BI")
        .SetEventType("WickstartSession")
        .SetString({"step", step})
        .SetString({"uuid", UserUuid()})
        .SetString({"game_uid", game_uid})
        .SetString({"game_locale", game_locale})
        .SetInt({"wickstart_version", kAnalyticsBuild})
        .SetBool({"is_wickstart_setup", setup_mode})
        .SetBool({"is_igr_mode", igr_mode});
    Stamp(event, session);
  }
  std::lock_guard<std::mutex> hold(lock_);
  // Changed after the events are dispatched; error reports from here on name this step.
  last_step_ = step;
}

// The two sinks get different names for the same moment: BI the step, GA the page. The step is the
// one kept for later error reports.
void Analytics::SendInstallReport(const std::string& step, const std::string& page, int32_t retail_agent_build,
                                  int32_t beta_agent_build) {
  bool setup_mode;
  SessionInfo session;
  {
    std::lock_guard<std::mutex> hold(lock_);
    setup_mode = setup_mode_;
    session = session_;
  }
  {
    EventBuilder event;
    event.AddSinkByType("BI")
        .SetEventType("WickstartInstallReport")
        .SetString({"step", step})
        .SetInt({"retail_agent_version", retail_agent_build})
        .SetInt({"beta_agent_version", beta_agent_build})
        .SetBool({"is_wickstat_setup", setup_mode});
    Stamp(event, session);
  }
  {
    EventBuilder event;
    event.AddSinkByType("GA").SetEventType("pageview").SetString({"pageview", "/" + page + "/"});
    Stamp(event, session);
  }
  std::lock_guard<std::mutex> hold(lock_);
  last_step_ = step;
}

void Analytics::SendSelfPatch(int32_t new_build) {
  {
    EventBuilder event;
    event.AddSinkByType("BI")
        .SetEventType("WickstartSelfPatch")
        .SetInt({"new_version", new_build})
        .SetInt({"old_version", kAnalyticsBuild});
    Stamp(event, Snapshot());
  }
  std::lock_guard<std::mutex> hold(lock_);
  // A fixed step name, so an error after a self-patch is reported under selfupdate until another
  // sender changes it.
  last_step_ = "selfupdate";
}

void Analytics::ReportErrorString(int32_t type, const std::string& text, const std::string& additional_info) {
  // Logged before any filtering, so a report with an empty text or an unknown type still leaves a
  // line in the log.
  TSLN_LOG(kMainSource, tsln::log::LEVEL_ERROR)
      << "Reporting error string: " << text << " additionalInfo: " << additional_info;
  SendErrorEvent(type, text, additional_info);
}

void Analytics::SendErrorEvent(int32_t type, const std::string& text, const std::string& additional_info) {
  if (text.empty()) return;
  const char* type_text = ErrorTypeText(type);
  if (!type_text) {
    TSLN_LOG(AnalyticsLogSource(), tsln::log::LEVEL_WARNING) << "Error report of unknown type " << type << " dropped";
    return;
  }
  // Held for the whole event, so that two reports do not interleave; the snapshot and the
  // reads below are taken inside it.
  std::lock_guard<std::mutex> hold(lock_);
  // Read directly, because Snapshot would lock lock_ a second time. The same holds for whatever
  // runs until the lock is released: a sink must not call SnapshotSessionInfo while it is filled
  // or dispatched here.
  const SessionInfo session = session_;
  {
    EventBuilder event;
    event.AddSinkByType("BI")
        .SetEventType("WickstartError")
        .SetString({"step", last_step_})
        .SetString({"error_type", type_text})
        .SetString({"error_message", text})
        .SetString({"context", additional_info})
        .SetInt({"wickstart_version", kAnalyticsBuild})
        .SetString({"wickstart_state", state_name_});
    Stamp(event, session);
  }
  // Click-throughs and invisible errors go to BI alone. GA gets just the code found in the text,
  // so the label is empty when there is none.
  if (type == kErrorImpression) {
    EventBuilder event;
    event.AddSinkByType("GA")
        .SetEventType("event")
        .SetString({"category", "App_Error"})
        .SetString({"action", "error-impression"})
        .SetString({"label", ErrorCodeInText(text)});
    Stamp(event, session);
  }
}

// The name goes out as wickstart_state with the error reports that follow.
void Analytics::SetStateName(const std::string& state_name) {
  std::lock_guard<std::mutex> hold(lock_);
  state_name_ = state_name;
}

std::string Analytics::last_step() const {
  std::lock_guard<std::mutex> hold(lock_);
  return last_step_;
}

std::string Analytics::current_state_name() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_name_;
}

}  // namespace tza::analytics
