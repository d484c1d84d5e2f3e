// The operations end to end against the stand-in agent, over HTTP and over the pipe: each
// scenario drives the manager as the setup does and compares the events it raised, in order,
// with the sequence it must raise, and the requests the agent saw.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_manager_impl.h"
#include "agent/manager_test_util.h"
#include "testing/agent/mini_json.h"

namespace Agent {
namespace {

using test_agent::AgentModel;
using test_agent::Reply;
using testing_util::RecordingContext;
using V = std::vector<std::string>;

// The time limit given to the waits for events and requests in these scenarios.
constexpr auto kWait = testing_util::kScenarioWait;

class ScenarioTest : public testing_util::ManagerFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    // The base is set up first; the settings are then read, changed in one field and written back,
    // so the others keep their values. Ten percent of 500 ms would be 50 ms, which the floor lifts
    // to 100 ms.
    ManagerFixture::SetUp();
    // Running operations poll ten times as often: 500 ms becomes the policies' floor of 100 ms.
    AgentSettings settings = GetAgentSettings();
    settings.operation_poll_percent = 10;
    SetAgentSettings(settings);
  }

  // The manager over the scenario's transport.
  AgentManagerImpl& Manager(bool games_list = true) { return ManagerFixture::Manager(GetParam(), games_list); }
  // The manager started with these games installed at the agent, once their status is known.
  AgentManagerImpl& StartedWithInstalled(const V& uids) {
    // The games are added before Start, so the manager's first questions to the agent already find
    // them.
    agent_->Model([&](AgentModel& m) {
      for (const std::string& uid : uids) m.AddGame(uid, true);
    });
    AgentManagerImpl& manager = Manager();
    manager.Start();
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    for (const std::string& uid : uids) EXPECT_TRUE(log_.WaitFor("data " + uid, 1, kWait)) << uid;
    EXPECT_TRUE(log_.WaitFor("initialized", 1, kWait));
    return manager;
  }

  // The events that name the uid, up to and including `last`.
  V Events(const std::string& uid, const std::string& last) {
    // The uid is matched as the start of a word, so "g1" would also pick up "g10": uids used in
    // one scenario must not begin with one another. Events that name no such uid, as
    // "initialized", are left out. If `last` never occurs, every matching line is returned.
    V out;
    for (const std::string& line : log_.lines()) {
      if (line.find(" " + uid) == std::string::npos) continue;
      out.push_back(line);
      if (line == last) break;
    }
    return out;
  }
  // The compact bodies of the requests of a method to a path.
  V Bodies(const std::string& method, const std::string& path) {
    V out;
    for (const test_agent::Request& r : agent_->RequestsTo(method, path))
      out.push_back(test_agent::CanonicalJson(r.body));
    // The canonical form makes bodies comparable with literals, whatever the writer's spacing.
    return out;
  }
  size_t Count(const std::string& method, const std::string& path) { return agent_->RequestsTo(method, path).size(); }
};

// The suffix puts the transport into the test's name, so a failure shows whether it came over HTTP
// or over the pipe.
INSTANTIATE_TEST_SUITE_P(Transports, ScenarioTest, ::testing::Values(TRANSPORT_CURL, TRANSPORT_NAMEDPIPE),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == TRANSPORT_CURL ? "Http" : "Pipe");
                         });

