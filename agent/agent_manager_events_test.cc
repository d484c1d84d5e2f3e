// The manager's events (which listener or context operation each reaches, for which uids), its
// install contexts and registrations, and listeners and contexts that go while the policy
// thread runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_manager_impl.h"
#include "agent/manager_test_util.h"
#include "testing/agent/mini_json.h"

namespace Agent {
namespace {

using testing_util::EventLog;
using testing_util::RecordingContext;
using testing_util::RecordingListener;
using V = std::vector<std::string>;

constexpr auto kWait = testing_util::kScenarioWait;

// Opened once; waits end when it is open.
class Gate {
 public:
  // The gate stays open, so a thread that starts waiting afterwards passes straight through.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false when the time runs out, so a missed step fails the test instead of hanging it.
  // The predicate covers both a spurious wake-up and a gate opened before the wait began.
  bool Wait(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ManagerEventsTest : public testing_util::ManagerFixture {
 protected:
  AgentManagerImpl& Manager(bool games_list = true) { return ManagerFixture::Manager(TRANSPORT_CURL, games_list); }
};

// The manager is not started: each event is raised directly on the test's thread, and
// NotifyListeners calls the listeners before it returns. The log can therefore be compared at
// once, without waiting.
TEST_F(ManagerEventsTest, WhatEachEventReaches) {
  AgentManagerImpl& manager = Manager();
  RecordingContext context(&log_, &manager, "g1");
  ASSERT_TRUE(manager.RegisterInstallContext(&context));
  InstallProgressRef progress(new InstallProgressInfo());
  // The state reappears in the expected lines as 1001, which shows that the record itself reached
  // the listener; the form's 801 below does the same for the context.
  progress->state = 1001;
  InstallFormRef form(new InstallForm());
  form->game_dir.error = 801;
  auto data = std::make_shared<GameData>("g1");
  // Each row pairs one raised event with the exact log lines it must cause. An empty list means
  // that neither a listener nor the context may be called, as for a game status of "tessaline" or
  // a form for "g2", which has no context.
  struct Row {
    std::function<void()> raise;
    V reached;
  } rows[] = {
      {[&] { manager.OnRegistrationStatus("tessaline", 1008); }, {"registration tessaline 1008"}},
      {[&] { manager.OnImpediment("tessaline", 801); }, {"impediment tessaline 801"}},
      {[&] { manager.OnProgress("g1", progress, false); }, {"progress g1 1001 e0"}},
      {[&] { manager.OnProgress("g1", progress, true); }, {"bg-progress g1 1001 e0"}},
      {[&] { manager.OnGameDataChanged("tessaline", data); }, {"data tessaline"}},
      {[&] { manager.OnGameStatusChanged("g1"); }, {"status g1"}},
      {[&] { manager.OnGameStatusChanged("tessaline"); }, {}},
      {[&] { manager.OnVersionInfo("g1", "2.0"); }, {"version g1 2.0"}},
      {[&] { manager.OnVersionInfo("client", "2.0"); }, {}},
      {[&] { manager.OnInstallFormAccepted("g1"); }, {"context accepted", "form-accepted g1"}},
      {[&] { manager.OnInstallFormAccepted("g2"); }, {"form-accepted g2"}},
      {[&] { manager.OnOperationStateChanged("tessaline", OP_EXECUTE, OPERATION_RUNNING); }, {"state tessaline 3 1"}},
      {[&] { manager.OnInstallStarted("g1", true); }, {"install-started g1 fresh"}},
      {[&] { manager.OnInstallStarted("tessaline", true); }, {}},
      {[&] { manager.OnInstallComplete("g1", "2.0", false); }, {"game-installed g1 update"}},
      {[&] { manager.OnInstallComplete("tessaline", "2.0", false); }, {"app-installed tessaline 2.0"}},
      {[&] { manager.OnInstallComplete("client", "2.0", true); }, {}},
      {[&] { manager.OnInstallFailed("g1", false); }, {"install-failed g1 update"}},
      {[&] { manager.OnInstallFailed("tessaline", false); }, {}},
      {[&] { manager.OnInstallFailed("client", true); }, {"install-failed client fresh"}},
      {[&] { manager.OnPlayable("g1"); }, {"playable g1"}},
      {[&] { manager.OnPlayable("tessaline"); }, {}},
      {[&] { manager.OnNotPlayable("g1"); }, {"not-playable g1"}},
      {[&] { manager.OnBackgroundDownloadStarted("g1"); }, {"bg-started g1"}},
      {[&] { manager.OnBackgroundDownloadStarted("client"); }, {}},
      {[&] { manager.OnBackgroundDownloadStopped("g1"); }, {"bg-stopped g1"}},
      {[&] { manager.OnInstallFormRequested("g1", form); }, {"context form 801 "}},
      {[&] { manager.OnInstallFormRequested("g2", form); }, {}},
      {[&] { manager.OnInstallBegun("g1"); }, {"context begun"}},
      {[&] { manager.OnInstallBegun("g2"); }, {}},
      {[&] { manager.OnGameRemoved("tessaline"); }, {"removed tessaline"}},
  };
  context.answer_forms = false;
  for (const Row& row : rows) {
    // Each row starts with an empty log, so the comparison also catches calls beyond the expected
    // ones.
    log_.Clear();
    row.raise();
    // The first expected line names the failing row; it is read only if the row expects one.
    EXPECT_EQ(log_.lines(), row.reached) << (row.reached.empty() ? "(nothing)" : row.reached[0]);
  }
  // The context lives in this function while the manager lives on, so it has to be taken out
  // before it goes out of scope.
  manager.UnregisterInstallContext(&context);
}

TEST_F(ManagerEventsTest, InstallContextRegistration) {
  AgentManagerImpl& manager = Manager(false);
  // Started first, because the install request that follows the registration is sent from the
  // policy thread.
  manager.Start();
  RecordingContext first(&log_, &manager, "tessaline");
  ASSERT_TRUE(manager.RegisterInstallContext(&first));
  // The context has been told by the time RegisterInstallContext returns, so no wait is needed.
  EXPECT_EQ(log_.lines(), V{"context registered"});
  // Its parameters start the install.
  ASSERT_TRUE(agent_->WaitForRequestsTo("POST", "/install", 1, kWait));
  // The uid is taken: refused, and nothing is called on the second context.
  EventLog other_log;
  // It writes to a log of its own, so a stray call on the refused context shows up in the check at
  // the end instead of mixing with the first context's lines.
  RecordingContext second(&other_log, &manager, "tessaline");
  EXPECT_FALSE(manager.RegisterInstallContext(&second));
  // Unregistering another context of the uid leaves the registered one.
  manager.UnregisterInstallContext(&second);
  log_.Clear();
  // Still reaches the first context: unregistering goes by the context given, not merely by its
  // uid.
  manager.OnInstallBegun("tessaline");
  EXPECT_EQ(log_.lines(), V{"context begun"});
  // An installed game takes no context.
  GameResourceRef resource = manager.GetOrCreateGameResource("g2");
  {
    // The braces end the handle before the manager is asked about the same game again.
    ScopedGameDataHandle handle(resource->data());
    handle.SetInstalled(true);
  }
  RecordingContext installed(&other_log, &manager, "g2");
  EXPECT_FALSE(manager.RegisterInstallContext(&installed));
  // Gives a wrongly sent request time to arrive. The count must still be 1, the request of the
  // first context.
  Settle();
  EXPECT_TRUE(other_log.lines().empty());
  EXPECT_EQ(agent_->RequestsTo("POST", "/install").size(), 1u);
  manager.Stop();
  manager.UnregisterInstallContext(&first);
}

TEST_F(ManagerEventsTest, RegistrationWithInstructions) {
  AgentManagerImpl& manager = Manager(false);
  manager.Start();
  // Without a patch URL nothing is sent.
  manager.RegisterWithInstructions("tsln", "", "enUS", "EU", "/opt", "tessaline");
  // Nothing signals that a request was not sent, so the test lets things settle before it looks
  // for an empty list.
  Settle();
  EXPECT_TRUE(agent_->RequestsTo("POST", "/register").empty());
  // A folder that would be cut short is refused.
  manager.RegisterWithInstructions("tsln", "http://p", "", "", "/" + std::string(300, 'x'), "tessaline");
  // The folder is a slash and 300 letters, 301 characters in all. The refusal arrives as an error
  // event whose target is the uid, and no request follows.
  ASSERT_TRUE(log_.WaitFor("error tessaline 808", 1, kWait));
  Settle();
  EXPECT_TRUE(agent_->RequestsTo("POST", "/register").empty());
  // Values arrive as they were given, quotes and all.
  manager.RegisterWithInstructions("ts\"ln", "http://p/?q=\"1\"", "enUS", "EU", "C:\\Games\\T\\", "tessaline");
  ASSERT_TRUE(agent_->WaitForRequestsTo("POST", "/register", 1, kWait));
  EXPECT_EQ(test_agent::CanonicalJson(agent_->RequestsTo("POST", "/register")[0].body),
            R"({"instructions_patch_url":"http://p/?q=\"1\"","instructions_product":"ts\"ln",)"
            R"("primary_locale_hint":"enUS","patch_region_hint":"EU","install_dir":"C:/Games/T"})");
  // A registration text that is no JSON object is not sent.
  manager.RegisterGame("g3", "{\"install_dir\":");
  // The broken text is reported under the game's own uid.
  ASSERT_TRUE(log_.WaitFor("error g3 2400", 1, kWait));
}

// Two gates hold the policy thread inside the listener: `entered` tells the test that the call has
// begun, `release` lets it end. Meanwhile a second thread removes the listener and has to stay
// blocked until the call returns.
TEST_F(ManagerEventsTest, ListenerRemovedWhileItIsCalled) {
  AgentManagerImpl& manager = Manager();
  Gate entered;
  Gate release;
  listener_.on_games_list = [&] {
    entered.Open();
    release.Wait();
  };
  EventLog watcher_log;
  RecordingListener watcher(&watcher_log);
  // Added after the fixture's listener and so called after it in each round; it sees the first
  // list only once `release` is open.
  manager.AddListener(&watcher);
  manager.Start();
  ASSERT_TRUE(entered.Wait());
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    manager.RemoveListener(&listener_);
    removed = true;
  });
  // The removal waits for the policy thread to leave the listener.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After 200 ms with the call still in progress, the removal must not have returned; its caller
  // could otherwise delete a listener that is in use.
  EXPECT_FALSE(removed.load());
  release.Open();
  remover.join();
  EXPECT_TRUE(removed.load());
  // It is called no more; the other listener still is.
  log_.Clear();
  // The pause is longer than the 100 that RefreshGamesList passes to TriggerWithin.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  manager.RefreshGamesList();
  ASSERT_TRUE(watcher_log.WaitFor("games tessaline", 2, kWait));
  // The removed listener stood before the watcher, so a call to it would already be in the log
  // when the watcher's second line appears.
  EXPECT_TRUE(log_.lines().empty());
  manager.Stop();
}

TEST_F(ManagerEventsTest, ListenerRemovesItselfFromItsCall) {
  AgentManagerImpl& manager = Manager();
  // Removing itself from its own call must not wait for that call to end, or the policy thread
  // would wait for itself forever. The round goes on with the copied list, so the watcher is still
  // called.
  listener_.on_games_list = [&] { manager.RemoveListener(&listener_); };
  EventLog watcher_log;
  RecordingListener watcher(&watcher_log);
  manager.AddListener(&watcher);
  manager.Start();
  ASSERT_TRUE(watcher_log.WaitFor("games tessaline", 1, kWait));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  manager.RefreshGamesList();
  ASSERT_TRUE(watcher_log.WaitFor("games tessaline", 2, kWait));
  int lists = 0;
  for (const std::string& line : log_.lines()) lists += line == "games tessaline";
  // One line, from the call in which it removed itself, although the watcher has seen two lists by
  // now.
  EXPECT_EQ(lists, 1);
  manager.Stop();
}

TEST_F(ManagerEventsTest, ContextUnregisteredWhileItIsCalled) {
  AgentManagerImpl& manager = Manager(false);
  Gate entered;
  Gate release;
  // Held by pointer so that the test can delete it the moment the unregistering returns, as an
  // owner may.
  auto context = std::make_unique<RecordingContext>(&log_, &manager, "tessaline");
  context->answer_forms = false;
  context->on_form = [&] {
    entered.Open();
    release.Wait();
  };
  manager.Start();
  ASSERT_TRUE(manager.RegisterInstallContext(context.get()));
  // From here on the policy thread is inside the context's form call and stays there until
  // `release` opens.
  ASSERT_TRUE(entered.Wait());
  std::atomic<bool> unregistered{false};
  std::thread remover([&] {
    manager.UnregisterInstallContext(context.get());
    unregistered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Unregistering must wait for the running call, just as removing a listener does.
  EXPECT_FALSE(unregistered.load());
  release.Open();
  remover.join();
  // Deleted at once: nothing reaches it any more.
  context.reset();
  // With the context deleted, a manager that still kept its pointer would call into freed memory
  // here. The second event must reach the listener alone.
  manager.OnInstallBegun("tessaline");
  manager.OnInstallFormAccepted("tessaline");
  EXPECT_TRUE(log_.WaitFor("form-accepted tessaline", 1, kWait));
  EXPECT_FALSE(log_.Contains("context begun"));
}

// Listeners are called with no registry lock held, so from inside a call they can look up and
// create resources, and even register and unregister a context.
TEST_F(ManagerEventsTest, ListenersMayCallTheManager) {
  AgentManagerImpl& manager = Manager();
  RecordingContext context(&log_, &manager, "g7");
  bool registered = false;
  listener_.on_games_list = [&] {
    EXPECT_TRUE(manager.FindGameResource("tessaline"));
    manager.GetOrCreateGameResource("g5");
    registered = manager.RegisterInstallContext(&context);
    manager.UnregisterInstallContext(&context);
  };
  manager.Start();
  ASSERT_TRUE(log_.WaitFor("games tessaline", 1, kWait));
  EXPECT_TRUE(registered);
  manager.Stop();
}

}  // namespace
}  // namespace Agent
