// The product driver with the content library's update engine, against nginx serving
// builder-made trees and the patch-service stand-in: the agent lands in its folder and its
// versioned folder, a newer setup in the setup's folder, the next build updates, and failures
// and cancels end cleanly.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "setup/locator/versioned_folders.h"
#include "setup/log_capture_test_support.h"
#include "setup/products/product_test_util.h"
#include "setup/products/quarn_product.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"
#include "testing/patch-service/patch_service.h"

namespace Wickstart {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ReportedErrors;

std::string Sample(size_t size, char seed) {
  std::string out;
  for (size_t i = 0; out.size() < size; ++i) out += std::to_string(i * static_cast<unsigned char>(seed)) + " sample\n";
  out.resize(size);
  return out;
}

class ProductEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    tree_ = dir_ / "tree";
    fs::create_directories(tree_);
  }
  // nginx first: its address goes into the "cdns" tables.
  void Serve(const std::string& server_config = "") {
    nginx_ = std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = tree_, .server_config = server_config});
  }
  std::string Build(const std::string& input, const std::string& arguments) {
    const std::string summary = testing_support::BuildTree(tree_, input, arguments + " --server " + nginx_->BaseUrl());
    if (service_) {
      service_->Reload();
    } else {
      service_ = std::make_unique<patchservice::PatchService>(tree_);
    }
    return summary;
  }
  ProductRecord AgentRecord() {
    ProductRecord record;
    record.product_code = "agent";
    record.branch = "us";
    record.install_folder = dir_ / "ProgramData/Tessaline/Agent";
    record.base_url = service_->BaseUrl("us") + "/agent";
    return record;
  }
  ProductRecord SetupRecord() {
    ProductRecord record;
    record.product_code = "wks";
    record.branch = "mesk";
    record.build = 3094;
    record.install_folder = dir_ / "ProgramData/Tessaline/Setup/mesk_2";
    record.needs_product_config = false;
    record.base_url = service_->BaseUrl("us") + "/wks";
    return record;
  }
  std::unique_ptr<QuarnProduct> Driver(const ProductRecord& record) {
    std::unique_ptr<ProductConfigParser> parser;
    if (record.needs_product_config) parser = std::make_unique<JsonProductConfigParser>();
    QuarnProduct::Options options;
    options.poll_interval = 20ms;
    return std::make_unique<QuarnProduct>(record, std::move(parser), errors_.Callback(), options);
  }
  // Sync and Download on one thread, as the worker does; the last progress seen.
  bool SyncAndDownload(QuarnProduct& driver, float* last = nullptr) {
    float seen = -1;
    const bool ok = driver.Sync([](float) {}) && driver.Download([&](float f) { seen = f; });
    if (last) *last = seen;
    return ok;
  }

  netbench::TempDir dir_;
  std::string tree_;
  std::unique_ptr<netbench::Nginx> nginx_;
  std::unique_ptr<patchservice::PatchService> service_;
  ReportedErrors errors_;
};

TEST_F(ProductEngineTest, TheAgentLandsInItsFolderAndItsVersionedFolderAndTheNextBuildUpdatesIt) {
  Serve();
  const std::string agent =
      netbench::ReadFile(std::string(std::getenv("CORVALE_BINARY_DIR")) + "/testing/agent/Agent.exe");
  netbench::WriteFile(dir_ / "in/Agent.exe", agent);
  netbench::WriteFile(dir_ / "in/Agent.3200/Agent.exe", agent);
  netbench::WriteFile(dir_ / "in/Data/notes.txt", Sample(200000, 3));
  Build(dir_ / "in", "--product agent --build-id 3200 --product-config Windows --frame Z:64K");

  auto driver = Driver(AgentRecord());
  float last = 0;
  ASSERT_TRUE(SyncAndDownload(*driver, &last)) << errors_.code();
  EXPECT_EQ(errors_.code(), -1);
  EXPECT_EQ(driver->remote_build(), 3200);
  EXPECT_EQ(last, 1.0f);
  const std::string folder = dir_ / "ProgramData/Tessaline/Agent";
  EXPECT_EQ(netbench::Md5OfFile(folder + "/Agent.exe"), netbench::Md5Hex(agent));
  EXPECT_EQ(netbench::Md5OfFile(folder + "/Agent.3200/Agent.exe"), netbench::Md5Hex(agent));
  EXPECT_EQ(netbench::ReadFile(folder + "/Data/notes.txt"), Sample(200000, 3));
  EXPECT_EQ(FindVersionedAppFolder(folder + "/Agent.exe", 1).build, 3200) << "the locator sees the installed build";
  // The programs can be started; the other files are plain.
  EXPECT_EQ(access((folder + "/Agent.exe").c_str(), X_OK), 0);
  EXPECT_EQ(access((folder + "/Agent.3200/Agent.exe").c_str(), X_OK), 0);
  EXPECT_NE(access((folder + "/Data/notes.txt").c_str(), X_OK), 0);

  // The next build: a new versioned folder and changed data; what did not change stays.
  netbench::WriteFile(dir_ / "in/Agent.3201/Agent.exe", agent);
  netbench::WriteFile(dir_ / "in/Data/notes.txt", Sample(150000, 7));
  Build(dir_ / "in", "--product agent --build-id 3201 --product-config Windows");
  driver = Driver(AgentRecord());
  ASSERT_TRUE(SyncAndDownload(*driver)) << errors_.code();
  EXPECT_EQ(driver->remote_build(), 3201);
  EXPECT_EQ(netbench::ReadFile(folder + "/Data/notes.txt"), Sample(150000, 7));
  EXPECT_EQ(FindVersionedAppFolder(folder + "/Agent.exe", 1).build, 3201);
}