TEST_P(ScenarioTest, FreshInstallWithTheFormRefusedThenAccepted) {
  // Three refusals are queued, so the form is posted four times and only the fourth post is
  // accepted.
  agent_->Model([](AgentModel& m) {
    for (int code : {800, 801, 808}) m.QueueFormRefusal(code);
  });
  AgentManagerImpl& manager = Manager(false);
  manager.Start();
  RecordingContext context(&log_, &manager, "tessaline", "http://patch.invalid/tsln", "tsln", "enUS");
  ASSERT_TRUE(manager.RegisterInstallContext(&context));
  ASSERT_TRUE(log_.WaitFor("state tessaline 1 0", 1, kWait));
  // The whole log is compared, not just the lines of the uid, as the context's own lines carry
  // none. Each refusal shows the form again with its code and the folder last tried. The next
  // folder is the first one plus that code, so the suffixes do not pile up: -800, then -801, then
  // -808.
  EXPECT_EQ(
      log_.Until("state tessaline 1 0"),
      (V{"context registered", "context form 0 ", "context form 800 /opt/Tessaline",
         "context form 801 /opt/Tessaline-800", "context form 808 /opt/Tessaline-801", "context accepted",
         "form-accepted tessaline", "progress tessaline 1001 e0", "state tessaline 1 1", "progress tessaline 1003 e0",
         "progress tessaline 1002 e0", "data tessaline", "progress tessaline 1004 e0", "data tessaline",
         "app-installed tessaline 1.0.0.2", "state tessaline 1 0"}));
  // Refused forms go to the job, so the install itself is requested just once.
  EXPECT_EQ(
      Bodies("POST", "/install"),
      V{R"({"uid":"tessaline","instructions_patch_url":"http://patch.invalid/tsln","instructions_product":"tsln",)"
        R"("instructions_dataset":["torrent","win","tessaline","enUS"]})"});
  // The folder is the only part that differs between the four posts; %s marks its place.
  const std::string options = R"({"game_dir":"/opt/Tessaline%s","eula":true,"language":["enUS"],"shortcut":"all",)"
                              R"("finalized":true,"tome_torrent":""})";
  V expected;
  for (const char* suffix : {"", "-800", "-801", "-808"}) {
    std::string body = options;
    body.replace(body.find("%s"), 2, suffix);
    expected.push_back(body);
  }
  EXPECT_EQ(Bodies("POST", "/jobs/install/1"), expected);
  // One poll for each of the four progress events 1001, 1003, 1002 and 1004.
  EXPECT_EQ(Count("GET", "/jobs/install/1"), 4u);
  // The manager was given a pointer to this local context. It is stopped first, and the context is
  // unregistered before it goes out of scope.
  manager.Stop();
  manager.UnregisterInstallContext(&context);
}

TEST_P(ScenarioTest, InstallWithoutInstructionsWaitsForTheContext) {
  AgentManagerImpl& manager = Manager(false);
  manager.Start();
  // The patch URL is empty, so there is nothing to build an install request from. The context is
  // told to begin and no form is shown.
  RecordingContext context(&log_, &manager, "g1", "");
  ASSERT_TRUE(manager.RegisterInstallContext(&context));
  ASSERT_TRUE(log_.WaitFor("context begun", 1, kWait));
  // Each run reports again and sends nothing.
  manager.InstallGame("g1", std::make_shared<LocalRequestInfo>());
  // The wait counts all such lines logged so far, so 2 means one more than before.
  ASSERT_TRUE(log_.WaitFor("context begun", 2, kWait));
  // An absence is checked next, so a request still on its way must get time to arrive.
  Settle();
  EXPECT_EQ(Count("POST", "/install"), 0u);
  manager.Stop();
  manager.UnregisterInstallContext(&context);
}

TEST_P(ScenarioTest, UpdateOfAnInstalledGame) {
  AgentManagerImpl& manager = StartedWithInstalled({"g1"});
  agent_->Model([](AgentModel& m) {
    // One reply per poll. "playable" is only in the second, so the game becomes playable with 1002
    // and stops being so with 1200, before the install is reported as finished.
    m.SetJobScript("update", {R"({"state":1001,"progress":0.2})", R"({"state":1002,"progress":0.6,"playable":true})",
                              R"({"state":1200,"progress":1})"});
  });
  // Drops the events of the start, so that the wait and the comparison see the update alone.
  log_.Clear();
  manager.StartUpdate("g1", false);
  ASSERT_TRUE(log_.WaitFor("state g1 1 0", 1, kWait));
  EXPECT_EQ(Events("g1", "state g1 1 0"),
            (V{"progress g1 1001 e0", "state g1 1 1", "install-started g1 update", "progress g1 1002 e0", "playable g1",
               "progress g1 1200 e0", "not-playable g1", "game-installed g1 update", "state g1 1 0"}));
  // An installed game is updated by its uid alone, with no instructions and no install request.
  EXPECT_EQ(Bodies("POST", "/update"), V{R"({"uid":"g1"})"});
  EXPECT_EQ(Count("POST", "/install"), 0u);
}

