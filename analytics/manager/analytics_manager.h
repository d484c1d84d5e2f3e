// The analytics manager: the setup program's one door to its collection services. The setup
// core creates it once (with its bootstrap object) and destroys it at the end of the run; it
// builds the sink registries, the worker and the front, and publishes the front through
// Analytics::Instance(), which every event goes through.
//
//   auto manager = std::make_shared<tza::analytics::AnalyticsManager>();
//   tza::analytics::Analytics::Instance()->SetClientId(client_id);
//   tza::analytics::Analytics::Instance()->StartSession(...);
//
// Build the manager while no other thread reports events, and destroy it likewise: its
// destruction clears the front, then lets the worker send what is queued (within the shutdown
// budget of the analytics settings).
#pragma once

#include <memory>
#include <string>

#include "analytics/event_processor.h"
#include "analytics/events/analytics.h"
#include "analytics/events/sink_registry.h"

namespace tza::analytics {

// What the "AnalyticsEnabled" switch says, from a value read from the store: `read` false
// (missing, too long, no access) is on; a REG_SZ (UTF-16 text) is read as a C-notation integer,
// on when not 0 and off when 0 or no number; a REG_DWORD is on when not 0; any other type is off.
bool AnalyticsSwitchFromValue(bool read, uint32_t type, const void* data, uint32_t size);

class AnalyticsManager {
 public:
  // Reads the switch once and the collector URLs from the analytics settings, then starts the
  // worker and publishes the front. A second manager is a programming error (fatal, trap).
  AnalyticsManager();
  ~AnalyticsManager();
  AnalyticsManager(const AnalyticsManager&) = delete;
  AnalyticsManager& operator=(const AnalyticsManager&) = delete;

  // The switch: "AnalyticsEnabled" under the current user's Software\Halvorn\Tessaline.
  static bool IsAnalyticsEnabled();

  Analytics& analytics() { return *front_; }

 private:
  void RegisterBiSink(const std::string& url);

  SinkRegistry sink_types_;
  std::shared_ptr<SinkRegistry> bi_events_;
  std::unique_ptr<AnalyticsEventProcessor> processor_;
  std::unique_ptr<Analytics> front_;
};

}  // namespace tza::analytics
