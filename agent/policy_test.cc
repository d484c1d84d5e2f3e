/*
 * Tests the policy keys, the interval limits and the handler's passes without sleeping: the
 * fixture gives the handler a clock that reads a plain counter, and Advance moves it. Pass plays
 * the policy thread by collecting, sorting and finishing what is due. Wait is then checked as the
 * last collection left it, because Finish does not recompute it.
 */
#include "agent/policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/messages.h"

namespace Agent {
namespace {

// Counts the resets, which shows how often Finish reached the message.
class CountingMessage : public BaseMessage {
 public:
  void Notify(AgentEvents&) override {}
  void Reset() override {
    ++resets;
    BaseMessage::Reset();
  }
  int resets = 0;
};

class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest() : handler_(new PolicyHandler([this] { return now_; })) {}

  // A policy under `name`, created now.
  Policy* Add(const std::string& name, int32_t interval_ms) {
    // The creation time is taken from the test's counter; leaving it out would mix in the real
    // monotonic clock.
    Policy* policy = new Policy(new CountingMessage(), interval_ms, now_);
    handler_->Register(PolicyKey(name), policy);
    return policy;
  }
  // Collects, "runs" and finishes what is due; the names that ran.
  std::vector<std::string> Pass() {
    std::vector<PolicyRef> due;
    handler_->CollectDue(&due);
    SortByDueTime(&due);
    std::vector<std::string> ran;
    for (PolicyRef& policy : due) {
      // A policy that was never given a name is reported as an empty string.
      ran.push_back(names_[policy.get()]);
      handler_->Finish(policy.get());
    }
    return ran;
  }
  void Name(Policy* policy, const std::string& name) { names_[policy] = name; }
  void Advance(uint64_t ms) { now_ += ms * 1000; }

  uint64_t now_ = 1000000000;  // 1000 s
  PolicyHandlerRef handler_;
  std::map<Policy*, std::string> names_;
};

using V = std::vector<std::string>;

TEST(PolicyKeyTest, CaseAndCollisions) {
  EXPECT_EQ(PolicyKey("game data Tessaline"), PolicyKey("GAME DATA tessaline"));
  EXPECT_FALSE(PolicyKey("a") < PolicyKey("A"));
  EXPECT_NE(PolicyKey("a"), PolicyKey("b"));
  // Different names never share an entry, even with the same hash.
  PolicyKey one("x");
  PolicyKey two("y");
  // With the hashes forced equal, the order falls to the upper-cased texts, "X" and "Y".
  two.hash = one.hash;
  EXPECT_TRUE(one < two || two < one);
}

TEST(PolicyIntervalTest, FloorAndForever) {
  CountingMessage* m = new CountingMessage();
  // Both policies below share this message, and the extra reference keeps it alive whichever of
  // them goes first.
  MessageRef hold(m);
  PolicyRef fast(new Policy(m, 50, 1));
  EXPECT_EQ(fast->interval, 100000u);
  PolicyRef never(new Policy(m, -1, 1));
  EXPECT_EQ(never->interval, 4294967295ull * 1000u);
  EXPECT_TRUE(never->triggered);
}

TEST_F(PolicyTest, NewPolicyRunsAtTheNextPassWhateverItsInterval) {
  Name(Add("slow", 300000), "slow");
  EXPECT_EQ(Pass(), V{"slow"});
  EXPECT_EQ(Pass(), V{});
  // The thread may sleep until it is due again.
  EXPECT_EQ(handler_->Wait(), 300000u);
  // One millisecond past the interval, because a policy is due only when more than the interval
  // has elapsed.
  Advance(300001);
  EXPECT_EQ(Pass(), V{"slow"});
}

TEST_F(PolicyTest, FiftyMillisecondsRunsAtMostEveryHundred) {
  Name(Add("p", 50), "p");
  EXPECT_EQ(Pass(), V{"p"});
  Advance(60);
  EXPECT_EQ(Pass(), V{});
  // The interval was raised to 100 ms, so 40 ms remain after 60; the 41 ms that follow make 101,
  // just over it.
  EXPECT_EQ(handler_->Wait(), 40u);
  Advance(41);
  EXPECT_EQ(Pass(), V{"p"});
}

TEST_F(PolicyTest, TriggerWithinMakesDueOnce) {
  Policy* p = Add("games list policy", 300000);
  Name(p, "g");
  EXPECT_EQ(Pass(), V{"g"});
  Advance(150);
  // 150 ms have passed since the run, more than the 100 asked for.
  EXPECT_FALSE(handler_->TriggerWithin(p, 100));  // made due
  EXPECT_EQ(Pass(), V{"g"});
  Advance(50);
  EXPECT_TRUE(handler_->TriggerWithin(p, 100));  // ran 50 ms ago: enough
  EXPECT_TRUE(handler_->TriggerWithin(p, 100));
  EXPECT_EQ(Pass(), V{});
  // A running policy is left alone.
  Advance(500);
  std::vector<PolicyRef> due;
  handler_->Trigger(PolicyKey("games list policy"));
  handler_->CollectDue(&due);
  ASSERT_EQ(due.size(), 1u);
  // Trigger moved the last run 300 s back, so the time alone would make the policy due again; the
  // running flag is what gives true.
  EXPECT_TRUE(handler_->TriggerWithin(p, 100));
  handler_->Finish(p);
}

TEST_F(PolicyTest, ShorterIntervalMakesAnOldPolicyDue) {
  Policy* p = Add("op", 300000);
  Name(p, "op");
  EXPECT_EQ(Pass(), V{"op"});
  Advance(10000);
  EXPECT_EQ(Pass(), V{});
  // The last run was 10 s ago, longer than the new 500 ms, so the change itself makes the policy
  // due.
  handler_->SetInterval(PolicyKey("op"), 500);
  EXPECT_EQ(p->interval, 500000u);
  EXPECT_EQ(Pass(), V{"op"});
  Advance(499);
  EXPECT_EQ(Pass(), V{});
  // 499 of the 500 ms have elapsed; two more make 501, which is past the interval.
  EXPECT_EQ(handler_->Wait(), 1u);
  Advance(2);
  EXPECT_EQ(Pass(), V{"op"});
}

TEST_F(PolicyTest, MinusOneRunsOnlyWhenTriggered) {
  Policy* p = Add("op", 300000);
  Name(p, "op");
  EXPECT_EQ(Pass(), V{"op"});
  handler_->SetInterval(PolicyKey("op"), -1);
  Advance(24 * 3600 * 1000);
  EXPECT_EQ(Pass(), V{});
  // Its next run would be 49.7 days after the last.
  EXPECT_EQ(handler_->Wait(), 4294967295u - 24 * 3600 * 1000);
  // The clock is still far below the interval here, so the last run becomes 0 and only the
  // triggered flag makes the policy run.
  handler_->Trigger(PolicyKey("op"));
  EXPECT_EQ(Pass(), V{"op"});
  EXPECT_EQ(Pass(), V{});
}

TEST_F(PolicyTest, EarliestDueFirstEqualTimesInKeyOrder) {
  Policy* a = Add("a", 1000);
  Policy* b = Add("b", 1000);
  Policy* c = Add("c", 200);
  Name(a, "a");
  Name(b, "b");
  Name(c, "c");
  // The sort is by due time; equal ones keep the map's order (by key hash).
  std::vector<PolicyRef> due;
  // All three are due at once because a new policy starts triggered. They share a creation time,
  // so the due times differ by interval only, and the 200 ms one sorts first.
  handler_->CollectDue(&due);
  std::vector<PolicyRef> sorted = due;
  SortByDueTime(&sorted);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].get(), c);
  std::vector<Policy*> key_order;
  for (PolicyRef& p : due) {
    if (p.get() != c) key_order.push_back(p.get());
  }
  EXPECT_EQ(sorted[1].get(), key_order[0]);
  EXPECT_EQ(sorted[2].get(), key_order[1]);
  for (PolicyRef& p : due) handler_->Finish(p.get());
  // A collected policy bounds the wait by its whole interval, and the shortest of the three is 200
  // ms.
  EXPECT_EQ(handler_->Wait(), 200u);
}

