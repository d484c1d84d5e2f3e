/*
 * Wraps one protobuf message in an envelope and queues it as an HTTP POST. SetPayload fills the
 * payload fields; Dispatch then adds a context from the current session, serializes the envelope
 * and hands the request to the processor, so the payload has to be set first. The envelope stays
 * in the sink, and a second Dispatch sends the same payload with a new context.
 */
#include "analytics/sinks/telemetry_sink.h"

#include <memory>

#include "analytics/events/analytics.h"
#include "analytics/settings.h"
#include "base/log/log.h"

namespace tza::analytics {

SinkTelemetry::SinkTelemetry() : url_(GetAnalyticsSettings().telemetry_base_url + kTelemetryPath) {}

void SinkTelemetry::SetPayload(const google::protobuf::MessageLite& message) {
  // A message that lacks required fields leaves the envelope as it was, including an earlier
  // payload.
  if (!message.IsInitialized()) return;
  const std::string name = message.GetTypeName();
  // The last dot parts package from type: "Halvorn.Telemetry.App.Wickstart.ClientRunOnStartup"
  // ends in type "ClientRunOnStartup". Without a dot the package is empty.
  const size_t dot = name.rfind('.');
  const std::string type = dot == std::string::npos ? name : name.substr(dot + 1);
  envelope_.set_payload_package(dot == std::string::npos ? std::string() : name.substr(0, dot));
  envelope_.set_payload_type(type);
  std::string bytes;
  if (message.SerializeToString(&bytes)) {
    envelope_.set_payload(bytes);
  } else {
    TSLN_LOG(AnalyticsLogSource(), tsln::log::LEVEL_DEBUG) << "Unable to serialize message: " << type;
  }
}

void SinkTelemetry::LogResponse(const std::string& label, const std::string& url, int32_t status) {
  TSLN_LOG(AnalyticsLogSource(), tsln::log::LEVEL_DEBUG)
      << "Analytics response received. result_code=" << status << ", type=" << label << ", url=" << url;
}

void SinkTelemetry::Dispatch(RequestProcessor& processor) {
  if (!options_.enabled) return;
  Analytics* front = Analytics::Instance();
  // Only an existing front that is switched off stops the dispatch; with no front it goes on.
  if (front && !front->enabled()) return;

  const SessionInfo session = Analytics::SnapshotSessionInfo();
  Halvorn::Telemetry::Context* context = envelope_.mutable_context();
  context->set_timestamp_ms(static_cast<uint64_t>(NowMicrosecondsUtc() / 1000));
  context->set_session(std::to_string(session.session_id));
  Halvorn::Telemetry::Context_HostInfo* host = context->mutable_host_info();
  host->set_user_uuid(session.user_uuid);
  host->set_client_kind("client");
  host->set_platform_kind("pc");
  // The envelope outlives a dispatch, so without this a second one would repeat the tags.
  host->clear_tags();
  host->add_tags("release");
  if (session.igr_mode) host->add_tags("igr");
  Halvorn::Telemetry::Context_ProgramInfo* program = context->mutable_program_info();
  program->set_program_name(program_name_.empty() ? "app" : program_name_);
  program->set_product_code("wks");
  program->set_program_version(kAnalyticsVersion);

  const std::string label = envelope_.payload_package();
  std::string bytes;
  if (!envelope_.SerializeToString(&bytes)) {
    TSLN_LOG(AnalyticsLogSource(), tsln::log::LEVEL_DEBUG) << "Telemetry envelope invalid for message: " << label;
    return;
  }
  std::shared_ptr<http::Request> request = processor.CreateRequest(url_, http::POST);
  request->Prepare();
  request->DisableRedirects();
  request->AddHeader("User-Agent", std::string("Wickstart") + kAnalyticsVersion);
  request->SetBody(bytes.data(), bytes.size(), "application/octet-stream");
  http::ResponseCallback callback;
  if (options_.log_responses) {
    // The callback holds copies of the label and URL, because the sink may be gone when the
    // response arrives.
    callback = [label, url = url_](std::shared_ptr<http::Response> response) {
      LogResponse(label, url, response->GetStatusCode());
    };
  }
  processor.Enqueue([request, callback] { request->Perform(callback); });
  TSLN_LOG(AnalyticsLogSource(), tsln::log::LEVEL_DEBUG) << "Analytics request sent. type=" << label;
}

}  // namespace tza::analytics
