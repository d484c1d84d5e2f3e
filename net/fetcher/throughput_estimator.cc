/*
 * Update adds every transfer to the running totals and recomputes rate, by plain division until
 * totalTime reaches the warm-up limit and by a weighted blend of old and new afterwards; Average
 * works from the totals alone.
 */
#include "net/fetcher/throughput_estimator.h"

#include <cmath>

namespace tzl {

void ThroughputEstimator::Update(uint64_t bytes, uint64_t elapsedNs, uint64_t now) {
  totalBytes += bytes;
  const uint64_t elapsedUs = elapsedNs / 1000;
  if (totalTime < kThroughputWarmUpNs) {
    totalTime += elapsedNs;
    const uint64_t ms = totalTime / 1000000;
    rate = ms == 0 ? 0 : static_cast<double>(totalBytes) / static_cast<double>(ms) * 1000.0;
  } else if (elapsedUs >= 50) {
    // Fractional seconds: whole seconds would divide by zero for intervals under one second.
    const double seconds = static_cast<double>(elapsedUs) / 1000000.0;
    const double halfLife = 5.0;
    // w is the share the old rate keeps: an interval of 5 s gives 0.5 and one of 10 s gives 0.25,
    // so longer measurements count for more.
    const double w = 1.0 / std::pow(2.0, seconds / halfLife);
    rate = static_cast<double>(bytes) / seconds * (1.0 - w) + w * rate;
    totalTime += elapsedNs;
  } else {
    totalTime += elapsedNs;
  }
  lastUpdate = now;
}

void ThroughputEstimator::Reset(uint64_t now) {
  totalBytes = 0;
  totalTime = 0;
  rate = 0;
  lastUpdate = now;
}

double ThroughputEstimator::Average() const {
  const uint64_t us = totalTime / 1000;
  if (us <= 1000 || totalBytes == 0) return 0;
  return static_cast<double>(totalBytes) / static_cast<double>(us) * 1000000.0;
}

}  // namespace tzl
