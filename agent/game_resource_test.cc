/*
 * Checks how a game resource, its operations and their policies fit together, and how the game
 * data reports changes. No agent is contacted: the tests call the resource directly and then look
 * at phases, response URIs and the policies found in the handler. Resources made with the games
 * list disabled start with no policies, which leaves only those a test asks for. Tests that
 * register policies end with Clear, because a policy's message holds references to the objects
 * under test.
 */
#include "agent/game_resource.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "agent/install_operation.h"
#include "agent/operations.h"
#include "agent/protocol/reply_test_util.h"

namespace Agent {
namespace {

using testing_util::ReadReply;

class GameResourceTest : public ::testing::Test {
 protected:
  // A clock that only moves when told, so that no policy falls due by itself.
  PolicyHandlerRef handler_{new PolicyHandler([this] { return now_; })};
  // No test changes this value, so time stands still and a policy can only become due by being
  // triggered or newly registered.
  uint64_t now_ = 10'000'000'000ull;
};

TEST_F(GameResourceTest, ANewResourceChecksItsVersionAndWatchesItsStatus) {
  GameResourceRef resource(new GameResource("g1", handler_.get(), false));
  EXPECT_EQ(resource->Link(), "/game/g1");
  EXPECT_TRUE(handler_->Find(PolicyKey("game data g1")));
  OperationRef version = resource->FindOperation(OP_VERSION);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->phase(), PHASE_START);
  // The key is the uid, a space and the operation's name.
  PolicyRef policy = handler_->Find(PolicyKey("g1 Version"));
  ASSERT_TRUE(policy);
  // One hour in microseconds: 3600 s * 1,000,000.
  EXPECT_EQ(policy->interval, 3600000000ull);
  // The trigger makes the first check run without waiting for that hour.
  EXPECT_TRUE(policy->triggered);
  handler_->Clear();
}

TEST_F(GameResourceTest, GamesListDisabledStartsNothing) {
  GameResourceRef resource(new GameResource("g1", handler_.get(), true));
  std::vector<PolicyRef> due;
  handler_->CollectDue(&due);
  // Neither the version check nor the status poll was registered, so nothing is due even at the
  // start.
  EXPECT_TRUE(due.empty());
  EXPECT_FALSE(resource->FindOperation(OP_VERSION));
  // The valid path makes no difference: the call returns before it looks at the links, so no
  // install operation appears below.
  EXPECT_FALSE(resource->UpdateOperationLinks({{"install", "/jobs/1"}}));
  EXPECT_FALSE(resource->FindOperation(OP_INSTALL_OR_UPDATE));
}

TEST_F(GameResourceTest, OperationsByTypeWithTheirPolicies) {
  GameResourceRef resource(new GameResource("g1", handler_.get(), true));
  OperationRef install = resource->GetOrCreateOperation(OP_INSTALL_OR_UPDATE, true);
  // The second call asks for start = false but gets the same object, since start matters only when
  // an operation is made.
  EXPECT_EQ(resource->GetOrCreateOperation(OP_INSTALL_OR_UPDATE, false).get(), install.get());
  EXPECT_NE(dynamic_cast<InstallOperation*>(install.get()), nullptr);
  EXPECT_EQ(install->Key(), PolicyKey("g1 Update"));
  // Written in other letter case on purpose: policy keys match regardless of case.
  PolicyRef policy = handler_->Find(PolicyKey("G1 update"));
  ASSERT_TRUE(policy);
  // The interval of -1 passed at registration ends up as 4294967295 ms, the largest unsigned
  // 32-bit value, times 1000 for microseconds. That is about 49 days.
  EXPECT_EQ(policy->interval, 4294967295000ull);  // only when triggered
  struct Row {
    int type;
    const char* name;
    bool exempt;
    int phase;
  } rows[] = {
      {OP_VERSION, "Version", true, PHASE_START},
      {OP_EXECUTE, "Execute", true, PHASE_START},
      {OP_REPAIR, "Ignored", true, PHASE_IDLE},
      {OP_UNINSTALL, "Uninstall", true, PHASE_START},
      {OP_DELETE_INSTALL_RESOURCE, "delinstallres", true, PHASE_START},
      {OP_BACKGROUND_DOWNLOAD, "backfill", true, PHASE_START},
      {OP_REGISTER, "Register", false, PHASE_START},
      {OP_CREATE_SHORTCUT, "CreateShortcut", true, PHASE_START},
  };
  for (const Row& row : rows) {
    OperationRef operation = resource->GetOrCreateOperation(row.type, true);
    EXPECT_EQ(operation->Type(), row.type);
    EXPECT_STREQ(operation->Name(), row.name);
    EXPECT_EQ(operation->exempt, row.exempt) << row.name;
    // The repair row stays idle although it too was made with start = true.
    EXPECT_EQ(operation->phase(), row.phase) << row.name;
  }
  // Suspension leaves exempt operations alone; the install is not exempt.
  resource->SuspendOperations();
  EXPECT_EQ(install->phase(), PHASE_SUSPEND);
  // The background download is exempt as well, so it is still in PHASE_START when the next step
  // begins.
  EXPECT_EQ(resource->FindOperation(OP_EXECUTE)->phase(), PHASE_START);
  // An install or a launch suspends the background download.
  resource->SuspendOperationsOfType(2);
  // Reason 2 is neither SUSPEND_FOR_INSTALL (1) nor SUSPEND_FOR_LAUNCH (3), so the call returns
  // without touching the operation.
  EXPECT_EQ(resource->FindOperation(OP_BACKGROUND_DOWNLOAD)->phase(), PHASE_START);
  resource->SuspendOperationsOfType(SUSPEND_FOR_LAUNCH);
  EXPECT_EQ(resource->FindOperation(OP_BACKGROUND_DOWNLOAD)->phase(), PHASE_SUSPEND);
  handler_->Clear();
}

TEST_F(GameResourceTest, OperationLinksOfTheStatus) {
  GameResourceRef resource(new GameResource("g1", handler_.get(), false));
  // Each name creates its operation with start = false, and a new response URI makes the result
  // true.
  EXPECT_TRUE(resource->UpdateOperationLinks({{"install", "/jobs/1"}, {"backfill", "/jobs/2"}, {"repair", "/jobs/3"}}));
  OperationRef install = resource->FindOperation(OP_INSTALL_OR_UPDATE);
  ASSERT_TRUE(install);
  EXPECT_EQ(install->phase(), PHASE_POLL);  // made to poll the job
  EXPECT_EQ(install->response_uri, "/jobs/1");
  EXPECT_EQ(resource->FindOperation(OP_BACKGROUND_DOWNLOAD)->response_uri, "/jobs/2");
  // A link does not wake the repair operation: it is created but does not poll.
  EXPECT_EQ(resource->FindOperation(OP_REPAIR)->phase(), PHASE_IDLE);
  // "update" leads to the same operation as "install", which already has /jobs/1, so nothing
  // changes.
  EXPECT_FALSE(resource->UpdateOperationLinks({{"update", "/jobs/1"}}));
  // A link that is no path on the agent is not followed.
  EXPECT_FALSE(resource->UpdateOperationLinks({{"install", "http://elsewhere.invalid/x"}, {"gamesession", "../x"}}));
  EXPECT_EQ(install->response_uri, "/jobs/1");
  // The path check comes before GetOrCreateOperation, so a refused link does not even create an
  // operation.
  EXPECT_FALSE(resource->FindOperation(OP_EXECUTE));
  handler_->Clear();
}

TEST_F(GameResourceTest, InstallSettingsThatNeedTheInstallTriggerIt) {
  GameResourceRef resource(new GameResource("g1", handler_.get(), true));
  EXPECT_EQ(resource->UpdateInstallSettings(ReadReply(R"({"expansionLevel":2})")), SETTINGS_RECORDED);
  // A setting that is only recorded must not create the install operation as a side effect.
  EXPECT_FALSE(resource->FindOperation(OP_INSTALL_OR_UPDATE));
  EXPECT_EQ(resource->UpdateInstallSettings(ReadReply(R"({"force_interrupt":true})")), SETTINGS_RESTART_INSTALL);
  ASSERT_TRUE(resource->FindOperation(OP_INSTALL_OR_UPDATE));
  // Made only after the last UpdateInstallSettings call, which locks the same mutex; a handle held
  // across that call would block this thread forever.
  ScopedGameDataHandle handle(resource->data());
  // The level from the first call is still there after the second, so settings are merged and not
  // replaced.
  EXPECT_EQ(handle.InstallSettings().expansion_level, 2);
  handler_->Clear();
}

TEST(GameDataTest, StatusUpdatesAndBinaries) {
  auto data = std::make_shared<GameData>("g1");
  EXPECT_EQ(data->status_key(), PolicyKey("game data g1"));
  ScopedGameDataHandle handle(data);
  // Null because the status has no data yet; the same check after the first update is null because
  // there are no binaries.
  EXPECT_EQ(handle.FindGameBinary(), nullptr);
  GameStatus status;
  // The same as the defaults: no change, but the status now has data.
  EXPECT_FALSE(handle.UpdateStatus(status));
  EXPECT_TRUE(handle.Status().has_data);
  EXPECT_EQ(handle.FindGameBinary(), nullptr);
  status.binaries[""] = GameBinary{"top", "", {}};
  EXPECT_TRUE(handle.UpdateStatus(status));
  // With no "game" entry, the one under the empty name is used.
  EXPECT_EQ(handle.FindGameBinary()->relative_path, "top");
  status.binaries["game"] = GameBinary{"game", "", {}};
  EXPECT_TRUE(handle.UpdateStatus(status));
  // Both entries exist now, and "game" is preferred.
  EXPECT_EQ(handle.FindGameBinary()->relative_path, "game");
  // The shared container does not count as a change.
  status.shared_container.subpath = "s";
  EXPECT_FALSE(handle.UpdateStatus(status));
  EXPECT_TRUE(handle.SetInstalled(true));
  EXPECT_FALSE(handle.SetInstalled(true));
  EXPECT_TRUE(handle.SetPlayable(true));
  EXPECT_FALSE(handle.SetPlayable(true));
}

TEST(GameDataTest, HandleOnDataThatIsGoneThrows) {
  std::weak_ptr<GameData> weak;
  {
    PolicyHandlerRef handler(new PolicyHandler());
    GameResourceRef resource(new GameResource("g1", handler.get(), true));
    // The games list is disabled, so no status policy holds a reference to the resource, and the
    // data can go when the block ends.
    weak = resource->weak_data();
    // Declared last and so destroyed first: it unlocks and drops its share before the resource
    // goes.
    ScopedGameDataHandle handle(weak);
    EXPECT_FALSE(handle.Status().installed);
  }
  // The exception comes from turning the expired weak reference into a shared one, before any
  // mutex is touched.
  EXPECT_THROW(ScopedGameDataHandle handle(weak), std::bad_weak_ptr);
}

}  // namespace
}  // namespace Agent
