/*
 * Keeps one settings object for the whole process behind one mutex. Readers get a copy, so a later
 * change does not reach a copy already taken. Writers either replace the whole object or, at
 * start-up, overwrite selected fields.
 */
#include "analytics/settings.h"

#include <mutex>

namespace tza::analytics {
namespace {

std::mutex& SettingsMutex() {
  static std::mutex mu;
  return mu;
}

// Returns a reference to the shared object, so the caller must hold SettingsMutex for as long as
// it uses it.
AnalyticsSettings& Current() {
  static AnalyticsSettings settings;
  return settings;
}

// The paths are appended to the base URLs.
std::string WithoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

AnalyticsSettings GetAnalyticsSettings() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  // The copy is made before the lock is released.
  return Current();
}

void SetAnalyticsSettings(const AnalyticsSettings& settings) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  Current() = settings;
}

void ApplyServiceSettings(const std::string& business_intelligence_url, const std::string& web_analytics_url,
                          const std::string& telemetry_url, const std::string& web_domain,
                          const std::string& collector_trust_store_file, long connect_timeout_ms,
                          long transfer_timeout_ms, long shutdown_budget_ms) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  AnalyticsSettings& s = Current();
  // Text values are stored even when empty, unlike the waits below.
  s.bi_base_url = WithoutTrailingSlash(business_intelligence_url);
  s.mp_base_url = WithoutTrailingSlash(web_analytics_url);
  s.telemetry_base_url = WithoutTrailingSlash(telemetry_url);
  s.document_host = web_domain;
  s.ca_file = collector_trust_store_file;
  if (connect_timeout_ms > 0) s.connect_timeout_ms = connect_timeout_ms;
  if (transfer_timeout_ms > 0) s.total_timeout_ms = transfer_timeout_ms;
  if (shutdown_budget_ms > 0) s.shutdown_budget_ms = shutdown_budget_ms;
}

}  // namespace tza::analytics
