/*
 * Guards one process-wide settings object with a mutex; both are function-local statics, built at
 * first use, so callers during static initialisation find them ready.
 */
#include "agent/transport/agent_settings.h"

#include <mutex>

namespace Agent {

namespace {

std::mutex& SettingsMutex() {
  static std::mutex mutex;
  return mutex;
}

AgentSettings& Settings() {
  static AgentSettings settings;
  return settings;
}

}  // namespace

AgentSettings GetAgentSettings() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  return Settings();
}

void SetAgentSettings(const AgentSettings& settings) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  Settings() = settings;
}

}  // namespace Agent
