// The product driver against the patch-service stand-in and nginx serving builder-made trees,
// with an update engine of the test's own: which row and which servers it takes, what it hands
// the engine, how it maps the engine's reports, and what it makes of every failure of the
// patch service (only a complete response is a table; only a cancel is no error).
#include "setup/products/quarn_product.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/log_capture_test_support.h"
#include "setup/products/product_test_util.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"
#include "testing/patch-service/patch_service.h"

namespace Wickstart {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeEngine;
using testing_support::ReportedErrors;
using testing_support::SummaryValue;

// A match anywhere in a line is enough, so an expected text may include the "E [QuarnProduct] "
// prefix or leave it out.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Each test gets its own tree with both products, its own nginx for the objects and its own patch
// service for the tables. The temporary folder is declared first, so it is destroyed last, after
// the servers that use it.
class ProductDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    tree_ = dir_ / "tree";
    std::filesystem::create_directories(tree_);
    // nginx first: its address goes into the "cdns" tables.
    nginx_ = std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = tree_});
    netbench::WriteFile(dir_ / "agent-in/Agent.exe", "the agent");
    netbench::WriteFile(dir_ / "wks-in/Corvale-Setup.exe", "the setup");
    // The agent is published for two regions, which lets a test take away the row of one and watch
    // the fallback to the other. The summary is kept for the keys it names.
    agent_ = testing_support::BuildTree(tree_, dir_ / "agent-in",
                                        "--product agent --region us --region eu --build-id 3200 --server " +
                                            nginx_->BaseUrl() + " --product-config Windows,enUS");
    // Build 3100 is above the 3094 that SetupRecord claims as installed.
    wks_ = testing_support::BuildTree(
        tree_, dir_ / "wks-in",
        "--product wks --region us --branch mesk --build-id 3100 --server " + nginx_->BaseUrl());
    // The service is made after both builds, when the tree is complete.
    service_ = std::make_unique<patchservice::PatchService>(tree_);
  }

  // The region doubles as the branch. Any region but "us" gets "us" as its fallback branch, while
  // "us" itself is given none.
  ProductRecord AgentRecord(const std::string& region = "us") {
    ProductRecord record;
    record.product_code = "agent";
    record.region = region;
    record.branch = region;
    if (region != "us") record.fallback_branch = "us";
    record.install_folder = dir_ / "Agent";
    record.base_url = service_->BaseUrl(region) + "/agent";
    return record;
  }
  ProductRecord SetupRecord() {
    ProductRecord record;
    record.product_code = "wks";
    record.branch = "mesk";
    record.build = 3094;
    record.install_folder = dir_ / "Setup/mesk_2";
    // Without a product configuration the driver needs no parser, and Download uses the fixed tag
    // "Windows".
    record.needs_product_config = false;
    record.base_url = service_->BaseUrl("us") + "/wks";
    return record;
  }
  // Drivers made here share errors_ and the engine record, so a test that makes several sees the
  // errors of all of them in order.
  std::unique_ptr<QuarnProduct> Driver(const ProductRecord& record, FakeEngine::Script script = {}) {
    QuarnProduct::Options options;
    options.make_engine = FakeEngine::Factory(std::move(script), engine_);
    options.poll_interval = 20ms;
    std::unique_ptr<ProductConfigParser> parser;
    if (record.needs_product_config) parser = std::make_unique<JsonProductConfigParser>();
    return std::make_unique<QuarnProduct>(record, std::move(parser), errors_.Callback(), options);
  }
  // The first two pairs of digits of the key name the folders: a key starting with "abcd" lies at
  // ab/cd/ under its full name. Removing this file makes the driver turn to the patch service's
  // blob.
  std::string ConfigFile() {
    const std::string key = SummaryValue(agent_, "product-config");
    return tree_ + "/tpr/configs/data/" + key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key;
  }

  netbench::TempDir dir_;
  std::string tree_;
  std::unique_ptr<netbench::Nginx> nginx_;
  std::string agent_, wks_;  // the builds' summaries
  std::unique_ptr<patchservice::PatchService> service_;
  // Shared with the fake engines, so a test can still read what an engine was given once the
  // driver has dropped it.
  std::shared_ptr<FakeEngine::Record> engine_ = std::make_shared<FakeEngine::Record>();
  ReportedErrors errors_;
  std::vector<float> progress_;
  // Values pile up over calls, so a test that wants one call's progress clears the vector first.
  ProductDriver::ProgressFunction Progress() {
    return [this](float f) { progress_.push_back(f); };
  }
};

