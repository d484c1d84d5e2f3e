/*
 * Keeps the signal in two forms, an atomic flag for callers that ask and an eventfd for callers
 * that sleep in poll; Set raises the flag first, so a waiter woken by the descriptor finds it set.
 */
#include "agent/transport/abort_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/time/time.h"

namespace Agent {

AbortSignal::AbortSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

AbortSignal::~AbortSignal() {
  if (fd_ >= 0) close(fd_);
}

void AbortSignal::Set() {
  set_.store(true, std::memory_order_release);
  if (fd_ >= 0) {
    const uint64_t one = 1;
    // The counter is never read, so it stays readable; a full counter (impossible here) would
    // still be readable.
    ssize_t ignored = write(fd_, &one, sizeof(one));
    (void)ignored;
  }
}

bool AbortSignal::Wait(uint32_t milliseconds) const {
  const uint64_t deadline = Halvorn::Time::MonotonicMilliseconds() + milliseconds;
  // The flag alone decides the result; a wake-up or an interrupted poll just leads to another look
  // at it and at the clock.
  while (!IsSet()) {
    const uint64_t now = Halvorn::Time::MonotonicMilliseconds();
    if (now >= deadline) return false;
    const int left = static_cast<int>(deadline - now);
    if (fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) < 0 && errno != EINTR) return IsSet();
    } else {
      usleep(static_cast<useconds_t>((left < 10 ? left : 10) * 1000));
    }
  }
  return true;
}

}  // namespace Agent
