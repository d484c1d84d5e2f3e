// Calls into objects that another thread may take away (a listener removed, an install context
// unregistered and then deleted): every call is marked while it runs, and whoever took an object
// away waits until no other thread is inside a call into it. No lock of the caller is held
// while the call runs.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace Agent {

class CallGuard {
 public:
  // Marks a call into `callee` by this thread. Made within the same hold of the owner's lock as
  // the lookup that found the callee, so that a removal either sees the call or prevents it.
  void Enter(const void* callee) {
    std::lock_guard<std::mutex> lock(mu_);
    ++active_[{callee, std::this_thread::get_id()}];
  }
  void Leave(const void* callee) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = active_.find({callee, std::this_thread::get_id()});
    if (it != active_.end() && --it->second == 0) active_.erase(it);
    cv_.notify_all();
  }
  // Returns once no other thread is inside a call into `callee`. Calls of this thread (a callee
  // that takes itself away from within its call) are not waited for.
  void WaitUntilLeft(const void* callee) {
    std::unique_lock<std::mutex> lock(mu_);
    const std::thread::id self = std::this_thread::get_id();
    cv_.wait(lock, [&] {
      for (auto it = active_.lower_bound({callee, std::thread::id()}); it != active_.end() && it->first.first == callee;
           ++it) {
        if (it->first.second != self) return false;
      }
      return true;
    });
  }

  // Leaves at the end of its scope (also when the call throws).
  class Scope {
   public:
    Scope(CallGuard& guard, const void* callee) : guard_(guard), callee_(callee) {}
    ~Scope() { guard_.Leave(callee_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallGuard& guard_;
    const void* callee_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<const void*, std::thread::id>, int> active_;
};

}  // namespace Agent