TEST_F(ProductDriverTest, SyncTakesTheBranchRowOnceAndDownloadHandsTheEngineItsInstallation) {
  ProductRecord record = SetupRecord();
  // The upper-case branch here and the backslashes below check that the driver normalises its
  // record when it is made, before any Sync.
  record.branch = "MESK";
  record.install_folder = dir_.path() + "\\Setup\\mesk_2";
  const auto driver = Driver(record);
  EXPECT_EQ(driver->record().branch, "mesk");
  EXPECT_EQ(driver->record().install_folder, dir_.path() + "/Setup/mesk_2");
  // Zero is the value by which Download recognises that no Sync has succeeded.
  EXPECT_EQ(driver->remote_build(), 0);
  ASSERT_TRUE(driver->Sync(Progress()));
  EXPECT_EQ(driver->remote_build(), 3100);
  EXPECT_EQ(driver->installed_build(), 3094);
  ASSERT_TRUE(driver->Sync(Progress()));
  // The second Sync reports 0 and 1 like the first, although it fetches nothing.
  EXPECT_EQ(progress_, (std::vector<float>{0, 1, 0, 1}));
  EXPECT_EQ(service_->RequestCount("/wks/versions"), 1u) << "a synchronised product fetches nothing again";
  // The region is part of the host name, so the Host header shows which region was asked.
  EXPECT_EQ(service_->Requests()[0].HeaderValue("Host"), "us.localhost:" + std::to_string(service_->port()));

  progress_.clear();
  ASSERT_TRUE(driver->Download(Progress()));
  EXPECT_EQ(errors_.code(), -1);
  EXPECT_EQ(progress_.front(), 0.0f);
  EXPECT_EQ(progress_.back(), 1.0f);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "Setup/mesk_2")) << "the install folder is made";
  // The engine record is guarded by its own mutex, so it is read under the lock.
  std::lock_guard<std::mutex> lock(engine_->mutex);
  EXPECT_EQ(engine_->params.installDirectory, dir_.path() + "/Setup/mesk_2");
  EXPECT_EQ(engine_->params.sourceDirectory, engine_->params.installDirectory);
  EXPECT_EQ(engine_->params.branch, "mesk");
  EXPECT_EQ(engine_->params.RollbackOnFailure, 1);
  // Download never sets this field, so the 1 is the default of the parameters reaching the engine
  // unchanged.
  EXPECT_EQ(engine_->params.UseTempForNew, 1);
  ASSERT_TRUE(engine_->row_found);
  // Download fills in neither the active flag nor the activation time; both come from the
  // installation table when the row is added and its branch made active.
  EXPECT_TRUE(engine_->row.Active);
  EXPECT_EQ(engine_->row.ActivationTime.size(), 20u);
  EXPECT_EQ(engine_->row.BuildKey.ToHex(), SummaryValue(wks_, "build-config"));
  EXPECT_EQ(engine_->row.CDNKey.ToHex(), SummaryValue(wks_, "cdn-config"));
  EXPECT_EQ(engine_->row.CDNPath, "tpr/corvale");
  EXPECT_EQ(engine_->row.CDNServers, std::vector<std::string>{nginx_->BaseUrl()});
  EXPECT_EQ(engine_->row.Tags, "Windows") << "the setup has no remote configuration";
}

