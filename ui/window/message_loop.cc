/*
 * Runs a poll-based loop in passes: under the dispatch lock a pass runs posted tasks, then
 * sources, then due timers, between two hooks. Post and PostQuit may come from other threads, so
 * the task queue and quit state sit behind a mutex and an eventfd cuts the wait short. Timers,
 * sources and hooks have no lock of their own and belong to the UI thread. Wait leaves the
 * readable descriptors in ready_ for the next Dispatch.
 */
#include "ui/window/message_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace ui {

MessageLoop::MessageLoop(std::function<uint64_t()> clock) : clock_(std::move(clock)) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

MessageLoop::~MessageLoop() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

void MessageLoop::Post(Task task) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    tasks_.push_back(std::move(task));
  }
  Wake();
}

void MessageLoop::PostQuit(int32_t code) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The first quit wins: after PostQuit(0), a later PostQuit(12) still exits with 0.
    if (!quit_) {
      quit_ = true;
      exit_code_ = code;
    }
  }
  Wake();
}

void MessageLoop::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter (never in practice) still leaves the loop woken.
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

bool MessageLoop::quit_posted() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return quit_;
}

int32_t MessageLoop::exit_code() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return exit_code_;
}

int MessageLoop::SetTimer(uint32_t period_ms, Task callback) {
  const int id = next_timer_id_++;
  timers_.push_back({id, period_ms, clock_() + period_ms, std::move(callback)});
  return id;
}

void MessageLoop::KillTimer(int id) {
  std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
}

void MessageLoop::SetTimerDue(int id, uint64_t due) {
  for (Timer& t : timers_) {
    if (t.id == id) t.due = due;
  }
}

void MessageLoop::AddSource(int fd, std::function<bool()> pending, Task dispatch) {
  RemoveSource(fd);
  sources_.push_back({fd, std::move(pending), std::move(dispatch)});
}

void MessageLoop::RemoveSource(int fd) {
  std::erase_if(sources_, [fd](const Source& s) { return s.fd == fd; });
}

uint64_t MessageLoop::NextTimerDue() const {
  uint64_t due = std::numeric_limits<uint64_t>::max();
  for (const Timer& t : timers_) due = std::min(due, t.due);
  return due;
}

void MessageLoop::Dispatch(const std::vector<int>& ready) {
  if (lock_) lock_->Enter();
  ++passes_;
  if (before_dispatch_) before_dispatch_();
  // Posted tasks, in order (those posted meanwhile wait for the next pass).
  std::deque<Task> tasks;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The swap lets the mutex go before the tasks run, so a task may itself call Post.
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) {
    if (task) task();
  }
  // Input sources that are readable or have input queued.
  std::vector<int> fds;
  for (const Source& s : sources_) fds.push_back(s.fd);
  // Walks a copy and looks each descriptor up again, because a callback may add or remove sources.
  for (int fd : fds) {
    auto it = std::find_if(sources_.begin(), sources_.end(), [fd](const Source& s) { return s.fd == fd; });
    if (it == sources_.end()) continue;
    const bool readable = std::find(ready.begin(), ready.end(), fd) != ready.end();
    if (readable || (it->pending && it->pending())) {
      // The copy keeps the callable alive if it removes its own source.
      Task dispatch = it->dispatch;
      dispatch();
    }
  }
  // Timers that are due, each once.
  const uint64_t now = clock_();
  std::vector<int> due;
  for (const Timer& t : timers_) {
    if (t.due <= now) due.push_back(t.id);
  }
  // The new due time is stored before the callback runs, so a SetTimerDue from the callback has
  // the last word. With due 100 and period 10 at time 157, it becomes max(110, 158) = 158.
  for (int id : due) {
    auto it = std::find_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
    if (it == timers_.end()) continue;
    // The next period counts from now: a loop that was held up does not fire a burst.
    it->due = std::max(it->due + it->period, now + 1);
    Task callback = it->callback;
    callback();
  }
  if (after_dispatch_) after_dispatch_();
  if (lock_) lock_->Leave();
}

std::vector<int> MessageLoop::PollReady(int timeout_ms) {
  std::vector<pollfd> fds;
  fds.push_back({wake_fd_, POLLIN, 0});
  for (const Source& s : sources_) fds.push_back({s.fd, POLLIN, 0});
  int n;
  do {
    n = poll(fds.data(), fds.size(), timeout_ms);
  } while (n < 0 && errno == EINTR);
  std::vector<int> ready;
  if (n <= 0) return ready;
  if (fds[0].revents) {
    uint64_t count;
    // One read zeroes the counter however many wakes came in; left unread, it would make the next
    // poll return at once.
    [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof count);
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents) ready.push_back(fds[i].fd);
  }
  return ready;
}

void MessageLoop::Wait() {
  int timeout = -1;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!tasks_.empty() || quit_) timeout = 0;
  }
  if (timeout != 0) {
    for (const Source& s : sources_) {
      if (s.pending && s.pending()) timeout = 0;
    }
  }
  if (timeout != 0) {
    const uint64_t due = NextTimerDue();
    if (due != std::numeric_limits<uint64_t>::max()) {
      const uint64_t now = clock_();
      // The cap keeps the wait within an int. A timer 70,000 ms away gives a wait of 60,000 ms, a
      // pass that finds it not due, then a wait for the rest.
      timeout = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 60'000));
    }
  }
  // A nested run waits inside a dispatch: the UI thread's holds of the lock go while it waits.
  const int held = lock_ ? lock_->LeaveAll() : 0;
  // A task posted since the check above raises the eventfd, so poll does not sleep through it.
  ready_ = PollReady(timeout);
  if (lock_) lock_->EnterAgain(held);
}

int32_t MessageLoop::Run() {
  ready_.clear();
  for (;;) {
    // The first pass comes before any wait, so work posted before Run is done even if a quit is
    // already posted.
    Dispatch(ready_);
    ready_.clear();
    if (quit_posted()) return exit_code();
    Wait();
  }
}

bool MessageLoop::RunUntil(const std::function<bool()>& done) {
  for (;;) {
    // Asked before the first wait: a condition that already holds costs no pass, and it takes
    // precedence over a quit.
    if (done()) return true;
    if (quit_posted()) return false;
    Wait();
    Dispatch(ready_);
    ready_.clear();
  }
}

void MessageLoop::RunPending() {
  // Nothing is polled here, so a source runs only if its pending callback answers true.
  Dispatch({});
  ready_.clear();
}

}  // namespace ui
