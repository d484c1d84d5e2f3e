// The patch-service stand-in over trees the builder writes, fetched with curl: every table and
// blob as the tree holds it, under any "<region>.localhost" name, and each misbehaviour.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testing/net-bench/files.h"
#include "testing/patch-service/patch_service.h"

// posix_spawn is handed the environment explicitly, and POSIX leaves it to the program to declare
// this variable.
extern char** environ;

namespace patchservice {
namespace {

struct Fetched {
  int status = -1;  // curl's exit status
  std::string out;  // the body, then the line "code=<HTTP status>"
};

// curl with the region's name pinned to loopback (curl resolves names itself).
Fetched Curl(const PatchService& service, const std::string& path, const std::string& options = "") {
  const std::string host = "eu.localhost:" + std::to_string(service.port());
  // The caller's options come after the default time limit, so a --max-time among them replaces
  // it. The doubled backslash leaves \n for curl to expand, and the single quotes keep the shell
  // from changing it.
  const std::string command = "curl -s --max-time 20 --resolve " + host + ":127.0.0.1 " + options +
                              " -w '\\ncode=%{http_code}' 'http://" + host + path + "' 2>/dev/null";
  Fetched f;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return f;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) f.out.append(buffer, n);
  const int status = pclose(pipe);
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}
// Searching from the end finds the marker curl wrote, even if the body holds the same text.
std::string Body(const Fetched& f) { return f.out.substr(0, f.out.rfind("\ncode=")); }
std::string Code(const Fetched& f) { return f.out.substr(f.out.rfind("code=") + 5); }

// Runs the builder program (this folder does not link its library: setup's tests link this one).
void BuildTree(const std::string& tree, const std::string& input, const std::string& options) {
  const std::string command = std::string(std::getenv("CORVALE_BINARY_DIR")) +
                              "/testing/content-network/content-network --quiet --out '" + tree + "' --input '" +
                              input + "' " + options;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class PatchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netbench::WriteFile(dir_ / "in/Agent.exe", std::string(5000, 'a'));
    const std::string servers = " --server http://127.0.0.1:9";
    // The agent build gets a product configuration and the wks build does not, which is why
    // /wks/blobs is expected to be missing. Both go into one tree and must finish before the
    // service is made, because its constructor reads the files.
    BuildTree(dir_ / "tree", dir_ / "in", "--product agent --region us --region eu --product-config Windows" + servers);
    BuildTree(dir_ / "tree", dir_ / "in", "--product wks --region us --branch mesk" + servers);
    service_ = std::make_unique<PatchService>(dir_ / "tree");
  }

  std::string TreeFile(const std::string& path) { return netbench::ReadFile(dir_ / ("tree/" + path)); }

  netbench::TempDir dir_;
  // Declared after the folder, so it is destroyed first, while the folder still exists.
  std::unique_ptr<PatchService> service_;
};

TEST_F(PatchServiceTest, ServesTheTreesTablesAndBlobsUnderAnyRegionName) {
  EXPECT_EQ(service_->Products(), (std::vector<std::string>{"agent", "wks"}));
  EXPECT_EQ(service_->BaseUrl("eu"), "http://eu.localhost:" + std::to_string(service_->port()));
  for (const char* path :
       {"agent/versions", "agent/cdns", "agent/blobs", "agent/blob/game", "wks/versions", "wks/cdns"}) {
    const Fetched f = Curl(*service_, std::string("/") + path);
    ASSERT_EQ(f.status, 0) << path;
    EXPECT_EQ(Code(f), "200") << path;
    EXPECT_EQ(Body(f), TreeFile(path)) << path;
  }
  EXPECT_EQ(Code(Curl(*service_, "/wks/blobs")), "404") << "the setup's product has no configuration";
  EXPECT_EQ(Code(Curl(*service_, "/other/versions")), "404");
  ASSERT_FALSE(service_->Requests().empty());
  // --resolve changes only the address curl connects to, so the Host header still carries the
  // region's name.
  EXPECT_EQ(service_->Requests()[0].HeaderValue("Host"), "eu.localhost:" + std::to_string(service_->port()));
  EXPECT_EQ(service_->RequestCount("/agent/versions"), 1u);
}

