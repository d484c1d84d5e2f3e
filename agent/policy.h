// Policies: a message run again and again at an interval, kept under a name by the policy
// handler, which tells the policy thread which are due and how long it may sleep.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/thread/ref_counted.h"
#include "base/thread/thread.h"
#include "platform/critical_section.h"

namespace Agent {

class BaseMessage;

// The policy of the games list.
inline constexpr char kGamesListPolicyName[] = "games list policy";

// A name key: the FNV-1a 64-bit hash of the upper-cased name, and the name. Names that differ
// only in ASCII letter case are the same key. Keys order by the hash, read as a signed 64-bit
// integer; two different names with the same hash are told apart by their upper-cased text, so
// they never share an entry.
struct PolicyKey {
  PolicyKey() = default;
  explicit PolicyKey(const std::string& name);
  int64_t hash = 0;
  std::string name;
  std::string folded;  // the name with ASCII letters upper-cased
  int32_t extra = 0;   // stays 0

  bool operator<(const PolicyKey& other) const {
    if (hash != other.hash) return hash < other.hash;
    return folded < other.folded;
  }
  bool operator==(const PolicyKey& other) const { return hash == other.hash && folded == other.folded; }
};

class Policy : public Halvorn::Lock::RefCounted {
 public:
  // The interval is at least 100 ms; -1 (read as 4294967295 ms, about 49.7 days) leaves a
  // policy that runs only when triggered. `created` is the first "last run" (monotonic
  // microseconds, 0: now).
  Policy(BaseMessage* message, int32_t interval_ms, uint64_t created = 0);

  BaseMessage* message() const { return message_.get(); }

  // Written under the handler's lock, or by the policy thread between collections.
  bool running = false;
  bool triggered = true;
  uint64_t last_run = 0;  // monotonic microseconds; the creation time at first
  uint64_t interval = 0;  // microseconds

 private:
  ~Policy() override;
  Halvorn::Lock::RefCountedPtr<BaseMessage> message_;
};

using PolicyRef = Halvorn::Lock::RefCountedPtr<Policy>;

class PolicyHandler : public Halvorn::Lock::RefCounted {
 public:
  static constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
  // Monotonic microseconds; tests give a clock of their own.
  using Clock = std::function<uint64_t()>;

  PolicyHandler();
  explicit PolicyHandler(Clock clock);

  uint64_t Now() const { return clock_(); }

  // Lets the key hold the policy (a previous one is released), then wakes the thread.
  void Register(const PolicyKey& key, Policy* policy);
  // The policy under the key, or null.
  PolicyRef Find(const PolicyKey& key);
  // Makes the policy due at once and wakes the thread; nothing when there is none.
  void Trigger(const PolicyKey& key);
  // True when the policy is running or ran within `ms`; else it is made due and the answer is
  // false (the caller then wakes the thread).
  bool TriggerWithin(Policy* policy, uint32_t ms);
  bool TriggerWithin(const PolicyKey& key, uint32_t ms);
  // A new interval (at least 100 ms); a shorter one makes a policy due that last ran longer
  // ago, and wakes the thread when it is shorter than its current wait.
  void SetInterval(const PolicyKey& key, int32_t ms);
  // Removes every policy (the owner's shutdown, to let go of the messages).
  void Clear();

  // For the policy thread: the due policies in key order (each marked running), and the time
  // it may sleep afterwards (Wait).
  void CollectDue(std::vector<PolicyRef>* due);
  uint32_t Wait();
  // After a due policy ran: last run now, flags cleared, its message reset.
  void Finish(Policy* policy);

  Halvorn::Thread::EventHandle wake_event() const { return wake_; }
  void Wake() { Halvorn::Thread::SetEvent(wake_); }

 private:
  ~PolicyHandler() override;
  void MakeDue(Policy* policy, uint64_t now);

  Clock clock_;
  uint32_t wait_ = 100;
  std::map<PolicyKey, PolicyRef> policies_;
  Halvorn::Thread::EventHandle wake_ = nullptr;
  platform::CriticalSection lock_;
};

using PolicyHandlerRef = Halvorn::Lock::RefCountedPtr<PolicyHandler>;

// Sorts due policies by their due time (last run plus interval), earliest first; equal due
// times keep their order.
void SortByDueTime(std::vector<PolicyRef>* due);

}  // namespace Agent