TEST_P(ScenarioTest, AgentUpdatesItself) {
  AgentManagerImpl& manager = Manager(false);
  manager.Start();
  manager.CheckAgentUpdate();
  // The agent's update reports under a fixed uid of its own and runs through the same events as a
  // fresh game install.
  const std::string uid = AgentUpdateOperation::kUid;
  ASSERT_TRUE(log_.WaitFor("state " + uid + " 1 0", 1, kWait));
  EXPECT_EQ(log_.Until("state " + uid + " 1 0"),
            (V{"progress " + uid + " 1001 e0", "state " + uid + " 1 1", "install-started " + uid + " fresh",
               "progress " + uid + " 1003 e0", "progress " + uid + " 1004 e0", "game-installed " + uid + " fresh",
               "state " + uid + " 1 0"}));
  // Once finished, asking again sends nothing.
  manager.CheckAgentUpdate();
  Settle();
  size_t polls = 0;
  // The handshake also reads /agent but without the Authorization header, so the header picks out
  // the polls. Three of them match the progress events 1001, 1003 and 1004, and the second call
  // has added none.
  for (const test_agent::Request& r : agent_->RequestsTo("GET", "/agent")) polls += r.HasHeader("Authorization");
  EXPECT_EQ(polls, 3u);
}

TEST_P(ScenarioTest, VersionCheck) {
  agent_->Model([](AgentModel& m) {
    m.SetJobScript("version", {R"({"state":1004,"playable":false,"local_version":"1.0.0.1","needs_rebase":false})"});
  });
  AgentManagerImpl& manager = StartedWithInstalled({"g1"});
  // The check starts once the game is known to be installed; "playable": false is reported.
  ASSERT_TRUE(log_.WaitFor("version g1 1.0.0.2", 1, kWait));
  EXPECT_EQ(Events("g1", "version g1 1.0.0.2"), (V{"games g1 tessaline", "data g1", "data g1", "version g1 1.0.0.2"}));
  EXPECT_EQ(Bodies("POST", "/version"), V{R"({"uid":"g1"})"});

  // 2426: the agent cannot patch the game; no error, and no new check at the polling pace.
  agent_->Model([](AgentModel& m) { m.SetJobScript("version", {R"({"error":2426})"}); });
  log_.Clear();
  manager.CheckVersion("g1");
  // Jobs are numbered per operation. The check made after the start was job 1, so a poll of job 2
  // shows that the new check has reached the agent.
  ASSERT_TRUE(agent_->WaitForRequestsTo("GET", "/jobs/version/2", 1, kWait));
  Settle();
  // Three times the 100 ms polling floor, enough for an unwanted new check to show. The two posts
  // counted below are the automatic check and the one asked for here.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Count("POST", "/version"), 2u);
  EXPECT_TRUE(listener_.errors().empty());

  // Any other error is reported.
  agent_->Model([](AgentModel& m) { m.SetJobScript("version", {R"({"error":2100})"}); });
  manager.CheckVersion("g1");
  ASSERT_TRUE(log_.WaitFor("error g1 2100", 1, kWait));
}