TEST_F(PatchServiceTest, TablesWithoutARowAndABlobThatNoLongerMatchesItsDigest) {
  service_->WithoutRow("agent", "versions", "us");
  const std::string versions = Body(Curl(*service_, "/agent/versions"));
  EXPECT_EQ(versions.find("\nus|"), std::string::npos) << versions;
  EXPECT_NE(versions.find("\neu|"), std::string::npos) << versions;
  EXPECT_EQ(versions.substr(0, versions.find('\n')), TreeFile("agent/versions").substr(0, versions.find('\n')))
      << "the header stays";
  // The first "us" row goes together with its "\r\n", and the last one goes although it has no
  // line end. The header stays because its first field is "H!STRING:0", and the "##" line is kept
  // whatever the name.
  EXPECT_EQ(DropRows("H!STRING:0|X\n## seqn = 1\nus|1\r\neu|2\nus|3", "us"), "H!STRING:0|X\n## seqn = 1\neu|2\n");

  service_->CorruptBlob("agent");
  const std::string blob = Body(Curl(*service_, "/agent/blob/game"));
  EXPECT_NE(netbench::Md5Hex(blob), netbench::Md5Hex(TreeFile("agent/blob/game")));
  // The blank is added to the served copy alone. The tree's files are unchanged, so blobs still
  // holds the digest of the real configuration.
  EXPECT_NE(TreeFile("agent/blobs").find(netbench::Md5Hex(TreeFile("agent/blob/game"))), std::string::npos)
      << "blobs names the real digest";
  service_->Restore("/agent/blob/game");
  EXPECT_EQ(Body(Curl(*service_, "/agent/blob/game")), TreeFile("agent/blob/game"));
}

TEST_F(PatchServiceTest, StallsCutsShortFailsAndRefuses) {
  service_->CutShort("/agent/cdns");
  Fetched cut = Curl(*service_, "/agent/cdns");
  EXPECT_EQ(cut.status, 18) << "curl: partial file";
  EXPECT_LT(Body(cut).size(), TreeFile("agent/cdns").size());

  service_->Stall("/agent/versions");
  // A stalled path never answers, so the one second given here replaces the 20 of Curl and keeps
  // the test short.
  EXPECT_EQ(Curl(*service_, "/agent/versions", "--max-time 1").status, 28) << "curl: timed out";

  service_->Status("/wks/versions", 500);
  EXPECT_EQ(Code(Curl(*service_, "/wks/versions")), "500");
  service_->Serve("/wks/cdns", "");
  const Fetched empty = Curl(*service_, "/wks/cdns");
  EXPECT_EQ(Code(empty), "200");
  // With an empty body the output is just "\ncode=200", so the marker is at 0 and Body returns
  // nothing.
  EXPECT_EQ(Body(empty), "");

  service_->Refuse(true);
  // Refusal covers the whole server, not one path. This path has no override of its own, so it
  // shows both the refusal and the return to normal.
  EXPECT_EQ(Curl(*service_, "/agent/blobs").status, 7) << "curl: could not connect";
  service_->Refuse(false);
  EXPECT_EQ(Code(Curl(*service_, "/agent/blobs")), "200");
}

TEST_F(PatchServiceTest, ReloadServesTheNextBuildAndKeepsTheMisbehaviours) {
  // The tree does hold this table, so a 404 after the reload shows that the override outlived it.
  service_->Status("/agent/cdns", 404);
  netbench::WriteFile(dir_ / "in/Agent.exe", std::string(6000, 'b'));
  BuildTree(dir_ / "tree", dir_ / "in", "--product agent --build-id 7 --server http://127.0.0.1:9");
  service_->Reload();
  EXPECT_NE(Body(Curl(*service_, "/agent/versions")).find("|7|"), std::string::npos);
  EXPECT_EQ(Code(Curl(*service_, "/agent/cdns")), "404");
}

TEST_F(PatchServiceTest, TheProgramPrintsItsPortAndServes) {
  const std::string program = std::string(std::getenv("CORVALE_BINARY_DIR")) + "/testing/patch-service/patch-service";
  const std::string tree = dir_ / "tree";
  std::vector<std::string> args = {program, "--tree", tree, "--without-row", "agent/versions=eu", "--lifetime", "60"};
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so args must not grow or change until the spawn
  // is done. The argument list has to end with a null pointer.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its own copy of the write end. Otherwise fgets would wait forever if the
  // program exited without printing its port, because the pipe would never reach its end.
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  int port = 0;
  char line[128];
  if (fgets(line, sizeof line, lines) != nullptr) std::sscanf(line, "port %d", &port);
  fclose(lines);
  EXPECT_GT(port, 0);
  if (port > 0) {
    FILE* fetch =
        popen(("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(port) + "/agent/versions").c_str(), "r");
    std::string body;
    for (size_t n; (n = fread(line, 1, sizeof line, fetch)) > 0;) body.append(line, n);
    pclose(fetch);
    EXPECT_EQ(body, DropRows(TreeFile("agent/versions"), "eu"));
  }
  // The program's handler only sets a flag, which its loop checks between waits of up to 200 ms
  // before main returns 0. Death by the signal itself would make WIFEXITED false.
  kill(pid, SIGTERM);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace patchservice