TEST_F(ProductDriverTest, TheAgentsTagsComeFromItsConfigurationOnTheNetworkOrFromTheBlob) {
  struct Row {
    const char* what;
    bool config_on_network;
    bool blobs_without_all;
    std::string locale;
    std::string tags;
  };
  // The four rows cover both sources of the configuration, the unchecked blob and the added
  // locale. They share one service, so each row sets up the configuration file and the "blobs"
  // table anew.
  const Row rows[] = {
      {"configuration from the content network", true, false, "", "Windows enUS"},
      {"missing there: the blob, checked against blobs", false, false, "", "Windows enUS"},
      {"blobs without an \"all\" row: the blob unchecked", false, true, "", "Windows enUS"},
      {"the locale follows the tags", true, false, "deDE", "Windows enUS deDE"},
  };
  // Read before the loop because the second row deletes the file and the fourth needs it back.
  const std::string config = netbench::ReadFile(ConfigFile());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.config_on_network) {
      netbench::WriteFile(ConfigFile(), config);
    } else {
      std::filesystem::remove(ConfigFile());
    }
    if (row.blobs_without_all) {
      // This table has a row for "us" but none for "all", so there is no digest to hold the blob
      // against.
      service_->Serve("/agent/blobs", "Region!STRING:0|GameBlobMD5!HEX:16\nus|00112233445566778899aabbccddeeff\n");
    } else {
      service_->Restore("/agent/blobs");
    }
    // The service counts requests over all rows, so only the growth since this point belongs to
    // the current row.
    const size_t blob_fetches = service_->RequestCount("/agent/blob/game");
    testing_support::LogCapture log;
    ProductRecord record = AgentRecord();
    record.locale = row.locale;
    const auto driver = Driver(record);
    ASSERT_TRUE(driver->Sync(Progress()));
    EXPECT_EQ(driver->remote_build(), 3200);
    ASSERT_TRUE(driver->Download(Progress()));
    EXPECT_EQ(errors_.code(), -1);
    std::lock_guard<std::mutex> lock(engine_->mutex);
    EXPECT_EQ(engine_->row.Tags, row.tags);
    // The blob must be fetched exactly when the network lacks the configuration; a fetch in the
    // first or last row would fail here.
    EXPECT_EQ(service_->RequestCount("/agent/blob/game") > blob_fetches, !row.config_on_network);
    // Only the third row may log this line, which quotes the start of the table served above.
    EXPECT_EQ(Contains(log.Lines(), "Failed to parse blobs file for agent. Content: \"Region!STRING:0|"),
              row.blobs_without_all);
  }
}

