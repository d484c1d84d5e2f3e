/*
 * Runs queued Actions one at a time on whichever thread calls RunOnce or PollOnce, while other
 * threads may call Post. One mutex guards the queue and both flags, and it is released while an
 * Action runs, so an Action can itself post. Shutdown empties the queue and sets m_shutdown; the
 * next pump call then sets m_stopped, which ShutdownAndWait waits for.
 */
#include "net/async/dispatcher.h"

namespace tzl {

namespace {
constexpr uint64_t kSlowActionNs = 250000000ull;
}

void InvokeTimed(Action& action, const char* channel) {
  const uint64_t start = MonotonicNow();
  action.Invoke();
  const uint64_t took = MonotonicNow() - start;
  if (took > kSlowActionNs) {
    TZL_LOG(DIAG_WARNING, channel, "dispatched action took %s to complete", DiagDuration{took});
  }
}

bool StandardDispatcher::Post(Action action) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_shutdown) return false;
  const bool wasEmpty = m_queue.empty();
  m_queue.push_back(std::move(action));
  if (wasEmpty) m_cv.notify_all();
  return true;
}

bool StandardDispatcher::RunOne(std::unique_lock<std::mutex>& lock) {
  Action action = std::move(m_queue.front());
  m_queue.pop_front();
  if (m_queue.empty()) m_cv.notify_all();
  lock.unlock();
  InvokeTimed(action, "Async");
  action.Reset();
  return true;
}

void StandardDispatcher::MarkStopped() {
  // Holds because Shutdown swaps the queue out under the lock that sets m_shutdown, and Post
  // refuses from then on.
  TZL_CHECK(m_queue.empty());
  if (!m_stopped) {
    m_stopped = true;
    m_cv.notify_all();
  }
}

bool StandardDispatcher::RunOnce() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_shutdown) break;
    if (!m_queue.empty()) return RunOne(lock);
    m_cv.wait(lock);
  }
  MarkStopped();
  return false;
}

bool StandardDispatcher::PollOnce() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_shutdown) {
    MarkStopped();
    return false;
  }
  if (m_queue.empty()) return false;
  return RunOne(lock);
}

void StandardDispatcher::Shutdown() {
  std::deque<Action> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shutdown = true;
    dropped.swap(m_queue);
    m_cv.notify_all();
  }
  // Destroyed outside the lock: a dropped Action's destructor may post elsewhere.
}

void StandardDispatcher::ShutdownAndWait() {
  Shutdown();
  std::unique_lock<std::mutex> lock(m_mutex);
  // Needs a pump call after Shutdown: only MarkStopped sets the flag.
  m_cv.wait(lock, [this] { return m_stopped; });
}

}  // namespace tzl
