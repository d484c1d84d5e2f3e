/*
 * Keeps messages that run at an interval under names, and works out which are due and how long the
 * policy thread may sleep. One pass is CollectDue, which marks the due policies running and stores
 * the sleep time that Wait returns, then Finish for each policy once it has run. Until Finish, a
 * running policy is not collected again. The map and the stored wait are guarded by one lock.
 */
#include "agent/policy.h"

#include <algorithm>

#include "agent/messages.h"
#include "base/time/time.h"
#include "base/util/small_utils.h"

namespace Agent {

namespace {

// A value of 50 is raised to 100 and gives 100000 microseconds. A negative value turns into a huge
// unsigned one before the floor applies, so it means a very long interval, not the shortest.
uint64_t IntervalMicroseconds(int32_t ms) {
  // Computed in 64 bits from the unsigned value, so -1 is 4294967295 ms.
  const uint32_t m = std::max<uint32_t>(static_cast<uint32_t>(ms), 100u);
  return static_cast<uint64_t>(m) * 1000u;
}

}  // namespace

PolicyKey::PolicyKey(const std::string& key_name)
    : hash(static_cast<int64_t>(Fnv1a64Upper(key_name.data(), key_name.size()))), name(key_name), folded(key_name) {
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// A non-zero creation time must come from the same clock as the handler's, since the two are
// subtracted later.
Policy::Policy(BaseMessage* message, int32_t interval_ms, uint64_t created)
    : last_run(created ? created : Halvorn::Time::MonotonicMicroseconds()),
      interval(IntervalMicroseconds(interval_ms)),
      message_(message) {}

Policy::~Policy() = default;

PolicyHandler::PolicyHandler() : PolicyHandler(nullptr) {}

PolicyHandler::PolicyHandler(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return Halvorn::Time::MonotonicMicroseconds(); };
  Halvorn::Thread::CreateEvent(&wake_);
}

PolicyHandler::~PolicyHandler() { Halvorn::Thread::CloseEvent(&wake_); }

void PolicyHandler::Register(const PolicyKey& key, Policy* policy) {
  PolicyRef old;
  {
    platform::CriticalSectionGuard guard(lock_);
    PolicyRef& entry = policies_[key];
    // Being declared before the guard's block, this reference lives until the function returns,
    // after the wake.
    old = entry;  // released outside the lock: a message may hold things that log
    entry.Assign(policy);
  }
  Wake();
}

PolicyRef PolicyHandler::Find(const PolicyKey& key) {
  platform::CriticalSectionGuard guard(lock_);
  auto it = policies_.find(key);
  return it == policies_.end() ? PolicyRef() : it->second;
}

// Moves the last run back so that last run plus interval is not later than now, which places the
// policy early in SortByDueTime. With now at 1000 s, an interval of 300 s and a last run at 900 s,
// the last run becomes 700 s.
void PolicyHandler::MakeDue(Policy* policy, uint64_t now) {
  if (now < policy->interval) {
    policy->last_run = 0;
  } else {
    policy->last_run = std::min(now - policy->interval, policy->last_run);
  }
  // Needed as well as the moved time: CollectDue wants more than the interval elapsed, and here it
  // may be exactly the interval, or less when the clock is still below it.
  policy->triggered = true;
}

void PolicyHandler::Trigger(const PolicyKey& key) {
  {
    platform::CriticalSectionGuard guard(lock_);
    auto it = policies_.find(key);
    if (it == policies_.end() || !it->second) return;
    MakeDue(it->second.get(), Now());
  }
  Wake();
}

bool PolicyHandler::TriggerWithin(Policy* policy, uint32_t ms) {
  platform::CriticalSectionGuard guard(lock_);
  if (policy->running) return true;
  const uint64_t now = Now();
  if (now - policy->last_run <= static_cast<uint64_t>(ms) * 1000u) return true;
  MakeDue(policy, now);
  return false;
}

bool PolicyHandler::TriggerWithin(const PolicyKey& key, uint32_t ms) {
  PolicyRef policy = Find(key);
  return policy ? TriggerWithin(policy.get(), ms) : true;
}

void PolicyHandler::SetInterval(const PolicyKey& key, int32_t ms) {
  bool wake = false;
  {
    platform::CriticalSectionGuard guard(lock_);
    auto it = policies_.find(key);
    if (it == policies_.end() || !it->second) return;
    Policy* policy = it->second.get();
    const uint32_t m = std::max<uint32_t>(static_cast<uint32_t>(ms), 100u);
    const uint64_t interval = static_cast<uint64_t>(m) * 1000u;
    // TriggerWithin takes the lock again on this thread, so the lock has to be re-entrant.
    if (interval < policy->interval) TriggerWithin(policy, m);
    policy->interval = interval;
    wake = wait_ == kWaitForever || interval < static_cast<uint64_t>(wait_) * 1000u;
  }
  if (wake) Wake();
}

void PolicyHandler::Clear() {
  std::map<PolicyKey, PolicyRef> old;
  {
    platform::CriticalSectionGuard guard(lock_);
    // The policies are released when the local map goes, after the lock is left.
    old.swap(policies_);
  }
}

void PolicyHandler::CollectDue(std::vector<PolicyRef>* due) {
  platform::CriticalSectionGuard guard(lock_);
  uint64_t wait = kWaitForever;
  const uint64_t now = Now();
  for (auto& [key, policy] : policies_) {
    if (!policy) continue;
    const uint64_t interval_ms = policy->interval / 1000u;
    // Not collected twice; its interval still bounds the sleep, so that the thread looks at it
    // again.
    if (policy->running) {
      wait = std::min(wait, interval_ms);
      continue;
    }
    const uint64_t elapsed = now >= policy->last_run ? now - policy->last_run : 0;
    if (policy->triggered || elapsed > policy->interval) {
      policy->running = true;
      due->push_back(policy);
      wait = std::min(wait, interval_ms);
    } else {
      // Rounded up, so that the thread does not wake a little early and pass its loop again
      // and again until the time has really come.
      const uint64_t left_us = policy->interval - elapsed;
      wait = std::min(wait, (left_us + 999u) / 1000u);
    }
  }
  wait_ = static_cast<uint32_t>(std::min<uint64_t>(wait, kWaitForever));
}

uint32_t PolicyHandler::Wait() {
  platform::CriticalSectionGuard guard(lock_);
  return wait_;
}

void PolicyHandler::Finish(Policy* policy) {
  {
    platform::CriticalSectionGuard guard(lock_);
    // The next interval counts from the end of the run, not from its start.
    policy->last_run = Now();
    policy->running = false;
    policy->triggered = false;
  }
  if (BaseMessage* message = policy->message()) message->Reset();
}

void SortByDueTime(std::vector<PolicyRef>* due) {
  std::stable_sort(due->begin(), due->end(), [](const PolicyRef& a, const PolicyRef& b) {
    return a->last_run + a->interval < b->last_run + b->interval;
  });
}

}  // namespace Agent
