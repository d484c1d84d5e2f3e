// Dispatchers run posted Actions on the thread that pumps them; the timer service runs an
// Action once the monotonic clock reaches its deadline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "net/async/action.h"

namespace tzl {

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // At most one unit of work without waiting; true if something ran.
  virtual bool PollOnce() = 0;
  // One unit of work, waiting until there is some; false once shut down.
  virtual bool RunOnce() = 0;
  // Refuses further posts, drops queued Actions unrun and wakes every waiter.
  virtual void Shutdown() = 0;
  // Shutdown, then waits until the pumping thread has seen it. Not from the pumping thread.
  virtual void ShutdownAndWait() = 0;
  // Queues the Action behind every earlier one; false (and the Action dropped) when shut down.
  virtual bool Post(Action action) = 0;
};

class TimerService {
 public:
  virtual ~TimerService() = default;
  virtual void Hook() {}
  // Runs the Action on the network thread once MonotonicNow() has reached deadline.
  virtual void Schedule(uint64_t deadline, Action action) = 0;
  virtual void Shutdown() = 0;
  virtual void ShutdownAndWait() = 0;
};

// A plain queue of Actions with a waiting worker.
class StandardDispatcher : public Dispatcher, public std::enable_shared_from_this<StandardDispatcher> {
 public:
  static std::shared_ptr<StandardDispatcher> Create() { return std::make_shared<StandardDispatcher>(); }

  bool PollOnce() override;
  bool RunOnce() override;
  void Shutdown() override;
  void ShutdownAndWait() override;
  bool Post(Action action) override;

 private:
  bool RunOne(std::unique_lock<std::mutex>& lock);
  void MarkStopped();

  std::deque<Action> m_queue;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_shutdown = false;
  bool m_stopped = false;
};

// Runs an Action and warns on the given channel when it took longer than 250 ms.
void InvokeTimed(Action& action, const char* channel);

}  // namespace tzl
