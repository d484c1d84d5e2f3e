// Settings of the analytics transport and the collectors' addresses. The setup program fills
// them from its own settings at start-up; tests point them at loopback stand-ins.
#pragma once

#include <cstddef>
#include <string>

namespace tza::analytics {

struct AnalyticsSettings {
  // Longest wait for a connection to a collector, and for a whole transfer, in milliseconds.
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 30000;
  // How long the worker may go on draining queued requests once shutdown begins; after it the
  // transfer in flight is aborted and requests still queued are dropped (and logged).
  long shutdown_budget_ms = 5000;
  // Trust store for HTTPS collectors (a PEM bundle); empty: the system's.
  std::string ca_file;
  // Collector base URLs. The defaults cannot resolve, so nothing leaves the machine unless the
  // program's settings name real collectors.
  std::string bi_base_url = "http://bi.analytics.invalid:3724";
  std::string mp_base_url = "http://mp.analytics.invalid";
  std::string telemetry_base_url = "https://telemetry.analytics.invalid";
  // The platform's web domain: the document host of web-analytics pageviews.
  std::string document_host = "www.tessaline.invalid";
  // Most requests waiting for the worker; beyond it the oldest are dropped (and counted in the
  // log), so a slow collector cannot make the backlog grow without end.
  size_t max_queued_requests = 10000;
};

// The process-wide settings; a copy is taken for each use. Safe from any thread.
AnalyticsSettings GetAnalyticsSettings();
void SetAnalyticsSettings(const AnalyticsSettings& settings);

// The start-up copy of the program's service settings into the analytics settings: collector
// base URLs, the web domain, the collectors' trust store (empty: the system's) and the network
// waits in milliseconds (values below 1 keep the current ones). The setup core calls it once,
// before it creates the analytics manager.
void ApplyServiceSettings(const std::string& business_intelligence_url, const std::string& web_analytics_url,
                          const std::string& telemetry_url, const std::string& web_domain,
                          const std::string& collector_trust_store_file, long connect_timeout_ms,
                          long transfer_timeout_ms, long shutdown_budget_ms);

}  // namespace tza::analytics
