/*
 * Builds the service settings in layers and hands them to the parts that use them. Defaults come
 * first, then the JSON embedded in the program, then, in a sandbox, a JSON file named by the
 * environment; each layer replaces just the values it gives a usable entry for. The first read
 * loads and caches the result behind a mutex, and a set replaces it. The Apply functions push
 * values from the settings they are given, so a later set reaches those parts only when they are
 * called again.
 */
#include "setup/service_settings.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include "agent/transport/agent_settings.h"
#include "analytics/settings.h"
#include "base/json/elements.h"
#include "base/json/reader.h"
#include "base/process/code_signature.h"
#include "platform/resources/resource_file.h"
#include "setup/main_log.h"

namespace Wickstart {
namespace {

struct Current {
  std::mutex mutex;
  std::optional<ServiceSettings> settings;
};

Current& GetCurrent() {
  // Allocated and never deleted, so threads or destructors still running at process exit can lock
  // the mutex.
  static Current* current = new Current();
  return *current;
}

void Text(const json::Object& object, const char* key, std::string& out) {
  auto it = object.Find(key);
  if (it == object.end()) return;
  if (it->element.IsString()) {
    out = it->element.GetString();
  } else {
    MainLog(3, std::string("Ignoring service setting of the wrong kind: ") + key);
  }
}

void Milliseconds(const json::Object& object, const char* key, long& out) {
  auto it = object.Find(key);
  if (it == object.end()) return;
  // A value that is not a number becomes -1 and fails the range test below; 1500.7 passes and is
  // cut to 1500.
  const double value = it->element.IsNumber() ? it->element.GetNumber() : -1;
  if (value >= 1 && value <= 86400000) {
    out = static_cast<long>(value);
  } else {
    MainLog(3, std::string("Ignoring service setting out of range: ") + key);
  }
}

void Port(const json::Object& object, const char* key, long& out) {
  auto it = object.Find(key);
  if (it == object.end()) return;
  const double value = it->element.IsNumber() ? it->element.GetNumber() : -1;
  // The range test runs first, so the cast to long cannot overflow; casting there and back then
  // rejects fractions, as 8080.5 would return as 8080.
  if (value >= 1 && value <= 65535 && value == static_cast<double>(static_cast<long>(value))) {
    out = static_cast<long>(value);
  } else {
    MainLog(3, std::string("Ignoring service setting out of range: ") + key);
  }
}

}  // namespace

ServiceSettings LoadServiceSettings() {
  ServiceSettings settings;
  std::string_view data;
  if (platform::resources::OwnResource("JSON", "SERVICES.JSON", &data)) {
    if (!ReadServiceSettings(std::string(data), settings)) {
      MainLog(4, "Failed to parse service settings");
    }
  }
  const char* sandbox = std::getenv("TESSALINE_SANDBOX");
  const char* override_file = std::getenv("CORVALE_SERVICES");
  if (sandbox != nullptr && sandbox[0] != '\0' && override_file != nullptr && override_file[0] != '\0') {
    std::ifstream in(override_file, std::ios::binary);
    if (!in) {
      MainLog(4, std::string("Cannot read service settings override: ") + override_file);
    } else {
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!ReadServiceSettings(text, settings)) {
        MainLog(4, std::string("Failed to parse service settings override: ") + override_file);
      }
    }
  }
  return settings;
}

bool ReadServiceSettings(const std::string& text, ServiceSettings& base) {
  json::Object object;
  try {
    // Parsing ends before the first field is written, so false means base is untouched. A single
    // bad entry is logged and skipped, and the result is still true.
    json::Reader::Read(text, object);
  } catch (const json::Exception&) {
    return false;
  }
  Text(object, "PatchServiceDomain", base.patch_service_domain);
  Port(object, "PatchServicePort", base.patch_service_port);
  Text(object, "RedirectServiceUrl", base.redirect_service_url);
  Text(object, "WebDomain", base.web_domain);
  Text(object, "BusinessIntelligenceUrl", base.business_intelligence_url);
  Text(object, "WebAnalyticsUrl", base.web_analytics_url);
  Text(object, "TelemetryUrl", base.telemetry_url);
  Text(object, "CollectorTrustStoreFile", base.collector_trust_store_file);
  Text(object, "CodeSignatureTrustStoreFile", base.code_signature_trust_store_file);
  Text(object, "ExpectedSignerOrganization", base.expected_signer_organization);
  Milliseconds(object, "ConnectTimeoutMs", base.connect_timeout_ms);
  Milliseconds(object, "TransferTimeoutMs", base.transfer_timeout_ms);
  Milliseconds(object, "ShutdownBudgetMs", base.shutdown_budget_ms);
  Milliseconds(object, "RegionLookupTimeoutMs", base.region_lookup_timeout_ms);
  // A percentage, which borrows the millisecond reader and its bounds of 1 to 86400000;
  // ApplyAgentSettings narrows it further.
  Milliseconds(object, "AgentPollPercent", base.agent_poll_percent);
  Milliseconds(object, "AgentLaunchWaitMs", base.agent_launch_wait_ms);
  return true;
}

ServiceSettings GetServiceSettings() {
  Current& current = GetCurrent();
  std::lock_guard<std::mutex> lock(current.mutex);
  // The load runs with the mutex held, so nothing it calls may come back here: std::mutex is not
  // recursive. If a set came first, no load happens.
  if (!current.settings) current.settings = LoadServiceSettings();
  return *current.settings;
}

void SetServiceSettings(const ServiceSettings& settings) {
  Current& current = GetCurrent();
  std::lock_guard<std::mutex> lock(current.mutex);
  current.settings = settings;
}

void ApplyTrustSettings(const ServiceSettings& settings) {
  Halvorn::Process::SetTrustStore(settings.code_signature_trust_store_file);
  Halvorn::Process::SetExpectedOrganization(settings.expected_signer_organization);
}

void ApplyAnalyticsSettings(const ServiceSettings& settings) {
  // Neighbouring arguments share a type, so a swapped pair would still compile; keep the order.
  tza::analytics::ApplyServiceSettings(settings.business_intelligence_url, settings.web_analytics_url,
                                       settings.telemetry_url, settings.web_domain, settings.collector_trust_store_file,
                                       settings.connect_timeout_ms, settings.transfer_timeout_ms,
                                       settings.shutdown_budget_ms);
}

void ApplyAgentSettings(const ServiceSettings& settings) {
  // Starts from the current agent settings so that fields not set here keep their values.
  Agent::AgentSettings agent = Agent::GetAgentSettings();
  agent.connect_timeout_ms = settings.connect_timeout_ms;
  agent.total_timeout_ms = settings.transfer_timeout_ms;
  agent.pipe_exchange_timeout_ms = settings.transfer_timeout_ms;
  agent.shutdown_timeout_ms = settings.shutdown_budget_ms;
  agent.operation_poll_percent = static_cast<uint32_t>(std::clamp(settings.agent_poll_percent, 1L, 100000L));
  // Clamped before the narrowing cast: 50 becomes 100, and 86400000, which the reader accepts,
  // becomes 600000.
  agent.launch_wait_ms = static_cast<uint32_t>(std::clamp(settings.agent_launch_wait_ms, 100L, 600000L));
  Agent::SetAgentSettings(agent);
}

}  // namespace Wickstart
