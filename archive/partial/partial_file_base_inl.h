// The attempt loop of the partial-file open operations (a template: each open supplies its
// attempt).
#pragma once

#include "archive/partial/storage_clock.h"

namespace Halvorn::Storage {

template <class Attempt>
bool RunOpenAttempts(const Halvorn::File::PreallocateRequest* request, Attempt attempt) {
  for (int i = 0;; ++i) {
    if (request && request->state == Halvorn::File::kPreallocCancelled) return false;
    switch (attempt()) {
      case AttemptResult::kDone:
        return true;
      case AttemptResult::kGiveUp:
        return false;
      case AttemptResult::kRetry:
        break;
    }
    if (i == 10) return false;
    ClockSleep(kOpenRetryDelays[i]);
  }
}

}  // namespace Halvorn::Storage
