#pragma once

// The states of the bootstrap state machine and the reasons it restarts the program.

#include <cstdint>

namespace Wickstart {

enum BootstrapState : int32_t {
  STATE_INVALID_PROGRESS_STATE = -1,
  STATE_CHECK_ENVIRONMENT = 0,
  STATE_UPDATE_WICKSTART = 1,
  STATE_EXTRACT_AGENT = 2,
  STATE_START_AGENT = 3,
  STATE_CHECK_AGENT = 4,
  STATE_UPDATE_AGENT = 5,
  STATE_CHECK_CLIENT = 6,
  STATE_UPDATE_CLIENT = 7,
  STATE_LAUNCH_CLIENT = 8,
  STATE_CHECK_UNREGISTERED_CLIENT = 9,
  STATE_INSTALL_CLIENT = 10,
  STATE_SELECT_LANGUAGE = 11,
  STATE_TRIGGER_RESTART = 12,
  STATE_EXITING = 13,
};

// The enumerator's name; "Unknown" outside -1..13.
const char* BootstrapStateName(int32_t state);

enum RestartReason : int32_t {
  RESTART_RUN_SETUP = 0,     // start the newer setup that was downloaded
  RESTART_RUN_ORIGINAL = 1,  // start the setup that started this process
  RESTART_ELEVATE = 2,       // start this program again with administrator rights
};

// The enumerator's name; "Unknown" outside 0..2.
const char* RestartReasonName(int32_t reason);

}  // namespace Wickstart