TEST_F(ProductDriverTest, BranchAndRegionRowsWithTheirFallbacks) {
  // The branch "eu" without its row: the fallback "us".
  service_->WithoutRow("agent", "versions", "eu");
  // This record has the branch "eu" and the fallback "us". Sync reads only "versions", so the
  // "cdns" row can wait to be removed until Sync is done.
  auto driver = Driver(AgentRecord("eu"));
  ASSERT_TRUE(driver->Sync(Progress()));
  EXPECT_EQ(driver->remote_build(), 3200);
  // The region "eu" without its "cdns" row: the row "us".
  service_->WithoutRow("agent", "cdns", "eu");
  ASSERT_TRUE(driver->Download(Progress()));
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    // The keys came from the row "us", yet the engine's row is filed under the branch that was
    // asked for.
    EXPECT_EQ(engine_->row.Branch, "eu");
    EXPECT_EQ(engine_->row.CDNServers, std::vector<std::string>{nginx_->BaseUrl()});
  }
  EXPECT_EQ(errors_.code(), -1);

  // Neither the branch nor the fallback: 2, and nothing published.
  service_->WithoutRow("agent", "versions", "us");
  testing_support::LogCapture log;
  // The new driver has no result from before, so it must fetch the table that now lacks its row.
  driver = Driver(AgentRecord("us"));
  EXPECT_FALSE(driver->Sync(Progress()));
  EXPECT_EQ(errors_.code(), 2);
  EXPECT_EQ(driver->remote_build(), 0);
  EXPECT_TRUE(Contains(log.Lines(), "E [QuarnProduct] Branch not found in build config, us"));
  EXPECT_TRUE(Contains(log.Lines(), "E [QuarnProduct] Failed to download versions file"));

  // The region "us" missing from "cdns": 2 without a second lookup.
  service_->Restore("/agent/versions");
  service_->WithoutRow("agent", "cdns", "us");
  driver = Driver(AgentRecord("us"));
  ASSERT_TRUE(driver->Sync(Progress()));
  EXPECT_FALSE(driver->Download(Progress()));
  // The failed Sync above has already left an error in errors_, so only the last entry belongs to
  // this Download.
  EXPECT_EQ(errors_.errors().back().first, 2);
  EXPECT_TRUE(Contains(log.Lines(), "Region not found in config, us"));
  // The region is already "us", so a fallback to "us" would repeat the same lookup, and no message
  // about one may appear.
  EXPECT_FALSE(Contains(log.Lines(), "Fallback region not found"));
}

