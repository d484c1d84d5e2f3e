#include "analytics/settings.h"

#include <mutex>

namespace tza::analytics {
namespace {

std::mutex& SettingsMutex() {
  static std::mutex mu;
  return mu;
}

AnalyticsSettings& Current() {
  static AnalyticsSettings settings;
  return settings;
}

}  // namespace

AnalyticsSettings GetAnalyticsSettings() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  return Current();
}

void SetAnalyticsSettings(const AnalyticsSettings& settings) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  Current() = settings;
}

}  // namespace tza::analytics