TEST_P(ScenarioTest, LaunchTwiceTheSecondAConflict) {
  AgentManagerImpl& manager = Manager(false);
  manager.Start();
  manager.LaunchGame("tessaline", {"--first"});
  // The first launch must be accepted before the second is sent, or there would be no running
  // session to conflict with.
  ASSERT_TRUE(log_.WaitFor("state tessaline 3 1", 1, kWait));
  manager.LaunchGame("tessaline", {"--second"});
  ASSERT_TRUE(log_.WaitFor("error tessaline 2410", 1, kWait));
  // The refused launch raises its error only; no second session state is logged for it.
  EXPECT_EQ(log_.Until("error tessaline 2410"), (V{"state tessaline 3 1", "error tessaline 2410"}));
  EXPECT_EQ(Bodies("POST", "/gamesession"), (V{R"({"uid":"tessaline","launch_arguments":["--first"]})",
                                               R"({"uid":"tessaline","launch_arguments":["--second"]})"}));
  // The refused launch is answered: the next one sends only its own arguments (the refused one
  // sent again would start the program twice).
  agent_->Model([](AgentModel& m) { m.SetLaunchConflicts(false); });
  // Conflicts are now off, so this launch is accepted although the first session was never ended.
  manager.LaunchGame("tessaline", {"--third"});
  ASSERT_TRUE(agent_->WaitForRequestsTo("POST", "/gamesession", 3, kWait));
  EXPECT_EQ(Bodies("POST", "/gamesession").back(), R"({"uid":"tessaline","launch_arguments":["--third"]})");
  // The second such line belongs to this launch: the first launch logged one and the refused
  // launch none.
  ASSERT_TRUE(log_.WaitFor("state tessaline 3 1", 2, kWait));
  EXPECT_EQ(Bodies("POST", "/gamesession").size(), 3u);
}

TEST_P(ScenarioTest, LaunchTwiceInARow) {
  agent_->Model([](AgentModel& m) { m.SetLaunchConflicts(false); });
  AgentManagerImpl& manager = Manager(false);
  manager.Start();
  // No wait between the two calls, so the second arrives while the first may still be unanswered.
  // Both must be sent, in order.
  manager.LaunchGame("tessaline", {"-a"});
  manager.LaunchGame("tessaline");
  ASSERT_TRUE(log_.WaitFor("state tessaline 3 0", 1, kWait));
  // Each accepted launch logs its own running state, but the end is reported once for both.
  EXPECT_EQ(log_.Until("state tessaline 3 0"),
            (V{"state tessaline 3 1", "state tessaline 3 1", "state tessaline 3 0"}));
  // The second is sent after the first's 200, and its job is polled until no session is left.
  EXPECT_EQ(Bodies("POST", "/gamesession"),
            (V{R"({"uid":"tessaline","launch_arguments":["-a"]})", R"({"uid":"tessaline"})"}));
  // The second launch takes over the polling, so the first job is never asked for.
  EXPECT_EQ(Count("GET", "/jobs/gamesession/1"), 0u);
  EXPECT_EQ(Count("GET", "/jobs/gamesession/2"), 2u);
}

TEST_P(ScenarioTest, Uninstall) {
  AgentManagerImpl& manager = StartedWithInstalled({"g1"});
  log_.Clear();
  manager.Uninstall("g1");
  ASSERT_TRUE(log_.WaitFor("removed g1", 1, kWait));
  EXPECT_EQ(Events("g1", "removed g1"), V{"removed g1"});
  // Removing a game takes two requests, one for the game and one for its install, each sent once.
  EXPECT_EQ(Count("DELETE", "/game/g1"), 1u);
  EXPECT_EQ(Count("DELETE", "/install/g1"), 1u);
  EXPECT_EQ(Count("GET", "/jobs/uninstall/1"), 2u);
  // The resource outlives the uninstall; only its status changes to not installed.
  GameResourceRef resource = manager.FindGameResource("g1");
  ASSERT_TRUE(resource);
  {
    // The handle is confined to this block, so it is gone before the manager is called again.
    ScopedGameDataHandle handle(resource->data());
    EXPECT_FALSE(handle.Status().installed);
  }
  // A game the agent does not know.
  manager.Uninstall("g2");
  // The agent answers for an unknown game with 2421. It is reported as an error, and no "removed"
  // event may come with it.
  ASSERT_TRUE(log_.WaitFor("error g2 2421", 1, kWait));
  EXPECT_EQ(Events("g2", "error g2 2421"), V{"error g2 2421"});
}

