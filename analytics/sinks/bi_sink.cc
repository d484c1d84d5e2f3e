/*
 * Turns one analytics event into a protobuf message and queues it as an HTTP POST. SinkBI takes a
 * fresh message sink from the registry when the event type is set and passes later properties on
 * to it; the BiProperties maps decide by name which field a value lands in. Dispatch serialises
 * what has been gathered and hands the request to the processor. The order of calls matters:
 * options come before the event type, and the type before the properties, since SinkBI drops
 * properties while it has no inner sink.
 */
#include "analytics/sinks/bi_sink.h"

#include <utility>

#include "analytics/events/analytics.h"
#include "base/log/log.h"

namespace tza::analytics {

namespace bi = TSLN::BI;

// The property maps: a property a message does not list is ignored.

template <>
struct BiProperties<bi::WickstartError> {
  static void SetString(bi::WickstartError& m, const std::string& n, const std::string& v) {
    if (n == "step") {
      m.set_step(v);
    } else if (n == "error_type") {
      m.set_error_type(v);
    } else if (n == "error_message") {
      m.set_error_message(v);
    } else if (n == "context") {
      m.set_context(v);
    } else if (n == "wickstart_state") {
      m.set_wickstart_state(v);
    }
  }
  static void SetInt(bi::WickstartError& m, const std::string& n, int32_t v) {
    if (n == "wickstart_version") m.set_wickstart_version(v);
  }
  // Empty, yet it has to exist: ProtobufSink<T> overrides SetBool for whatever T is and calls this
  // function, so the sink for this message would not compile without it.
  static void SetBool(bi::WickstartError&, const std::string&, bool) {}
};

template <>
struct BiProperties<bi::WickstartSelfPatch> {
  static void SetString(bi::WickstartSelfPatch& m, const std::string& n, const std::string& v) {
    if (n == "mfil_url") m.set_mfil_url(v);
  }
  static void SetInt(bi::WickstartSelfPatch& m, const std::string& n, int32_t v) {
    if (n == "old_version") {
      m.set_old_version(v);
    } else if (n == "new_version") {
      m.set_new_version(v);
    }
  }
  static void SetBool(bi::WickstartSelfPatch&, const std::string&, bool) {}
};

template <>
struct BiProperties<bi::SessionGenerate> {
  static void SetString(bi::SessionGenerate& m, const std::string& n, const std::string& v) {
    if (n == "uuid") m.set_uuid(v);
  }
  static void SetInt(bi::SessionGenerate&, const std::string&, int32_t) {}
  static void SetBool(bi::SessionGenerate&, const std::string&, bool) {}
};

template <>
struct BiProperties<bi::WickstartSession> {
  static void SetString(bi::WickstartSession& m, const std::string& n, const std::string& v) {
    if (n == "step") {
      m.set_step(v);
    } else if (n == "uuid") {
      m.set_uuid(v);
    } else if (n == "game_uid") {
      m.set_game_uid(v);
    } else if (n == "game_locale") {
      m.set_game_locale(v);
    }
  }
  static void SetInt(bi::WickstartSession& m, const std::string& n, int32_t v) {
    if (n == "wickstart_version") m.set_wickstart_version(v);
  }
  static void SetBool(bi::WickstartSession& m, const std::string& n, bool v) {
    if (n == "is_igr_mode") m.set_is_igr_mode(v);
  }
};

template <>
struct BiProperties<bi::WickstartInstallReport> {
  static void SetString(bi::WickstartInstallReport& m, const std::string& n, const std::string& v) {
    if (n == "step") m.set_step(v);
  }
  // -1 is an unknown build: the field stays out.
  static void SetInt(bi::WickstartInstallReport& m, const std::string& n, int32_t v) {
    // Tested ahead of the names, so it holds for both versions: with retail -1 and beta 5, only
    // beta_agent_version is set.
    if (v == -1) return;
    if (n == "retail_agent_version") {
      m.set_retail_agent_version(v);
    } else if (n == "beta_agent_version") {
      m.set_beta_agent_version(v);
    }
  }
  static void SetBool(bi::WickstartInstallReport& m, const std::string& n, bool v) {
    if (n == "is_wickstat_setup") m.set_is_wickstat_setup(v);
  }
};

SinkBI::SinkBI(std::shared_ptr<const SinkRegistry> events) : events_(std::move(events)) {}

void SinkBI::SetEventType(const std::string& name) {
  // Assigning a new sink discards the earlier one with the properties it had gathered. With an
  // unknown name, or no registry, inner_ is null and later calls do nothing.
  inner_ = events_ ? events_->Create(name) : nullptr;
  // The inner sink gets its options only here; a later SetOptions would change enabled for SinkBI
  // but not verbose or log_responses for the message sink.
  if (inner_) inner_->SetOptions(options_);
}

void SinkBI::SetInt(const KeyIntPair& p) {
  if (inner_) inner_->SetInt(p);
}
void SinkBI::SetInt64(const KeyInt64Pair& p) {
  if (inner_) inner_->SetInt64(p);
}
void SinkBI::SetBool(const KeyBoolPair& p) {
  if (inner_) inner_->SetBool(p);
}
void SinkBI::SetString(const KeyValuePair& p) {
  if (inner_) inner_->SetString(p);
}
void SinkBI::SetHeader(const SessionInfo& session) {
  if (inner_) inner_->SetHeader(session);
}
void SinkBI::Dispatch(RequestProcessor& processor) {
  // The enabled switch has to be tested here, because the message sink's Dispatch does not look at
  // it.
  if (options_.enabled && inner_) inner_->Dispatch(processor);
}

void ProtobufSinkDispatcher::Dispatch(RequestProcessor& processor) {
  if (!IsInitialized()) return;
  std::string bytes;
  size_t size = 0;
  if (!Serialize(&bytes, &size)) return;
  std::shared_ptr<http::Request> request = processor.CreateRequest(url_, http::POST);
  request->Prepare();
  request->DisableRedirects();
  // The response may come after this sink is gone, so the callback copies type and url and does
  // not capture this.
  const std::string type = TypeName();
  request->AddHeader("ir-exchange", "BIAPI");
  // Names the message in full, such as "TSLN.BI.SessionGenerate", because the serialised bytes do
  // not say which type they encode.
  request->AddHeader("irrh-x-proto-message-type", type);
  request->SetBody(bytes.data(), size, "");
  http::ResponseCallback callback;
  if (LogResponses()) {
    callback = [type, url = url_](std::shared_ptr<http::Response> response) {
      TSLN_LOG(AnalyticsLogSource(), tsln::log::LEVEL_DEBUG)
          << "Analytics response received. result_code=" << response->GetStatusCode() << ", type=" << type
          << ", url=" << url;
    };
  }
  // The captured shared pointer keeps the request alive for the queued task. The log lines below
  // report that the POST was queued and say nothing of its outcome.
  processor.Enqueue([request, callback] { request->Perform(callback); });
  if (Verbose()) {
    TSLN_LOG(AnalyticsLogSource(), tsln::log::LEVEL_DEBUG)
        << "Analytics request sent. type=" << type << ", packet=" << DebugText();
  } else {
    TSLN_LOG(AnalyticsLogSource(), tsln::log::LEVEL_DEBUG) << "Analytics request sent. type=" << type;
  }
}

// Each factory holds its own copy of url and makes a new sink per call, so no event starts with
// fields left by another.
void RegisterBiEventSinks(SinkRegistry& events, const std::string& url) {
  events.Register("WickstartSelfPatch", [url] { return std::make_shared<ProtobufSink<bi::WickstartSelfPatch>>(url); });
  events.Register("WickstartInstallReport",
                  [url] { return std::make_shared<ProtobufSink<bi::WickstartInstallReport>>(url); });
  events.Register("WickstartSession", [url] { return std::make_shared<ProtobufSink<bi::WickstartSession>>(url); });
  events.Register("WickstartError", [url] { return std::make_shared<ProtobufSink<bi::WickstartError>>(url); });
  events.Register("SessionGenerate", [url] { return std::make_shared<ProtobufSink<bi::SessionGenerate>>(url); });
}

std::shared_ptr<Sink> MakeBiSink(std::shared_ptr<const SinkRegistry> events) {
  return std::make_shared<SinkBI>(std::move(events));
}

}  // namespace tza::analytics