TEST_F(PolicyTest, EmptyHandlerWaitsForever) {
  std::vector<PolicyRef> due;
  handler_->CollectDue(&due);
  EXPECT_TRUE(due.empty());
  // The collection has to run first, since a new handler starts with a wait of 100 ms.
  EXPECT_EQ(handler_->Wait(), PolicyHandler::kWaitForever);
}

TEST_F(PolicyTest, RegisterAndTriggerWakeTheThread) {
  // A timeout of 0 only polls the event. A successful wait also consumes the signal, as the last
  // check relies on, so each true result below stands for a new wake.
  EXPECT_FALSE(Halvorn::Thread::WaitEvent(handler_->wake_event(), 0));
  Add("x", 1000);
  EXPECT_TRUE(Halvorn::Thread::WaitEvent(handler_->wake_event(), 0));
  handler_->Trigger(PolicyKey("X"));
  EXPECT_TRUE(Halvorn::Thread::WaitEvent(handler_->wake_event(), 0));
  // An unknown key returns before the wake, so the event stays unset.
  handler_->Trigger(PolicyKey("none"));
  EXPECT_FALSE(Halvorn::Thread::WaitEvent(handler_->wake_event(), 0));
}

TEST_F(PolicyTest, FinishResetsTheMessageAndReplaceReleases) {
  Policy* p = Add("x", 1000);
  CountingMessage* m = static_cast<CountingMessage*>(p->message());
  m->state = MESSAGE_DONE;
  Pass();
  EXPECT_EQ(m->state, MESSAGE_IDLE);
  EXPECT_EQ(m->resets, 1);
  PolicyRef held = handler_->Find(PolicyKey("x"));
  // One reference is the map's and one is held here; the raw pointer p does not count.
  EXPECT_EQ(held->UseCount(), 2);
  Add("X", 1000);  // the same key
  // The upper-case name replaced the entry, so the map let go of the old policy and only the held
  // reference keeps it alive.
  EXPECT_EQ(held->UseCount(), 1);
  EXPECT_NE(handler_->Find(PolicyKey("x")).get(), held.get());
}

}  // namespace
}  // namespace Agent
