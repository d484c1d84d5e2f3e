/*
 * Folds the engine's progress codes into one download's totals and fraction, under the mutex.
 */
#include "setup/products/update_event_handler.h"

namespace Wickstart {

bool UpdateStatus::Apply(int code, const char* name, uint64_t done, uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (code == 10) {
    if (name != nullptr) message_ = name;
    done_ = done;
    total_ = total;
    base_ = done;
  } else if (code == 11) {
    // Counts from the base: 300 done of 1000, then 200 here, gives 500 and 0.5.
    done_ = base_ + done;
  } else if (code < 0 || code > 12) {
    return false;
  }
  if (total_ != 0) fraction_.store(static_cast<float>(static_cast<double>(done_) / static_cast<double>(total_)));
  return true;
}

}  // namespace Wickstart