// What each failure of the patch service is reported as; none of them yields a table.
TEST_F(ProductDriverTest, FailuresOfThePatchServiceAndWhatTheyReport) {
  struct Row {
    const char* what;
    // Applied to a service made for the row, before the driver sends its first request.
    std::function<void(patchservice::PatchService&)> misbehave;
    int code;
  };
  // An empty file is 3 and a table over the size limit is 2. The cases where no server gave a
  // complete answer are all 4.
  const Row rows[] = {
      {"empty file", [](auto& s) { s.Serve("/agent/versions", ""); }, 3},
      // The downloader gives up on a resource no server has: no server was available.
      {"not found", [](auto& s) { s.Status("/agent/versions", 404); }, 4},
      {"server error", [](auto& s) { s.Status("/agent/versions", 500); }, 4},
      {"body cut short", [](auto& s) { s.CutShort("/agent/versions"); }, 4},
      {"larger than a table may be", [](auto& s) { s.Serve("/agent/versions", std::string(70000, 'x')); }, 2},
      {"connection refused", [](auto& s) { s.Refuse(true); }, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new service for each row keeps one failure from leaking into the next. The record is made
    // afterwards, since its address comes from this service.
    service_ = std::make_unique<patchservice::PatchService>(tree_);
    row.misbehave(*service_);
    ReportedErrors errors;
    QuarnProduct::Options options;
    // The oversized row serves 70000 bytes, which is 4464 over this limit; the other bodies stay
    // below it.
    options.max_file_size = 65536;
    options.make_engine = FakeEngine::Factory({}, engine_);
    QuarnProduct driver(AgentRecord(), std::make_unique<JsonProductConfigParser>(), errors.Callback(), options);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(driver.Sync(Progress()));
    EXPECT_EQ(errors.code(), row.code);
    EXPECT_EQ(driver.remote_build(), 0);
    // A wide bound that catches a Sync which keeps trying without end, not a measure of speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  }
}

TEST_F(ProductDriverTest, ABlobWhoseDigestDiffersIsNoConfiguration) {
  // With the configuration gone from the network, the corrupted blob is the only source left.
  std::filesystem::remove(ConfigFile());
  service_->CorruptBlob("agent");
  testing_support::LogCapture log;
  const auto driver = Driver(AgentRecord());
  ASSERT_TRUE(driver->Sync(Progress()));
  EXPECT_FALSE(driver->Download(Progress()));
  EXPECT_EQ(errors_.code(), 2);
  EXPECT_EQ(engine_->made, 0) << "no engine runs without the configuration";
  // Both digests are in the log: the one received and the one expected.
  const std::string served = netbench::Md5Hex(service_->FileBody("/agent/blob/game") + " ");
  // The corrupted answer is the blob with one space added, while FileBody still gives the intact
  // text. The two digests therefore differ, and the log must name them in this order.
  const std::string expected = netbench::Md5Hex(service_->FileBody("/agent/blob/game"));
  EXPECT_TRUE(Contains(log.Lines(), "Blob md5 mismatch, got=" + served + " expected=" + expected)) << served;
  EXPECT_TRUE(Contains(log.Lines(), "Failed to obtain product config blob file"));
}

TEST_F(ProductDriverTest, ConfigurationsTheDriverRefuses) {
  struct Row {
    const char* what;
    std::string config;
  };
  // Each configuration has one defect. The third is otherwise complete, with tags and an update
  // method, so only the method's value can be the reason for the refusal.
  const Row rows[] = {
      {"no tags", R"({"all": {"config": {"update_method": "containerless_qdpn"}}})"},
      {"no update method", R"({"platform": {"win": {"config": {"tags": ["Windows"]}}}})"},
      {"another update method",
       R"({"all": {"config": {"update_method": "other"}}, "platform": {"win": {"config": {"tags": ["Windows"]}}}})"},
      {"no JSON", "{\"all\": "},
  };
  // While this file exists the driver would take it and never ask for the blobs served below.
  std::filesystem::remove(ConfigFile());
  service_->Restore("/agent/blobs");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Without "blobs" the blob is taken unchecked.
    service_->Status("/agent/blobs", 404);
    service_->Serve("/agent/blob/game", row.config);
    ReportedErrors errors;
    QuarnProduct::Options options;
    options.make_engine = FakeEngine::Factory({}, engine_);
    QuarnProduct driver(AgentRecord(), std::make_unique<JsonProductConfigParser>(), errors.Callback(), options);
    // Sync does not look at the configuration, so it succeeds in every row and the refusal comes
    // from Download.
    ASSERT_TRUE(driver.Sync(Progress()));
    EXPECT_FALSE(driver.Download(Progress()));
    EXPECT_EQ(errors.code(), 2);
  }
  // Checked once after the loop, as the rows share the engine record: none of the four may have
  // made an engine.
  EXPECT_EQ(engine_->made, 0);
}

TEST_F(ProductDriverTest, DownloadAheadOfSyncAndInstallFolders) {
  auto driver = Driver(SetupRecord());
  // Without a Sync the remote build is still 0, and Download gives up before it prepares the
  // folder or asks for "cdns".
  EXPECT_FALSE(driver->Download(Progress()));
  EXPECT_EQ(errors_.code(), 1);
  EXPECT_EQ(service_->Requests().size(), 0u) << "nothing is fetched";

  // These calls need no driver. The results are 9 for a folder that is not supported, 8 for one
  // that cannot be created and 0 for one that is ready.
  EXPECT_EQ(QuarnProduct::PrepareInstallDir(""), 9);
  EXPECT_EQ(QuarnProduct::PrepareInstallDir("//server/share/Agent"), 9);
  EXPECT_EQ(QuarnProduct::PrepareInstallDir(dir_ / "a/b/c"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "a/b/c"));
  netbench::WriteFile(dir_ / "plain", "x");
  EXPECT_EQ(QuarnProduct::PrepareInstallDir(dir_ / "plain"), 0) << "a plain file counts as prepared";
  // The parent is a plain file, so the folder cannot be created and nothing exists at the path
  // either.
  EXPECT_EQ(QuarnProduct::PrepareInstallDir(dir_ / "plain/below"), 8);

  ProductRecord record = SetupRecord();
  record.install_folder = "//server/share/Setup";
  driver = Driver(record);
  // Sync ignores the install folder, so the network path is refused only in Download.
  ASSERT_TRUE(driver->Sync(Progress()));
  EXPECT_FALSE(driver->Download(Progress()));
  // The first entry is the early Download of the other driver; the second carries the refused
  // folder as its text.
  ASSERT_EQ(errors_.errors().size(), 2u);
  EXPECT_EQ(errors_.errors()[1], std::make_pair(9, std::string("//server/share/Setup")));
}

TEST_F(ProductDriverTest, ProgressOfTheEngineAndItsErrors) {
  // Code 10 sets the file and the totals; 11 counts from the file's base; total 0 keeps the
  // fraction; codes outside 0 to 12 are logged.
  std::vector<float> seen;
  FakeEngine::Script script;
  using Step = FakeEngine::Step;
  // 100 of 400 gives 0.25. Code 11 adds its 100 to the file's base of 100, so 200 of 400 gives
  // 0.5, and its own total of 999 is ignored. Code 13 changes nothing, and the last step has total
  // 0, so 0.5 stays.
  script.steps = {Step::Progress(1),
                  Step::Progress(10),
                  Step::Progress(10, "Agent.exe", 100, 400),
                  Step::Progress(11, "", 100, 999),
                  Step::Progress(13),
                  Step::Progress(10, "Data/x", 300, 0)};
  testing_support::LogCapture log;
  auto driver = Driver(SetupRecord(), script);
  ASSERT_TRUE(driver->Sync(Progress()));
  ASSERT_TRUE(driver->Download([&](float f) { seen.push_back(f); }));
  EXPECT_EQ(seen.front(), 0.0f);
  EXPECT_EQ(seen.back(), 1.0f);
  // Download samples the fraction once per poll, so which steps it catches depends on timing. The
  // test therefore checks only that no other value appears.
  for (float f : seen) EXPECT_TRUE(f == 0.0f || f == 0.25f || f == 0.5f || f == 1.0f) << f;
  EXPECT_TRUE(Contains(log.Lines(), "Unhandled QDPN progress code=13"));
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    // All six steps are answered with "go on", the unknown code 13 included.
    EXPECT_EQ(engine_->answers, std::vector<bool>(6, true));
  }

  // Each engine error as the driver reports it, with the last file's name.
  const std::pair<int, int> codes[] = {{2, 5},  {3, 5},   {4, 5},   {6, 5}, {7, 5},  {9, 5},  {8, 7}, {13, 6},
                                       {14, 6}, {15, 10}, {16, 10}, {1, 1}, {10, 1}, {11, 1}, {12, 1}};
  // Engine error 8 comes back as 7, and 15 and 16 both as 10. The codes 1, 10, 11 and 12 have no
  // case of their own and end as 1.
  for (const auto& [engine_code, reported] : codes) {
    SCOPED_TRACE(engine_code);
    FakeEngine::Script failing;
    // The progress step comes first so that the status knows a file name. The report then carries
    // "Agent.exe", while the engine's own text goes to the log.
    failing.steps = {Step::Progress(10, "Agent.exe", 1, 2), Step::Error(engine_code, "Failed to install - error: x")};
    failing.succeeds = false;
    ReportedErrors errors;
    QuarnProduct::Options options;
    options.make_engine = FakeEngine::Factory(failing, engine_);
    options.poll_interval = 5ms;
    // The parser may be null because the setup's record needs no product configuration.
    QuarnProduct failing_driver(SetupRecord(), nullptr, errors.Callback(), options);
    ASSERT_TRUE(failing_driver.Sync(Progress()));
    EXPECT_FALSE(failing_driver.Download(Progress()));
    ASSERT_EQ(errors.errors().size(), 1u);
    EXPECT_EQ(errors.errors()[0], std::make_pair(reported, std::string("Agent.exe")));
  }
  EXPECT_TRUE(Contains(log.Lines(), "E [QuarnProduct] QDPN Error: code=8 message=Failed to install - error: x"));
  EXPECT_TRUE(Contains(log.Lines(), "E [QuarnProduct] Unhandled QDPN error=11"));

  // An engine that cannot be made or started: 1.
  for (const bool made : {false, true}) {
    ReportedErrors errors;
    QuarnProduct::Options options;
    FakeEngine::Script no_start;
    no_start.start_fails = true;
    // The first pass uses a factory that returns no engine, the second an engine whose Start
    // fails; Download must report both the same way.
    options.make_engine = made ? FakeEngine::Factory(no_start, engine_)
                               : UpdateEngineFactory([](const quarn::ContainerlessUpdateParams&) { return nullptr; });
    QuarnProduct broken(SetupRecord(), nullptr, errors.Callback(), options);
    ASSERT_TRUE(broken.Sync(Progress()));
    EXPECT_FALSE(broken.Download(Progress()));
    EXPECT_EQ(errors.code(), 1);
  }
}

