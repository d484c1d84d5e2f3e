// The main loop's exception handling: the free-space rule, the tenth-exception rule, the
// conversion of agent codes, and the recoveries by state.
#include "setup/bootstrap/bootstrap.h"
#include "setup/main_log.h"

namespace Wickstart {

namespace {

bool IsAgentError(const WickstartException& e) { return e.code() == kAgentExceptionCode; }

}  // namespace

// Either returns the exception to recover from or throws. HandleException calls it outside a try
// block, so a throw here skips every recovery. Details survive only where they are passed on:
// agent error 2250 becomes a download error with empty details, while a file in use keeps its file
// name.
WickstartException Bootstrap::ConvertException(const WickstartException& e) const {
  if (IsAgentError(e)) {
    const int32_t agent = e.agent_code();
    if (agent == AGT_ERROR_LAUNCH || agent == AGT_ERROR_CRASHED) return WickstartException(WKS_ERROR_AGENT_LAUNCH);
    if (agent == AGT_ERROR_SIGNATURE) return WickstartException(WKS_ERROR_SIGNATURE);
    if (agent >= 2200 && agent <= 2299) return WickstartException(WKS_ERROR_DOWNLOAD);
    // Impediments that reach the loop, and a file in use, end the run.
    if (agent >= AGT_ERROR_BAD_FOLDER && agent <= AGT_ERROR_TRANSFER_RETRYING) throw e;
    if (agent == AGT_ERROR_FILE_IN_USE) throw WickstartException(WKS_ERROR_FILE_IN_USE, e.details());
    return e;
  }
  if (e.code() == WKS_ERROR_INSTALL && !setup_mode_) return WickstartException(WKS_ERROR_INSTALL_LAUNCHER, e.details());
  return e;
}

void Bootstrap::HandleException(const WickstartException& caught) {
  const int32_t state = current_state_.load();
  MainLog(4,
          std::string("Handling exception in state ") + BootstrapStateName(state) + ": " + DescribeException(caught));
  // Checked before the count and the conversion, so low space does not use up one of the tolerated
  // exceptions; what was really caught then remains only in the log line above.
  if (peers_.system.is_volume_space_low(locator_->data_folder())) throw WickstartException(WKS_ERROR_DISK_FULL);

  if (++flags_.exception_count >= kMaxExceptions) {
    analytics_->ReportErrorString(2, "Exceeded maximum exception count", FormatWickstartErrorCode(caught.code()));
    throw caught;
  }

  const WickstartException e = ConvertException(caught);
  if (e.code() != caught.code() || e.agent_code() != caught.agent_code()) {
    MainLog(3, "Exception converted to: " + DescribeException(e));
  }

  // Decided before the switch, so it also covers states without a recovery of their own: an agent
  // crash in STATE_CHECK_AGENT still leads to a self-update or an extraction.
  if (e.code() == WKS_ERROR_AGENT_LAUNCH) {
    if (flags_.agent_ready) {
      RecoverBySelfUpdate(e);
    } else {
      RequestState(STATE_EXTRACT_AGENT);
    }
    return;
  }
  switch (state) {
    case STATE_UPDATE_WICKSTART:
    case STATE_EXTRACT_AGENT:
      RecoverBySelfUpdate(e);
      return;
    case STATE_UPDATE_AGENT:
      OnAgentUpdateFailed(e);
      return;
    case STATE_CHECK_CLIENT:
      if (flags_.agent_ready) {
        RecoverBySelfUpdate(e);
      } else {
        RequestState(STATE_EXTRACT_AGENT);
      }
      return;
    case STATE_UPDATE_CLIENT:
      OnClientUpdateFailed(e);
      return;
    case STATE_LAUNCH_CLIENT:
      OnClientLaunchFailed(e);
      return;
    case STATE_CHECK_UNREGISTERED_CLIENT:
      // With a limit of four, a count of 3 allows one more check and becomes 4; the next failure
      // is thrown.
      if (flags_.unregistered_client_retries < kMaxUnregisteredClientRetries) {
        ++flags_.unregistered_client_retries;
        RequestState(STATE_CHECK_CLIENT);
        return;
      }
      throw e;
    default:
      // States 0, 3, 4, 10, 11 and 12 have no recovery.
      throw e;
  }
}

void Bootstrap::RecoverBySelfUpdate(const WickstartException& e) {
  // Once self_update_tried is set, an error that gets this far ends the run, which keeps a failing
  // self-update from being requested again.
  if (flags_.self_update_tried || e.code() == WKS_ERROR_SECONDARY_LOGON) throw e;
  flags_.self_update_allowed = true;
  RequestState(STATE_UPDATE_WICKSTART);
}

void Bootstrap::OnAgentUpdateFailed(const WickstartException& e) {
  if (!flags_.agent_update_failure_tolerated) {
    MainLog(3, "Failed to update agent. Continuing on.");
    flags_.agent_update_failure_tolerated = true;
    RequestState(STATE_CHECK_CLIENT);
  } else if (!flags_.agent_ready) {
    RequestState(STATE_EXTRACT_AGENT);
  } else {
    RecoverBySelfUpdate(e);
  }
}

void Bootstrap::OnClientUpdateFailed(const WickstartException& e) {
  if (!flags_.client_update_failure_tolerated) {
    flags_.client_update_failure_tolerated = true;
    RequestState(STATE_LAUNCH_CLIENT);
  } else {
    RecoverByAgentUpdate(e);
  }
}

void Bootstrap::OnClientLaunchFailed(const WickstartException& e) {
  if (!peers_.system.is_secondary_logon_enabled()) throw WickstartException(WKS_ERROR_SECONDARY_LOGON);
  if (!flags_.client_updated) {
    RequestState(STATE_UPDATE_CLIENT);
  } else if (flags_.client_update_failure_tolerated) {
    OnClientUpdateFailed(e);
  } else {
    RecoverByAgentUpdate(e);
  }
}

// Recovery climbs from the client to the agent to the program itself. The first call asks for an
// agent update; a later one goes to OnAgentUpdateFailed if an agent update failure was already
// tolerated, otherwise to a self-update. With that flag set, OnAgentUpdateFailed cannot fall back
// to the client check.
void Bootstrap::RecoverByAgentUpdate(const WickstartException& e) {
  if (!flags_.agent_update_wanted) {
    flags_.agent_update_wanted = true;
    RequestState(STATE_UPDATE_AGENT);
    agent_manager_->ResetAgentRecord();
  } else if (flags_.agent_update_failure_tolerated) {
    OnAgentUpdateFailed(e);
  } else {
    RecoverBySelfUpdate(e);
  }
}

}  // namespace Wickstart