TEST_F(ProductEngineTest, ANewerSetupLandsInTheSetupsFolder) {
  Serve();
  const std::string setup = Sample(300000, 5);
  netbench::WriteFile(dir_ / "in/Corvale-Setup.exe", setup);
  Build(dir_ / "in", "--product wks --branch mesk --build-id 3100");
  const auto driver = Driver(SetupRecord());
  ASSERT_TRUE(SyncAndDownload(*driver)) << errors_.code();
  EXPECT_GT(driver->remote_build(), driver->installed_build());
  EXPECT_EQ(netbench::ReadFile(dir_ / "ProgramData/Tessaline/Setup/mesk_2/Corvale-Setup.exe"), setup);
  EXPECT_EQ(errors_.code(), -1);
}

// A plain file where the install folder should be counts as prepared; the engine then fails on
// it and says so, and the file stays as it was.
TEST_F(ProductEngineTest, APlainFileInPlaceOfTheFolderFailsCleanly) {
  Serve();
  netbench::WriteFile(dir_ / "in/Agent.exe", Sample(50000, 1));
  Build(dir_ / "in", "--product agent --product-config Windows");
  netbench::WriteFile(dir_ / "ProgramData/Tessaline/Agent", "a file");
  testing_support::LogCapture log;
  const auto driver = Driver(AgentRecord());
  EXPECT_FALSE(SyncAndDownload(*driver));
  bool engine_said = false;
  for (const std::string& line : log.Lines())
    engine_said |= line.find("E [QuarnProduct] QDPN Error: code=11 message=Failed to cleanup, rollback") == 0;
  EXPECT_TRUE(engine_said);
  ASSERT_EQ(errors_.errors().size(), 1u);
  // The files cannot be put in place: the engine undoes its work (its error 11), the driver's 1.
  EXPECT_EQ(errors_.errors()[0].first, QuarnProduct::kGeneric) << errors_.errors()[0].second;
  EXPECT_EQ(netbench::ReadFile(dir_ / "ProgramData/Tessaline/Agent"), "a file");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "ProgramData/Tessaline"), fs::directory_iterator()), 1);
}

// Objects missing from the content network: the engine's error comes back as the driver's 5,
// and nothing is left in the folder.
TEST_F(ProductEngineTest, MissingObjectsAreTheEnginesErrorAndLeaveNothing) {
  Serve();
  netbench::WriteFile(dir_ / "in/Agent.exe", Sample(80000, 2));
  const std::string summary = Build(dir_ / "in", "--product agent --product-config Windows");
  // The archive that holds the file ("archive = KEY INDEX-SIZE DATA-SIZE"), its index kept.
  const std::string archive = testing_support::SummaryValue(summary, "archive");
  const std::string key = archive.substr(0, archive.find(' '));
  ASSERT_EQ(key.size(), 32u) << summary;
  ASSERT_TRUE(fs::remove(tree_ + "/tpr/corvale/data/" + key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key));
  const auto driver = Driver(AgentRecord());
  EXPECT_FALSE(SyncAndDownload(*driver));
  ASSERT_EQ(errors_.errors().size(), 1u);
  EXPECT_EQ(errors_.errors()[0].first, QuarnProduct::kContentError);
  EXPECT_FALSE(fs::exists(dir_ / "ProgramData/Tessaline/Agent/Agent.exe"));
}

// The user quits while the files come in slowly: the run ends soon, reports nothing, and the
// folder holds none of the new files.
TEST_F(ProductEngineTest, CancelAllEndsARealUpdateWithoutAReport) {
  Serve("limit_rate 64k;");
  netbench::WriteFile(dir_ / "in/Agent.exe", Sample(4 << 20, 9));
  Build(dir_ / "in", "--product agent --product-config Windows --frame flat:Z");
  const auto driver = Driver(AgentRecord());
  ASSERT_TRUE(driver->Sync([](float) {}));
  int polls = 0;
  std::chrono::steady_clock::time_point cancelled_at;
  const bool ok = driver->Download([&](float) {
    // The user quits once the engine has run for a few polls.
    if (++polls == 5) {
      cancelled_at = std::chrono::steady_clock::now();
      driver->CancelAll();
    }
  });
  EXPECT_FALSE(ok);
  EXPECT_GE(polls, 5);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 30s);
  EXPECT_EQ(errors_.code(), -1) << "a cancel is no error";
  EXPECT_FALSE(fs::exists(dir_ / "ProgramData/Tessaline/Agent/Agent.exe"));
}

}  // namespace
}  // namespace Wickstart