// CancelAll from another thread ends a fetch that the patch service never answers, at once and
// without an error; the driver stays cancelled.
TEST_F(ProductDriverTest, CancelAllEndsAStalledFetchAtOnce) {
  service_->Stall("/wks/versions");
  const auto driver = Driver(SetupRecord());
  // Sync blocks on the stalled answer, so it runs on a thread of its own and leaves this one free
  // to cancel.
  auto sync = std::async(std::launch::async, [&] { return driver->Sync([](float) {}); });
  // Waiting for the request to arrive makes sure the cancel interrupts a fetch under way and not
  // one that has yet to start.
  ASSERT_TRUE(service_->WaitForRequests(1, 30s));
  const auto cancelled_at = std::chrono::steady_clock::now();
  driver->CancelAll();
  ASSERT_EQ(sync.wait_for(10s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  // The limit is tight on purpose: a fetch that ended through a timeout rather than the cancel
  // should not pass.
  EXPECT_LT(took, 200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(sync.get()) << "a cancelled Sync is no failure";
  // Sync returned true, but no table arrived, so the remote build stays 0.
  EXPECT_EQ(driver->remote_build(), 0);
  EXPECT_EQ(errors_.code(), -1);
  EXPECT_TRUE(driver->Sync([](float) {}));
  EXPECT_EQ(service_->RequestCount("/wks/versions"), 1u) << "no fetch after the cancel";
}

TEST_F(ProductDriverTest, CancelAllDuringTheUpdateCancelsTheEngineInEveryPass) {
  FakeEngine::Script script;
  // The fake engine keeps running until it is cancelled, so Download can only end if the cancel
  // reaches it.
  script.until_cancelled = true;
  script.steps = {FakeEngine::Step::Progress(10, "Agent.exe", 0, 10)};
  const auto driver = Driver(SetupRecord(), script);
  // The worker's thread: the one that pumps the driver's network.
  auto download =
      std::async(std::launch::async, [&] { return driver->Sync([](float) {}) && driver->Download([](float) {}); });
  // Once the step has been played the engine is running, so the cancel lands in Download's polling
  // loop and not in an earlier fetch.
  ASSERT_TRUE(engine_->WaitUntilPlayed(30s));
  driver->CancelAll();
  ASSERT_EQ(download.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(download.get());
  // The loop may cancel the engine in more than one pass before it stops, so the exact number is
  // left open.
  EXPECT_GE(engine_->cancels, 1);
  EXPECT_EQ(errors_.code(), -1) << "a cancel is no error";
  // The engine's next progress is answered "stop".
  quarn::ContainerlessReporter* reporter = nullptr;
  {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    // Only the pointer is copied under the lock. It belongs to the driver, which is still alive
    // here, so it can be called after Download has returned.
    reporter = engine_->params.reporter;
  }
  // The driver stays cancelled after the run, so even a late report is answered with false.
  EXPECT_FALSE(reporter->OnProgress(10, "x", 1, 2, 0, 0, 1));
}

}  // namespace
}  // namespace Wickstart
