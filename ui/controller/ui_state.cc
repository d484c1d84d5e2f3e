/*
 * Turns state and zone numbers into fixed text, and a zone plus a fraction into one overall
 * progress value. Lookups by zone index constant tables directly with the number, after
 * IsProgressZone has checked it. The returned strings are literals, so callers must not free them.
 */
#include "ui/controller/ui_state.h"

namespace Wickstart {

namespace {

// Overall progress at the start of each zone; zone z runs from T[z] to T[z + 1].
constexpr float kZoneTable[14] = {0.0f, 0.0f, 0.05f, 0.25f, 0.45f, 0.65f, 1.0f,
                                  0.0f, 0.2f, 1.0f,  0.0f,  0.9f,  1.0f,  1.0f};

// The zone number is the index, so entries keep ProgressZone order; a new zone also needs entries
// in kZoneStatusKeys and kZoneTable.
constexpr const char* kZoneNames[13] = {
    "ZONE_NONE",
    "ZONE_VERSIONCHECK",
    "ZONE_REPLACESETUP",
    " ZONE_INSTALLAGENT",
    "ZONE_UPDATEAGENT",
    "ZONE_UPDATECLIENT",
    "ZONE_INSTALLCLIENT_DISC_START",
    "ZONE_INSTALLCLIENT_DISC",
    "ZONE_UPDATECLIENT_DISC",
    "ZONE_INSTALLCLIENT_WEB_START",
    "ZONE_INSTALLCLIENT_WEB",
    "ZONE_UPDATECLIENT_WEB",
    "ZONE_DONE",
};

constexpr const char* kZoneStatusKeys[13] = {
    "",
    "Checking_Version",
    "Downloading_Setup",
    "Updating_Agent",
    "Updating_Agent",
    "Updating_Client",
    "",
    "Installing_Client",
    "Updating_Client",
    "",
    "Installing_Client",
    "Updating_Client",
    "Launching_Client",
};

}  // namespace

const char* UiStateName(int32_t state) {
  switch (state) {
    case UISTATE_RUNNING_INVISIBLE:
      return "UISTATE_RUNNING_INVISIBLE";
    case UISTATE_RUNNING_BOOTSTRAP:
      return "UISTATE_RUNNING_BOOTSTRAP";
    case UISTATE_RUNNING_INTERSTITIAL:
      return "UISTATE_RUNNING_INTERSTITIAL";
    case UISTATE_RUNNING_INSTALL_INIT:
      return "UISTATE_RUNNING_INSTALL_INIT";
    case UISTATE_RUNNING_INSTALL_PROGRESS:
      return "UISTATE_RUNNING_INSTALL_PROGRESS";
    case UISTATE_RUNNING_ERROR:
      return "UISTATE_RUNNING_ERROR";
    case UISTATE_SHUTDOWN:
      return "UISTATE_SHUTDOWN";
    default:
      return "Unknown";
  }
}

const char* ProgressZoneName(int32_t zone) { return IsProgressZone(zone) ? kZoneNames[zone] : "Unknown"; }

// Linear inside the zone: zone 3 at fraction 0.5 gives 0.25 + 0.2 * 0.5 = 0.35. The fraction is
// not clamped, so values outside 0..1 can leave the zone's range.
bool ZoneProgress(int32_t zone, float fraction, float* out) {
  // Also bounds zone + 1: zone 12 reads entry 13, the last.
  if (!IsProgressZone(zone)) return false;
  *out = kZoneTable[zone] + (kZoneTable[zone + 1] - kZoneTable[zone]) * fraction;
  return true;
}

const char* ZoneStatusKey(int32_t zone) { return IsProgressZone(zone) ? kZoneStatusKeys[zone] : nullptr; }

}  // namespace Wickstart
