// The window's message loop: tasks posted from any thread, timers, and input sources (the
// display connection, a dialog helper's pipe). It waits in poll() on the sources and on an
// eventfd that posting sets, until the next timer is due: it never spins.
//
// A loop can run nested (the dialogs): the inner run dispatches the same tasks, timers and
// sources until its condition holds. A quit ends the outermost run; an inner run that sees it
// returns and leaves it for the outer one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "ui/accessibility/registry.h"

namespace ui {

class MessageLoop {
 public:
  using Task = std::function<void()>;
  // The clock of the timers, in milliseconds; a clock that does not move with real time (tests)
  // is driven with RunPending.
  explicit MessageLoop(std::function<uint64_t()> clock);
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // Any thread.
  void Post(Task task);
  void PostQuit(int32_t code);
  // Makes a waiting loop run one pass.
  void Wake();

  // UI thread. A timer fires once per pass when due; a late timer is not fired twice.
  int SetTimer(uint32_t period_ms, Task callback);
  void KillTimer(int id);
  // Moves a timer's next firing (a timer whose work is not needed before then sleeps).
  void SetTimerDue(int id, uint64_t due);
  // An input source: `dispatch` runs in every pass in which the descriptor is readable or
  // `pending` says that input is queued already (it is asked before each wait).
  void AddSource(int fd, std::function<bool()> pending, Task dispatch);
  void RemoveSource(int fd);
  // Held while the loop dispatches, released while it waits (the widget tree's lock); a nested
  // run lets go of every hold of the UI thread while it waits.
  void SetDispatchLock(accessibility::TreeMutex* lock) { lock_ = lock; }
  // Runs at the start of every pass, before the tasks (the window decides whether its timer is
  // wanted now).
  void SetBeforeDispatch(Task hook) { before_dispatch_ = std::move(hook); }
  // Runs at the end of every pass (the window repaints what changed).
  void SetAfterDispatch(Task hook) { after_dispatch_ = std::move(hook); }

  // Runs until a quit is posted; returns its code.
  int32_t Run();
  // Runs until `done` answers true (checked after every pass) or a quit is posted (false).
  bool RunUntil(const std::function<bool()>& done);
  // One pass over what is due now, without waiting.
  void RunPending();

  bool quit_posted() const;
  int32_t exit_code() const;
  // When the next timer is due (UINT64_MAX: no timer).
  uint64_t NextTimerDue() const;
  // Passes run so far (tests check that an idle loop sleeps).
  uint64_t passes() const { return passes_; }

 private:
  struct Timer {
    int id;
    uint32_t period;
    uint64_t due;
    Task callback;
  };
  struct Source {
    int fd;
    std::function<bool()> pending;
    Task dispatch;
  };
  // Dispatches one pass; the descriptors that were readable are marked in `ready`.
  void Dispatch(const std::vector<int>& ready);
  void Wait();
  std::vector<int> PollReady(int timeout_ms);

  std::function<uint64_t()> clock_;
  int wake_fd_ = -1;
  mutable std::mutex mutex_;
  std::deque<Task> tasks_;
  bool quit_ = false;
  int32_t exit_code_ = 0;
  std::vector<Timer> timers_;
  std::vector<Source> sources_;
  int next_timer_id_ = 1;
  accessibility::TreeMutex* lock_ = nullptr;
  Task before_dispatch_;
  Task after_dispatch_;
  uint64_t passes_ = 0;
  std::vector<int> ready_;
};

}  // namespace ui
