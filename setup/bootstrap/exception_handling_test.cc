// The main loop's exception handling, driven directly: conversions, recoveries by state, the
// tenth exception and the free-space rule.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/bootstrap/bootstrap.h"
#include "setup/bootstrap/bootstrap_test_util.h"

namespace Wickstart {
namespace {

using testing_support::BootstrapFixture;

// What one call of HandleException did: the state it asked for, or what it raised ("WKS 11",
// "AGT 805").
struct Outcome {
  // Stays at the invalid state when something was raised, so a test that compares it with a real
  // state fails instead of passing by accident.
  int32_t requested = STATE_INVALID_PROGRESS_STATE;
  std::string raised;
  ErrorDetails details;
};

// Agent exceptions share one code(), so the number that tells them apart comes from agent_code();
// the prefix keeps the two number ranges from being confused.
std::string Name(const WickstartException& e) {
  return e.code() == kAgentExceptionCode ? "AGT " + std::to_string(e.agent_code()) : "WKS " + std::to_string(e.code());
}

class ExceptionHandlingTest : public BootstrapFixture {
 protected:
  // Calls the handler without running the main loop. The current state selects the recovery; the
  // requested state is reset to the same value, so a request left by an earlier call cannot be
  // mistaken for the result of this one.
  Outcome Handle(Bootstrap& bootstrap, int32_t state, const WickstartException& e) {
    bootstrap.SetCurrentStateForTesting(state);
    bootstrap.RequestState(state);
    try {
      bootstrap.HandleException(e);
    } catch (const WickstartException& raised) {
      return {STATE_INVALID_PROGRESS_STATE, Name(raised), raised.details()};
    }
    return {bootstrap.requested_state(), "", {}};
  }
};

// The agent codes sit on the edges of the ranges: 2200 and 2299 become 74 while 2199 and 2300 pass
// unchanged, and 800 and 810 are the ends of the range that is thrown as it is.
TEST_F(ExceptionHandlingTest, Conversions) {
  const ErrorDetails details = {{"filename", "/x/Agent.exe"}};
  struct Row {
    WickstartException caught;
    bool launcher;
    std::string converted;  // what the recovery works with (state 12 has none: it is raised)
    // Also false for rows caught without details, where an empty set is expected either way.
    bool keeps_details;
  } rows[] = {
      {AgentException(1, details), false, "WKS 92", false},    {AgentException(2), false, "WKS 92", false},
      {AgentException(3, details), false, "WKS 17", false},    {AgentException(2200), false, "WKS 74", false},
      {AgentException(2250, details), false, "WKS 74", false}, {AgentException(2299), false, "WKS 74", false},
      {AgentException(2199), false, "AGT 2199", false},        {AgentException(2300), false, "AGT 2300", false},
      {AgentException(800), false, "AGT 800", false},          {AgentException(805, details), false, "AGT 805", true},
      {AgentException(810), false, "AGT 810", false},          {AgentException(2602, details), false, "WKS 13", true},
      {WickstartException(75, details), true, "WKS 77", true}, {WickstartException(75, details), false, "WKS 75", true},
      {WickstartException(40), false, "WKS 40", false},
  };
  for (const Row& row : rows) {
    // The mode matters for code 75 alone: a launcher turns it into 77, a setup run leaves it at
    // 75.
    Arguments({"--locale=enUS", row.launcher ? "--mode=launcher" : "--mode=setup"});
    Bootstrap& bootstrap = Machine();
    std::string converted;
    ErrorDetails kept;
    // ConvertException returns some results and throws others; both are reduced to a name and
    // details here, so a row does not tell which way its result came.
    try {
      const WickstartException e = bootstrap.ConvertException(row.caught);
      converted = Name(e);
      kept = e.details();
    } catch (const WickstartException& raised) {
      converted = Name(raised);
      kept = raised.details();
    }
    EXPECT_EQ(converted, row.converted) << Name(row.caught);
    EXPECT_EQ(kept, row.keeps_details ? details : ErrorDetails()) << Name(row.caught);
  }
}

// Agent errors 800 to 810 and 2602 end the run in any state; the conversion is logged.
TEST_F(ExceptionHandlingTest, FatalAgentErrorsInAnyState) {
  Arguments({"--locale=enUS"});
  Bootstrap& bootstrap = Machine();
  // With the agent ready, a recoverable agent error in these states would not be raised on its
  // first occurrence. The raised results below therefore come from the conversion, which throws
  // before any recovery is chosen.
  bootstrap.flags().agent_ready = true;
  // Three states with two calls each make six exceptions on one bootstrap, below the tenth, which
  // would raise the caught exception unconverted and break the WKS 13 checks.
  for (const int32_t state : {STATE_UPDATE_WICKSTART, STATE_CHECK_CLIENT, STATE_UPDATE_CLIENT}) {
    EXPECT_EQ(Handle(bootstrap, state, AgentException(805)).raised, "AGT 805") << state;
    const Outcome file = Handle(bootstrap, state, AgentException(2602, {{"filename", "/x"}}));
    EXPECT_EQ(file.raised, "WKS 13") << state;
    EXPECT_EQ(file.details, (ErrorDetails{{"filename", "/x"}}));
  }
  // The hexadecimal 325 is 805: the line is written before the conversion and shows the exception
  // as it was caught.
  EXPECT_TRUE(log_->Has(
      "E [Main] Handling exception in state STATE_CHECK_CLIENT: AgentException(code=HVZTSLAGT00000325, details={})"));
}

// One row per line of the recovery table.
TEST_F(ExceptionHandlingTest, RecoveriesByState) {
  struct Row {
    const char* what;
    int32_t state;
    WickstartException caught;
    // Puts the bootstrap into the situation the row describes; flags it does not touch keep the
    // values they start with in the row's mode.
    std::function<void(BootstrapFlags&)> flags;
    // One string can hold both kinds of result because state names begin with "STATE_" and raised
    // errors with "WKS" or "AGT".
    std::string expected;  // a state's name, or what is raised
    // The mode decides how a repeated client update failure goes on: a launcher first asks for an
    // agent update, while in a setup run that update already counts as wanted and the self-update
    // is next.
    bool launcher = false;
    bool secondary_logon = true;
  } rows[] = {
      {"92, agent ready", STATE_CHECK_AGENT, AgentException(1), [](BootstrapFlags& f) { f.agent_ready = true; },
       "STATE_UPDATE_WICKSTART"},
      {"92, agent ready, self-update tried", STATE_CHECK_AGENT, AgentException(1),
       [](BootstrapFlags& f) { f.agent_ready = f.self_update_tried = true; }, "WKS 92"},
      {"92, agent not ready", STATE_START_AGENT, AgentException(2), [](BootstrapFlags&) {}, "STATE_EXTRACT_AGENT"},
      {"state 0", STATE_CHECK_ENVIRONMENT, WickstartException(11), [](BootstrapFlags&) {}, "WKS 11"},
      {"state 1", STATE_UPDATE_WICKSTART, WickstartException(40), [](BootstrapFlags& f) { f.self_update_tried = true; },
       "WKS 40"},
      {"state 2, self-update not tried", STATE_EXTRACT_AGENT, WickstartException(41), [](BootstrapFlags&) {},
       "STATE_UPDATE_WICKSTART"},
      {"state 2, secondary logon", STATE_EXTRACT_AGENT, WickstartException(37), [](BootstrapFlags&) {}, "WKS 37"},
      {"state 5, first failure", STATE_UPDATE_AGENT, AgentException(2300), [](BootstrapFlags&) {},
       "STATE_CHECK_CLIENT"},
      {"state 5, again, agent not ready", STATE_UPDATE_AGENT, AgentException(2300),
       [](BootstrapFlags& f) { f.agent_update_failure_tolerated = true; }, "STATE_EXTRACT_AGENT"},
      {"state 5, again, agent ready", STATE_UPDATE_AGENT, AgentException(2300),
       [](BootstrapFlags& f) { f.agent_update_failure_tolerated = f.agent_ready = true; }, "STATE_UPDATE_WICKSTART"},
      {"state 6, agent ready", STATE_CHECK_CLIENT, AgentException(2300),
       [](BootstrapFlags& f) { f.agent_ready = true; }, "STATE_UPDATE_WICKSTART"},
      {"state 6, agent not ready", STATE_CHECK_CLIENT, AgentException(2300), [](BootstrapFlags&) {},
       "STATE_EXTRACT_AGENT"},
      {"state 7, first failure", STATE_UPDATE_CLIENT, AgentException(2300), [](BootstrapFlags&) {},
       "STATE_LAUNCH_CLIENT"},
      {"state 7, again, agent update wanted", STATE_UPDATE_CLIENT, AgentException(2300),
       [](BootstrapFlags& f) { f.client_update_failure_tolerated = true; }, "STATE_UPDATE_WICKSTART"},
      {"state 7, again, launcher", STATE_UPDATE_CLIENT, AgentException(2300),
       [](BootstrapFlags& f) { f.client_update_failure_tolerated = true; }, "STATE_UPDATE_AGENT", true},
      {"state 7, again, agent update failed before", STATE_UPDATE_CLIENT, AgentException(2300),
       [](BootstrapFlags& f) {
         // Takes the longest path: OnClientUpdateFailed passes on to RecoverByAgentUpdate, which
         // finds the agent update wanted and its failure tolerated, so OnAgentUpdateFailed
         // decides, and without a ready agent it asks for the extraction.
         f.client_update_failure_tolerated = f.agent_update_failure_tolerated = true;
         f.agent_ready = false;
       },
       "STATE_EXTRACT_AGENT"},
      {"state 8, secondary logon disabled", STATE_LAUNCH_CLIENT, WickstartException(93), [](BootstrapFlags&) {},
       "WKS 37", false, false},
      {"state 8, client not updated", STATE_LAUNCH_CLIENT, WickstartException(93), [](BootstrapFlags&) {},
       "STATE_UPDATE_CLIENT"},
      {"state 8, updated, update failure tolerated", STATE_LAUNCH_CLIENT, WickstartException(93),
       [](BootstrapFlags& f) { f.client_updated = f.client_update_failure_tolerated = true; },
       "STATE_UPDATE_WICKSTART"},
      {"state 8, updated, launcher", STATE_LAUNCH_CLIENT, WickstartException(94),
       [](BootstrapFlags& f) { f.client_updated = true; }, "STATE_UPDATE_AGENT", true},
      {"state 9, retries left", STATE_CHECK_UNREGISTERED_CLIENT, AgentException(2300),
       [](BootstrapFlags& f) { f.unregistered_client_retries = 3; }, "STATE_CHECK_CLIENT"},
      {"state 9, retries used", STATE_CHECK_UNREGISTERED_CLIENT, AgentException(2300),
       [](BootstrapFlags& f) { f.unregistered_client_retries = 4; }, "AGT 2300"},
      {"state 3", STATE_START_AGENT, AgentException(2300), [](BootstrapFlags&) {}, "AGT 2300"},
      {"state 4", STATE_CHECK_AGENT, WickstartException(10), [](BootstrapFlags&) {}, "WKS 10"},
      {"state 10", STATE_INSTALL_CLIENT, AgentException(2300), [](BootstrapFlags&) {}, "AGT 2300"},
      {"state 11", STATE_SELECT_LANGUAGE, WickstartException(40), [](BootstrapFlags&) {}, "WKS 40"},
      {"state 12", STATE_TRIGGER_RESTART, WickstartException(91), [](BootstrapFlags&) {}, "WKS 91"},
  };
  for (const Row& row : rows) {
    Arguments({"--locale=enUS", row.launcher ? "--mode=launcher" : "--mode=setup"});
    // Assigned for every row, not just the one that disables it, because machine_ outlives the row
    // and the false value would otherwise reach the rows after it.
    machine_.secondary_logon = row.secondary_logon;
    // Rows rely on starting flags: the third expects an agent that is not ready although the two
    // before it set agent_ready.
    Bootstrap& bootstrap = Machine();
    row.flags(bootstrap.flags());
    const Outcome outcome = Handle(bootstrap, row.state, row.caught);
    // An empty raised string means that HandleException returned, so the requested state is the
    // result.
    EXPECT_EQ(outcome.raised.empty() ? BootstrapStateName(outcome.requested) : outcome.raised, row.expected)
        << row.what;
  }
}

// The recoveries leave their marks: self-update allowed, failures tolerated, retries counted,
// the agent's record reset for another update.
TEST_F(ExceptionHandlingTest, RecoveriesUpdateTheFlags) {
  // Launcher mode starts with agent_update_wanted unset, which the second client update failure
  // below needs in order to reach the agent update. The nine calls to Handle share one bootstrap
  // and stay just under the limit of ten; one more before the last would let the exception limit
  // raise the same "AGT 2300" and hide the retry rule.
  Arguments({"--locale=enUS", "--mode=launcher"});
  Bootstrap& bootstrap = Machine();
  EXPECT_FALSE(bootstrap.flags().self_update_allowed);
  Handle(bootstrap, STATE_EXTRACT_AGENT, WickstartException(41));
  EXPECT_TRUE(bootstrap.flags().self_update_allowed);

  // The first failure is merely tolerated and leads to the launch, so the agent's record must
  // still be untouched; the second one resets it.
  Handle(bootstrap, STATE_UPDATE_CLIENT, AgentException(2300));
  EXPECT_TRUE(bootstrap.flags().client_update_failure_tolerated);
  EXPECT_FALSE(peers_->WasCalled("ResetAgentRecord"));
  Handle(bootstrap, STATE_UPDATE_CLIENT, AgentException(2300));
  EXPECT_TRUE(bootstrap.flags().agent_update_wanted);
  EXPECT_TRUE(peers_->WasCalled("ResetAgentRecord"));

  Handle(bootstrap, STATE_UPDATE_AGENT, AgentException(2300));
  EXPECT_TRUE(bootstrap.flags().agent_update_failure_tolerated);
  EXPECT_TRUE(log_->Has("W [Main] Failed to update agent. Continuing on."));

  // Starts the count at a known value, so that the loop uses up exactly the four retries and the
  // call after it is the first one refused.
  bootstrap.flags().unregistered_client_retries = 0;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(Handle(bootstrap, STATE_CHECK_UNREGISTERED_CLIENT, AgentException(2300)).requested, STATE_CHECK_CLIENT);
    EXPECT_EQ(bootstrap.flags().unregistered_client_retries, i);
  }
  EXPECT_EQ(Handle(bootstrap, STATE_CHECK_UNREGISTERED_CLIENT, AgentException(2300)).raised, "AGT 2300");
}

// Nine exceptions are recovered from; the tenth is raised unchanged after the analytics report.
TEST_F(ExceptionHandlingTest, TenthExceptionEndsTheRun) {
  Arguments({"--locale=enUS"});
  Bootstrap& bootstrap = Machine();
  for (int i = 1; i <= 9; ++i) {
    // Agent error 1 converts to 92, and as the agent is not ready each round asks for the
    // extraction. No flag changes on this path, so only the count tells the tenth call from the
    // first nine.
    EXPECT_EQ(Handle(bootstrap, STATE_CHECK_CLIENT, AgentException(1)).requested, STATE_EXTRACT_AGENT) << i;
  }
  for (const std::string& call : peers_->analytics_calls())
    EXPECT_EQ(call.find("ReportErrorString"), std::string::npos);
  // The limit is applied before the conversion, hence "AGT 1" and not "WKS 92".
  EXPECT_EQ(Handle(bootstrap, STATE_CHECK_CLIENT, AgentException(1)).raised, "AGT 1") << "unconverted";
  EXPECT_EQ(bootstrap.flags().exception_count, 10);
  // Hexadecimal 5C is 92, logged by the earlier rounds that did get converted.
  EXPECT_TRUE(log_->Has("W [Main] Exception converted to: WickstartException(code=HVZTSLWKS0000005C, details={})"));
  // The report formats code(), the value shared by all agent exceptions: 3E8 is 1000, and the
  // agent's own code 1 does not appear in it.
  EXPECT_EQ(peers_->analytics_calls().back(),
            "ReportErrorString(2, Exceeded maximum exception count, HVZTSLWKS000003E8)");
}

// With the data volume nearly full every exception becomes "disk full", also a recoverable one.
TEST_F(ExceptionHandlingTest, LowFreeSpaceMakesEveryErrorDiskFull) {
  Arguments({"--locale=enUS"});
  machine_.space_low = true;
  Bootstrap& bootstrap = Machine();
  // Without the low space this call would ask for STATE_EXTRACT_AGENT and the next one for
  // STATE_UPDATE_WICKSTART, so both show that the space check comes before any recovery.
  EXPECT_EQ(Handle(bootstrap, STATE_CHECK_CLIENT, AgentException(1)).raised, "WKS 12");
  EXPECT_EQ(Handle(bootstrap, STATE_EXTRACT_AGENT, WickstartException(41)).raised, "WKS 12");
  EXPECT_EQ(bootstrap.flags().exception_count, 0) << "decided before the count";
}

// Through the main loop: a launcher whose launch fails updates the application and launches
// again.
TEST_F(ExceptionHandlingTest, MainLoopRecovers) {
  Arguments({"--locale=enUS", "--mode=launcher", "--tslndir=" + dir_ + "/platform"});
  // One failure is scripted, so the first launch raises 93 and the second succeeds. The client has
  // not been updated at that point, which makes OnClientLaunchFailed ask for the update.
  script_.agent.failures["LaunchClientToLaunch"] = {ScriptedFailure::Setup(93)};
  EXPECT_EQ(RunToEnd(), 0);
  const std::vector<std::string> states = log_->States();
  ASSERT_GE(states.size(), 5u);
  // Compares the end of the run alone, so the states before the client check may change without
  // breaking the test.
  EXPECT_EQ(std::vector<std::string>(states.end() - 5, states.end()),
            (std::vector<std::string>{"STATE_CHECK_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_UPDATE_CLIENT",
                                      "STATE_LAUNCH_CLIENT", "STATE_EXITING"}));
  // An exception that was recovered from must not reach the error screen.
  EXPECT_EQ(controller_->posted_error().code, "");
}

// A fatal error is posted with its localized message, details filled in.
TEST_F(ExceptionHandlingTest, MainLoopPostsAFatalError) {
  Arguments({"--locale=enUS", "--elevated"});
  // Error 2300 is tolerated once and leads to the launch, where 2602 is converted to 13 and
  // thrown, ending the run with that exit code.
  script_.agent.failures["UpdateClient"] = {ScriptedFailure::Agent(2300)};
  script_.agent.failures["LaunchClientToInstall"] = {ScriptedFailure::Agent(2602, {{"filename", "/t/Tessaline.exe"}})};
  EXPECT_EQ(RunToEnd(), 13);
  const std::vector<std::string> states = log_->States();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[states.size() - 2], "STATE_UPDATE_CLIENT");
  // The fatal error leaves the loop from the launch, so no STATE_EXITING follows in the log.
  EXPECT_EQ(states.back(), "STATE_LAUNCH_CLIENT") << "a tolerated update failure goes on to the launch";
  const HeadlessController::PostedError posted = controller_->posted_error();
  // Hexadecimal D is 13, the same number as the exit code.
  EXPECT_EQ(posted.code, "HVZTSLWKS0000000D");
  EXPECT_NE(posted.message.find("/t/Tessaline.exe"), std::string::npos) << posted.message;
  EXPECT_FALSE(posted.warning);
}

}  // namespace
}  // namespace Wickstart