TEST_P(ScenarioTest, BackgroundDownloadWithPause) {
  AgentManagerImpl& manager = StartedWithInstalled({"g1"});
  // The script holds no finishing state, so the pause meets a download that is still running.
  agent_->Model([](AgentModel& m) { m.SetJobScript("backfill", {R"({"state":1001,"progress":0.5})"}); });
  log_.Clear();
  manager.StartBackgroundDownload("g1", true);
  ASSERT_TRUE(log_.WaitFor("bg-progress g1 1001 e0", 1, kWait));
  manager.PauseBackgroundDownload("g1");
  ASSERT_TRUE(log_.WaitFor("bg-stopped g1", 1, kWait));
  agent_->Model([](AgentModel& m) {
    // The second job repeats the 1001 reply with the same progress and then reports 1009. The
    // repeated 1001 raises no new progress event, as the expected list shows.
    m.SetJobScript("backfill", {R"({"state":1001,"progress":0.5})", R"({"state":1009})"});
  });
  manager.StartBackgroundDownload("g1", false);
  // This is the last event of the second run: "bg-stopped" comes before it, so waiting for that
  // would end too early.
  ASSERT_TRUE(log_.WaitFor("bg-progress g1 1009 e0", 1, kWait));
  // No event equals this text, so everything logged for g1 is compared, including what follows the
  // last expected line.
  EXPECT_EQ(Events("g1", "no such line"),
            (V{"state g1 7 1", "bg-started g1", "bg-progress g1 1001 e0", "state g1 7 2", "bg-stopped g1",
               "state g1 7 1", "bg-started g1", "state g1 7 0", "bg-stopped g1", "bg-progress g1 1009 e0"}));
  EXPECT_EQ(Bodies("POST", "/backfill"),
            (V{R"({"uid":"g1","background_download":true})", R"({"uid":"g1","background_download":false})"}));
  // The pause removes the job at the agent, so going on later needs a new /backfill post.
  EXPECT_EQ(Count("DELETE", "/jobs/backfill/1"), 1u);
}

TEST_P(ScenarioTest, FinishedBackgroundDownloadIsRemovedAtTheNextRun) {
  AgentManagerImpl& manager = StartedWithInstalled({"g1"});
  agent_->Model([](AgentModel& m) { m.SetJobScript("backfill", {R"({"state":1200,"progress":1})"}); });
  manager.StartBackgroundDownload("g1", true);
  // The reply after the one that reached 1200 ends the polling.
  ASSERT_TRUE(agent_->WaitForRequestsTo("GET", "/jobs/backfill/1", 2, kWait));
  Settle();
  // Finishing alone does not remove the job; that is left to the next run, which the suspend below
  // brings about.
  EXPECT_EQ(Count("DELETE", "/jobs/backfill/1"), 0u);
  manager.SuspendBackgroundDownload("g1");
  ASSERT_TRUE(agent_->WaitForRequestsTo("DELETE", "/jobs/backfill/1", 1, kWait));
  ASSERT_TRUE(log_.WaitFor("bg-stopped g1", 1, kWait));
  // Still the two polls from before: the run that removes the job does not poll it again.
  EXPECT_EQ(Count("GET", "/jobs/backfill/1"), 2u);
}

TEST_P(ScenarioTest, Registration) {
  AgentManagerImpl& manager = Manager();
  manager.Start();
  ASSERT_TRUE(log_.WaitFor("initialized", 1, kWait));
  log_.Clear();
  manager.RegisterGame("tessaline", R"({"install_dir":"/opt/T"})");
  // Waiting for the running state makes sure the second registration meets the first one still in
  // progress.
  ASSERT_TRUE(log_.WaitFor("state tessaline 10 1", 1, kWait));
  // A second registration while the first polls is dropped.
  manager.RegisterGame("tessaline", R"({"install_dir":"/elsewhere"})");
  ASSERT_TRUE(log_.WaitFor("state tessaline 10 0", 1, kWait));
  EXPECT_EQ(Events("tessaline", "state tessaline 10 0"),
            (V{"state tessaline 10 1", "registration tessaline 1008", "state tessaline 10 1", "state tessaline 10 0"}));
  // A single body with the first folder shows that the second was dropped, not queued. The given
  // text had no uid, so the game's own is added after it.
  EXPECT_EQ(Bodies("POST", "/register"), V{R"({"install_dir":"/opt/T","uid":"tessaline"})"});
  // The result asks for the games list and the game's status again.
  EXPECT_TRUE(agent_->WaitForRequestsTo("GET", "/game", 2, kWait));
  // The first of each was asked at the start or when the game became known, so the second is the
  // one the result caused.
  EXPECT_TRUE(agent_->WaitForRequestsTo("GET", "/game/tessaline", 2, kWait));
}

