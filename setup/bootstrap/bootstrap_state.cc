/*
 * Turns state and restart-reason numbers into constant texts, states through a table and reasons
 * through a switch; the strings are static, so callers never free them.
 */
#include "setup/bootstrap/bootstrap_state.h"

namespace Wickstart {

const char* BootstrapStateName(int32_t state) {
  // Entries must follow the enum's numeric order without gaps, because the lookup goes by
  // position.
  static const char* const kNames[] = {
      "STATE_INVALID_PROGRESS_STATE",
      "STATE_CHECK_ENVIRONMENT",
      "STATE_UPDATE_WICKSTART",
      "STATE_EXTRACT_AGENT",
      "STATE_START_AGENT",
      "STATE_CHECK_AGENT",
      "STATE_UPDATE_AGENT",
      "STATE_CHECK_CLIENT",
      "STATE_UPDATE_CLIENT",
      "STATE_LAUNCH_CLIENT",
      "STATE_CHECK_UNREGISTERED_CLIENT",
      "STATE_INSTALL_CLIENT",
      "STATE_SELECT_LANGUAGE",
      "STATE_TRIGGER_RESTART",
      "STATE_EXITING",
  };
  if (state < STATE_INVALID_PROGRESS_STATE || state > STATE_EXITING) return "Unknown";
  // The enum starts at -1, hence the shift: STATE_EXITING, 13, reads entry 14, the last.
  return kNames[state + 1];
}

const char* RestartReasonName(int32_t reason) {
  switch (reason) {
    case RESTART_RUN_SETUP:
      return "RESTART_RUN_SETUP";
    case RESTART_RUN_ORIGINAL:
      return "RESTART_RUN_ORIGINAL";
    case RESTART_ELEVATE:
      return "RESTART_ELEVATE";
    default:
      return "Unknown";
  }
}

}  // namespace Wickstart
