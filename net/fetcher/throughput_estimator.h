// Throughput of a host: a plain average over the first two seconds of transfer, then a moving
// average with a half-life of five seconds.
#pragma once

#include <cstdint>

namespace tzl {

// Transfer time after which the moving average takes over (also used by the server sets).
constexpr uint64_t kThroughputWarmUpNs = 2000000000ull;

struct ThroughputEstimator {
  uint64_t totalBytes = 0;
  uint64_t totalTime = 0;  // ns
  double rate = 0;         // bytes per second
  uint64_t lastUpdate = 0;

  void Update(uint64_t bytes, uint64_t elapsedNs, uint64_t now);
  // Everything back to zero; lastUpdate = now.
  void Reset(uint64_t now);
  // Bytes per second over the whole measured time (whole microseconds); 0 until more than
  // 1 ms and some bytes are measured.
  double Average() const;
};

}  // namespace tzl
