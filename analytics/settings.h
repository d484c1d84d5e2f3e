// Settings of the analytics transport and the collectors' addresses. The setup program fills
// them from its own settings at start-up; tests point them at loopback stand-ins.
#pragma once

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
};

// The process-wide settings; a copy is taken for each use. Safe from any thread.
AnalyticsSettings GetAnalyticsSettings();
void SetAnalyticsSettings(const AnalyticsSettings& settings);

}  // namespace tza::analytics