TEST_P(ScenarioTest, ImpedimentsAndRecovery) {
  AgentManagerImpl& manager = StartedWithInstalled({"g1"});
  V script{R"({"state":1001,"progress":0.1})"};
  V expected{"progress g1 1001 e0", "state g1 1 1", "install-started g1 update"};
  // Codes 800 to 810 come one after another, eleven in all. Each new code first ends the one
  // before it: 801 gives its progress line, "impediment g1 800", then "error g1 801". For 800
  // there is nothing to end.
  for (int code = 800; code <= 810; ++code) {
    script.push_back(R"({"state":1001,"error":)" + std::to_string(code) + "}");
    expected.push_back("progress g1 1001 e" + std::to_string(code));
    if (code > 800) expected.push_back("impediment g1 " + std::to_string(code - 1));
    expected.push_back("error g1 " + std::to_string(code));
  }
  // Error 0 ends the last impediment, 810, without raising an error, and the update then finishes
  // as usual.
  script.push_back(R"({"state":1001,"error":0})");
  script.push_back(R"({"state":1200,"progress":1})");
  expected.insert(expected.end(), {"progress g1 1001 e0", "impediment g1 810", "progress g1 1200 e0",
                                   "game-installed g1 update", "state g1 1 0"});
  agent_->Model([&](AgentModel& m) { m.SetJobScript("update", script); });
  log_.Clear();
  manager.StartUpdate("g1", true);
  ASSERT_TRUE(log_.WaitFor("state g1 1 0", 1, kWait));
  EXPECT_EQ(Events("g1", "state g1 1 0"), expected);
  const auto errors = listener_.errors();
  // One error per code; the closing error 0 is not counted as one.
  ASSERT_EQ(errors.size(), 11u);
  EXPECT_TRUE(errors[0].flag);  // the game was installed
}

TEST_P(ScenarioTest, ErrorReplyDuringProgress) {
  AgentManagerImpl& manager = StartedWithInstalled({"g1"});
  agent_->Model([](AgentModel& m) {
    // The message has blanks around it and an escaped line break at its end, to show that it is
    // trimmed before it is reported.
    m.SetJobScript("update", {R"({"state":1001})", R"({"error":2600,"error_message":"  Disk removed \n",)"
                                                   R"("error_details":{"drive":"D"}})"});
  });
  log_.Clear();
  manager.StartUpdate("g1", false);
  ASSERT_TRUE(log_.WaitFor("error g1 2600", 1, kWait));
  // The error comes last, after the failed install, the stopped state and a progress line reset to
  // 1000, so whoever handles it finds the operation already ended.
  EXPECT_EQ(Events("g1", "error g1 2600"),
            (V{"progress g1 1001 e0", "state g1 1 1", "install-started g1 update", "install-failed g1 update",
               "state g1 1 0", "progress g1 1000 e0", "error g1 2600"}));
  const AgentErrorData error = listener_.errors().back();
  EXPECT_EQ(error.message, "Disk removed");
  // The trimmed message is also added to the details, beside the entries the agent sent.
  EXPECT_EQ(error.details, (std::map<std::string, std::string>{{"drive", "D"}, {"error_message", "Disk removed"}}));
}

