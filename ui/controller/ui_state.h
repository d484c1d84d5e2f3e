// The user interface's states and the progress zones that the setup core requests, with the
// fixed table that turns a zone and a fraction into one overall progress value.
#pragma once

#include <cstdint>

namespace Wickstart {

enum UiState : int32_t {
  UISTATE_RUNNING_INVISIBLE = 0,
  UISTATE_SELECT_LANGUAGE = 1,  // has no name of its own: UiStateName answers "Unknown"
  UISTATE_RUNNING_BOOTSTRAP = 2,
  UISTATE_RUNNING_INTERSTITIAL = 3,
  UISTATE_RUNNING_INSTALL_INIT = 4,
  UISTATE_RUNNING_INSTALL_PROGRESS = 5,
  UISTATE_RUNNING_ERROR = 6,
  UISTATE_SHUTDOWN = 7,
};

// The state's name; "Unknown" for any other value, 1 included.
const char* UiStateName(int32_t state);
// Whether a value is one of the eight states.
inline bool IsUiState(int32_t state) { return state >= UISTATE_RUNNING_INVISIBLE && state <= UISTATE_SHUTDOWN; }

enum ProgressZone : int32_t {
  ZONE_NONE = 0,
  ZONE_VERSIONCHECK = 1,
  ZONE_REPLACESETUP = 2,
  ZONE_INSTALLAGENT = 3,
  ZONE_UPDATEAGENT = 4,
  ZONE_UPDATECLIENT = 5,
  ZONE_INSTALLCLIENT_DISC_START = 6,
  ZONE_INSTALLCLIENT_DISC = 7,
  ZONE_UPDATECLIENT_DISC = 8,
  ZONE_INSTALLCLIENT_WEB_START = 9,
  ZONE_INSTALLCLIENT_WEB = 10,
  ZONE_UPDATECLIENT_WEB = 11,
  ZONE_DONE = 12,
};

// The zone's name (zone 3's has a leading blank); "Unknown" for other values.
const char* ProgressZoneName(int32_t zone);
inline bool IsProgressZone(int32_t zone) { return zone >= ZONE_NONE && zone <= ZONE_DONE; }

// T[zone] + (T[zone + 1] - T[zone]) x fraction over the fixed table; false (out untouched) for a
// zone outside 0..12, which the table has no entry for.
bool ZoneProgress(int32_t zone, float fraction, float* out);

// The string-table key of the zone's status text; empty for zones 0, 6 and 9, null outside 0..12.
const char* ZoneStatusKey(int32_t zone);

}  // namespace Wickstart