TEST_P(ScenarioTest, RejectedAndMissingRequests) {
  AgentManagerImpl& manager = StartedWithInstalled({"g1"});
  // Only the third 400 of the operation's life is an error; later ones are at once.
  for (int i = 0; i < 4; ++i) agent_->QueueReply("POST", "/update", Reply::Json(400, "{}"));
  manager.StartUpdate("g1", false);
  // Rejected requests are reported under "agent", not under the game. The first two 400s are
  // retried without an event and the third raises the error, which makes three posts.
  ASSERT_TRUE(log_.WaitFor("error agent 2300", 1, kWait));
  EXPECT_EQ(Count("POST", "/update"), 3u);
  manager.StartUpdate("g1", false);
  // The count of rejections is not reset by a new start, so the one 400 left in the queue is
  // reported at once and brings the posts to four.
  ASSERT_TRUE(log_.WaitFor("error agent 2300", 2, kWait));
  EXPECT_EQ(Count("POST", "/update"), 4u);

  // The start request not found, also after the restart: an error of the operation.
  for (int i = 0; i < 2; ++i) agent_->QueueReply("POST", "/backfill", Reply::Json(404, "{}"));
  manager.StartBackgroundDownload("g1", true);
  ASSERT_TRUE(log_.WaitFor("error g1 2300", 1, kWait));
  // The first 404 leads to one restart of the operation and the second to the error, so there are
  // exactly two posts.
  EXPECT_EQ(Count("POST", "/backfill"), 2u);

  // A job that is gone starts the operation over.
  agent_->QueueReply("POST", "/update", Reply::Json(200, R"({"response_uri":"/jobs/gone"})"));
  agent_->QueueReply("GET", "/jobs/gone", Reply::Json(404, "{}"));
  manager.StartUpdate("g1", false);
  ASSERT_TRUE(log_.WaitFor("game-installed g1 update", 1, kWait));
  // Four posts from the rejections, one that was answered with the missing job, and one that
  // started over.
  EXPECT_EQ(Count("POST", "/update"), 6u);
  EXPECT_EQ(Count("GET", "/jobs/gone"), 1u);
}

TEST_P(ScenarioTest, MalformedRepliesAreErrorsOfTheOperation) {
  AgentManagerImpl& manager = StartedWithInstalled({"g1"});
  // An install form that is no object.
  agent_->QueueReply("POST", "/install", Reply::Json(201, R"({"response_uri":"/jobs/x","form":[1]})"));
  // g9 is not installed, so registering its context leads to an install request, which takes the
  // queued reply with the bad form.
  RecordingContext context(&log_, &manager, "g9");
  ASSERT_TRUE(manager.RegisterInstallContext(&context));
  ASSERT_TRUE(log_.WaitFor("error g9 2222", 1, kWait));
  // The operation is closed in full before the error is reported, even though it had never reached
  // a running state.
  EXPECT_EQ(Events("g9", "error g9 2222"),
            (V{"install-failed g9 fresh", "state g9 1 0", "progress g9 1000 e0", "error g9 2222"}));
  // A session that is no object.
  agent_->Model([](AgentModel& m) { m.SetJobScript("gamesession", {R"({"s1":5})"}); });
  manager.LaunchGame("g1");
  ASSERT_TRUE(log_.WaitFor("error g1 2222", 1, kWait));
  // A response URI that is no path on the agent is not followed.
  agent_->QueueReply("POST", "/update", Reply::Json(200, R"({"response_uri":"http://elsewhere.invalid/jobs/1"})"));
  manager.StartUpdate("g1", false);
  // The second 2222 for g1: the log is not cleared, so the one from the launch above still counts.
  ASSERT_TRUE(log_.WaitFor("error g1 2222", 2, kWait));
  // A status whose operations are no objects is not taken; the client goes on.
  agent_->Model([](AgentModel& m) { m.SetGameStatus("g1", R"({"playable":false,"operations":[1]})"); });
  // The status has been read before, so the wait must ask for one more than the present count.
  const size_t polls = Count("GET", "/game/g1");
  manager.WatchGame("g1");
  ASSERT_TRUE(agent_->WaitForRequestsTo("GET", "/game/g1", polls + 1, kWait));
  // The request has been seen, but its reply must also be handled before the status is read.
  Settle();
  GameResourceRef resource = manager.FindGameResource("g1");
  {
    ScopedGameDataHandle handle(resource->data());
    // The bad reply said "playable": false. That the game is still playable and installed shows
    // that the reply was dropped as a whole and not taken in part.
    EXPECT_TRUE(handle.Status().playable);
    EXPECT_TRUE(handle.Status().installed);
  }
  manager.Stop();
  manager.UnregisterInstallContext(&context);
}

// The setup's whole road on a fresh machine: handshake, opt-in, the agent's update of itself,
// the desktop application unknown (404), registration, install with the form, update, launch,
// goodbye.
TEST_P(ScenarioTest, HappyPath) {
  AgentManagerImpl& manager = Manager();
  manager.Start();
  manager.CheckAgentUpdate();
  ASSERT_TRUE(log_.WaitFor(std::string("game-installed ") + AgentUpdateOperation::kUid + " fresh", 1, kWait));
  // The desktop application is not installed.
  GameResourceRef app = manager.GetOrCreateGameResource("tessaline");
  // Holds the registration back until the agent has been asked about a game it does not know. The
  // 404 of this first request is checked at the end.
  ASSERT_TRUE(agent_->WaitForRequestsTo("GET", "/game/tessaline", 1, kWait));
  manager.RegisterWithInstructions("tsln", "http://patch.invalid/tsln", "", "", "", "tessaline");
  ASSERT_TRUE(log_.WaitFor("state tessaline 10 0", 1, kWait));
  RecordingContext context(&log_, &manager, "tessaline", "http://patch.invalid/tsln", "tsln", "enUS");
  ASSERT_TRUE(manager.RegisterInstallContext(&context));
  ASSERT_TRUE(log_.WaitFor("app-installed tessaline 1.0.0.2", 1, kWait));
  // Installed: the status says so before the update starts.
  ASSERT_TRUE(log_.WaitFor("data tessaline", 3, kWait));
  {
    ScopedGameDataHandle handle(app->data());
    EXPECT_TRUE(handle.Status().installed);
    EXPECT_EQ(handle.Status().install_folder, "/opt/Tessaline");
    // A fatal check, since the next line uses the pointer.
    ASSERT_NE(handle.FindGameBinary(), nullptr);
    EXPECT_EQ(handle.FindGameBinary()->relative_path, "Tessaline");
  }
  manager.StartUpdate("tessaline", true);
  // The install has already raised this event once, so the update's is the second.
  ASSERT_TRUE(log_.WaitFor("app-installed tessaline 1.0.0.2", 2, kWait));
  manager.LaunchGame("tessaline", {"--install"});
  ASSERT_TRUE(log_.WaitFor("state tessaline 3 1", 1, kWait));
  // Stopping sends the DELETE of /agent that closes the road, so it must come before the requests
  // are read.
  manager.Stop();
  manager.UnregisterInstallContext(&context);

  // The road's requests, in order (polls of jobs and statuses in between left out).
  V road;
  for (const test_agent::Request& r : agent_->Requests()) {
    const std::string line = r.method + " " + r.path;
    // Only reads of jobs are skipped. The POST to /jobs/install/1 sends the form and is a step of
    // the road.
    if (r.path.rfind("/jobs/", 0) == 0 && r.method == "GET") continue;
    // Status reads and version checks run beside the operations, so their place and number are not
    // fixed.
    if (line == "GET /game" || line == "GET /game/tessaline" || r.path == "/version") continue;
    if (line == "GET /agent" && r.HasHeader("Authorization")) {
      // Polls in a row are recorded as one entry, because their number depends on timing. The GET
      // without the header is the handshake and stays a step of its own.
      if (road.empty() || road.back() != "poll /agent") road.push_back("poll /agent");
      continue;
    }
    road.push_back(line);
  }
  EXPECT_EQ(road, (V{"GET /agent", "POST /agent", "poll /agent", "POST /register", "POST /install",
                     "POST /jobs/install/1", "POST /update", "POST /gamesession", "DELETE /agent"}));
  EXPECT_EQ(agent_->RequestsTo("GET", "/game/tessaline").front().reply_status, 404);
  // The empty hints and folder leave no keys, and the body carries no uid, unlike the one in the
  // Registration scenario.
  EXPECT_EQ(Bodies("POST", "/register"),
            V{R"({"instructions_patch_url":"http://patch.invalid/tsln","instructions_product":"tsln"})"});
}

}  // namespace
}  // namespace Agent
