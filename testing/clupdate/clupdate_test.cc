// clupdate end to end: builder-made builds served by nginx, installed and then updated in a
// folder; the live road's faults over the network: a server that breaks off every reply (the
// other one serves), a corrupt copy on one server, a full disk, cancel at every phase, a commit
// that fails.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "content/io/private_mount_test_util.h"
#include "testing/collector/collector.h"
#include "testing/content-fixtures/patch_writer.h"
#include "testing/content-network/round_trip_test_util.h"
#include "testing/net-bench/nginx.h"

namespace contentnetwork::test {
namespace {

using Files = std::map<std::string, Bytes>;

Files FirstBuild() {
  return {{"Agent.exe", fixtures::PseudoRandomBytes(3, 300000)},
          {"Data/a.txt", Sample(40000, 4)},
          {"Data/b.txt", Sample(20000, 5)}};
}
Files NextBuild() {
  Files f = FirstBuild();
  f["Data/a.txt"] = Sample(41000, 6);
  f["Data/c/new.txt"] = Sample(5000, 7);
  return f;
}

// Every regular file below the folder by relative path.
Files ReadFolder(const std::string& folder) {
  Files out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[std::filesystem::relative(e.path(), folder).string()] = Bytes(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

class Clupdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    tree = dir / "tree";
    install = dir / "install";
    MakeDirs(tree);
    std::filesystem::create_directories(install);
    nginx = std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = tree});
  }
  static std::vector<FileSpec> Specs(const Files& files, const std::vector<std::string>& loose = {}) {
    std::vector<FileSpec> specs;
    for (const auto& [path, bytes] : files) {
      FileSpec f;
      f.path = path;
      f.bytes = bytes;
      f.frame = path == "Agent.exe" ? "Z:64K" : "Z";
      f.loose = std::find(loose.begin(), loose.end(), path) != loose.end();
      specs.push_back(f);
    }
    return specs;
  }
  // The build of the files; with previous, the next build of a pair (patches from previous).
  Build BuildOf(const Files& files, const std::vector<std::string>& loose = {}, const Files* previous = nullptr) {
    BuildOptions o;
    o.out = tree;
    o.servers = {nginx->BaseUrl()};
    o.files = Specs(files, loose);
    if (previous) {
      o.makePatches = true;
      o.previousFiles = Specs(*previous);
    }
    return BuildTree(o);
  }
  // Runs clupdate over the build with these servers (nginx when none) and options.
  Outcome Update(const Build& b, const std::string& options = "", std::vector<std::string> servers = {},
                 const std::string& environment = "") {
    if (servers.empty()) servers = {nginx->BaseUrl()};
    std::string args = "--install-dir '" + install + "' --cdn-path " + b.cdnPath + " --build-config " +
                       Hex(b.buildConfig) + " --cdn-config " + Hex(b.cdnConfig) + " " + options;
    for (const auto& s : servers) args += " --server " + s;
    const char* bin = std::getenv("CORVALE_BINARY_DIR");
    return Shell(environment + " " + std::string(bin ? bin : ".") + "/testing/clupdate/clupdate " + args + " 2>&1");
  }
  static std::vector<std::string> Lines(const std::string& out, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(prefix, 0) == 0) lines.push_back(l);
    }
    return lines;
  }

  netbench::TempDir dir;
  std::string tree, install;
  std::unique_ptr<netbench::Nginx> nginx;
};

TEST_F(Clupdate, InstallsAndUpdatesWithoutFetchingUnchangedFiles) {
  const Build first = BuildOf(FirstBuild(), {"Data/b.txt"});
  Outcome o = Update(first);
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(Lines(o.out, "result"), std::vector<std::string>{"result succeeded"});
  EXPECT_TRUE(Lines(o.out, "error").empty()) << o.out;
  EXPECT_EQ(ReadFolder(install), FirstBuild());
  const auto files = Lines(o.out, "progress 10 \"");
  EXPECT_EQ(files.size(), 3u) << o.out;
  EXPECT_EQ(Lines(o.out, "progress 12").back(), "progress 12 - 1 0 0 0 0");

  const Build next = BuildOf(NextBuild());
  ASSERT_TRUE(nginx->WaitForAccessLog(1, std::chrono::seconds(10)));
  const size_t before = nginx->AccessLog().size();
  o = Update(next);
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(ReadFolder(install), NextBuild());
  EXPECT_EQ(Lines(o.out, "progress 10 \"").size(), 2u) << o.out;  // a.txt and the new file
  // Agent.exe did not change: no request for its bytes in the next build's archive.
  const BuiltFile* agent = next.FindFile("Agent.exe");
  ASSERT_TRUE(agent);
  ASSERT_FALSE(agent->archive.empty());
  const std::string path = next.ObjectUrlPath("data", agent->archive);
  const std::string range = "bytes=" + std::to_string(agent->offset) + "-";
  const auto log = nginx->AccessLog();
  for (size_t i = before; i < log.size(); ++i) {
    const bool agentBytes =
        log[i].request.find(" " + path + " ") != std::string::npos && log[i].range.rfind(range, 0) == 0;
    EXPECT_FALSE(agentBytes) << log[i].request << " " << log[i].range;
  }
}

// The next build over the installed one, given the installed build's configuration: the
// changed files are rebuilt from patches (ranges of the patch archive), the file the next build
// dropped goes, and what is downloaded is the patches and the new file, not the changed files.
TEST_F(Clupdate, OldBuildConfigUpdatesByPatches) {
  Files one = FirstBuild();
  one["Data/gone.txt"] = Sample(3000, 9);
  const Build first = BuildOf(one);
  ASSERT_EQ(Update(first).status, 0);
  Files two = FirstBuild();
  two["Agent.exe"] = fixtures::EditedCopy(two["Agent.exe"], 10);
  two["Data/a.txt"] = fixtures::EditedCopy(two["Data/a.txt"], 11);
  two["Data/c/new.txt"] = Sample(5000, 7);
  const Build next = BuildOf(two, {}, &one);
  ASSERT_EQ(next.patches.size(), 2u);
  ASSERT_TRUE(nginx->WaitForAccessLog(1, std::chrono::seconds(10)));
  const size_t before = nginx->AccessLog().size();

  const Outcome o = Update(next, "--old-build-config " + Hex(first.buildConfig));
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_TRUE(Lines(o.out, "error").empty()) << o.out;
  EXPECT_EQ(ReadFolder(install), two);
  uint64_t patches = 0;
  for (const BuiltPatch& p : next.patches) patches += p.size;
  const uint64_t expected = patches + next.FindFile("Data/c/new.txt")->esize;
  // The per-file progress: name, present, total, downloaded so far, 0, count; patched files
  // are marked.
  const auto files = Lines(o.out, "progress 10 \"");
  ASSERT_EQ(files.size(), 3u) << o.out;
  EXPECT_EQ(files[0].rfind("progress 10 \"Agent.exe *\"", 0), 0u) << files[0];
  EXPECT_EQ(files[1].rfind("progress 10 \"Data/a.txt *\"", 0), 0u) << files[1];
  std::istringstream last(files.back().substr(files.back().rfind('"') + 1));
  uint64_t present = 0, total = 0, downloaded = 0;
  last >> present >> total >> downloaded;
  EXPECT_EQ(downloaded, expected) << files.back();
  EXPECT_LT(downloaded * 5, next.FindFile("Agent.exe")->esize);

  ASSERT_TRUE(nginx->WaitForAccessLog(before + 1, std::chrono::seconds(10)));
  const auto log = nginx->AccessLog();
  size_t patchRequests = 0;
  for (size_t i = before; i < log.size(); ++i) {
    for (const char* changed : {"Agent.exe", "Data/a.txt"}) {
      const BuiltFile* f = next.FindFile(changed);
      const std::string range = "bytes=" + std::to_string(f->offset) + "-";
      EXPECT_FALSE(log[i].request.find(" " + next.ObjectUrlPath("data", f->archive) + " ") != std::string::npos &&
                   log[i].range.rfind(range, 0) == 0)
          << changed << " fetched whole: " << log[i].request;
    }
    patchRequests +=
        log[i].request.find(" " + next.ObjectUrlPath("patch", next.patchArchives[0].key) + " ") != std::string::npos;
  }
  EXPECT_EQ(patchRequests, 2u);
}

// A server that starts every object whole and breaks off halfway (as one killed mid-file
// would) beside a good one, and a corrupt copy of an archive on one of two nginx servers: the
// good server serves.
TEST_F(Clupdate, FailsOverToTheGoodServer) {
  const Build first = BuildOf(FirstBuild());
  collector::Collector broken;
  for (const auto& [path, bytes] : ReadFolder(tree)) {
    const std::string half(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
    broken.SetReply(
        "/" + path,
        collector::Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" + half,
                              collector::Reply::Then::kClose));
  }
  Outcome o = Update(first, "", {broken.BaseUrl(), nginx->BaseUrl()});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(ReadFolder(install), FirstBuild());
  EXPECT_GT(broken.RequestCount(), 0u);

  std::filesystem::remove_all(install);
  std::filesystem::create_directories(install);
  const std::string copy = dir / "copy";
  std::filesystem::copy(tree, copy, std::filesystem::copy_options::recursive);
  const std::string archive = first.ObjectFile("data", first.archives[0].key);
  const std::string copied = copy + archive.substr(tree.size());
  {
    // A byte in the middle of every file's range of the archive changes.
    std::fstream f(copied, std::ios::in | std::ios::out | std::ios::binary);
    for (const BuiltFile& file : first.files) {
      if (file.archive != first.archives[0].key) continue;
      const auto at = static_cast<std::streamoff>(file.offset + file.esize / 2);
      f.seekg(at);
      const char c = static_cast<char>(f.get());
      f.seekp(at);
      f.put(static_cast<char>(c ^ 0x55));
    }
  }
  netbench::Nginx corrupt({.root = copy});
  o = Update(first, "", {corrupt.BaseUrl(), nginx->BaseUrl()});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(ReadFolder(install), FirstBuild());
  const std::string archivePath = first.ObjectUrlPath("data", first.archives[0].key);
  size_t corruptServed = 0;
  for (const auto& e : corrupt.AccessLog())
    corruptServed += e.request.find(" " + archivePath + " ") != std::string::npos;
  EXPECT_GT(corruptServed, 0u);
}

// Cancelled at every phase of an update: the folder holds the installed build afterwards; a
// cancel during the commit lets the new build stand.
TEST_F(Clupdate, CancelAtEveryPhase) {
  const Build first = BuildOf(FirstBuild());
  ASSERT_EQ(Update(first).status, 0);
  const Build next = BuildOf(NextBuild());
  const char* phases[] = {"build-config", "cdn-config", "archives",  "encoding-table", "install-manifest",
                          "install",      "files",      "file-data", "post-work"};
  for (const char* phase : phases) {
    SCOPED_TRACE(phase);
    const Outcome o = Update(next, std::string("--cancel-at ") + phase);
    const bool commits = std::string(phase) == "post-work";
    EXPECT_EQ(o.status, commits ? 0 : 3) << o.out;
    EXPECT_TRUE(Lines(o.out, "error").empty()) << o.out;
    EXPECT_EQ(ReadFolder(install), commits ? NextBuild() : FirstBuild());
    if (commits) {
      ASSERT_EQ(Update(first).status, 0);  // back to the first build
    }
  }
}

// The commit cannot replace a file (a program holds it): everything is undone and reported.
TEST_F(Clupdate, CommitFailureIsRolledBack) {
  const Build first = BuildOf(FirstBuild());
  ASSERT_EQ(Update(first).status, 0);
  const Build next = BuildOf(NextBuild());
  const std::string target = install + "/Data/a.txt";
  const std::string faults = "exchange:13:" + target + "\nmove:13:" + target;
  const Outcome o =
      Update(next, "", {}, "TESSALINE_SANDBOX='" + (dir / "sandbox") + "' CORVALE_FAULTS='" + faults + "'");
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(Lines(o.out, "error"), std::vector<std::string>{"error 11 Failed to cleanup, rollback"}) << o.out;
  EXPECT_EQ(ReadFolder(install), FirstBuild());
}

// The install folder's volume fills up while the update writes a large new file: the full disk
// is reported at once (the file is requested once, not six times) and the folder keeps the
// installed build.
TEST_F(Clupdate, InsideDiskFullIsReportedAtOnce) {
  if (!quarn::testing::InsidePrivateMounts()) GTEST_SKIP() << "run by ClupdateRunner.DiskFull";
  ASSERT_EQ(quarn::testing::MountSmallVolume(install, "1m"), "");
  const Build first = BuildOf(FirstBuild());
  ASSERT_EQ(Update(first).status, 0);
  Files files = NextBuild();
  files["Data/big.bin"] = fixtures::PseudoRandomBytes(8, 2 << 20);
  const Build next = BuildOf(files, {"Data/big.bin"});
  const Outcome o = Update(next);
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(Lines(o.out, "error"), std::vector<std::string>{"error 16 Failed to install - error: E_DISK_FULL"})
      << o.out;
  const BuiltFile* big = next.FindFile("Data/big.bin");
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->archive.empty());
  // Each attempt at a download starts with a call for its size (done 0).
  const std::string attempt = "\"" + next.ObjectUrlPath("data", big->ekey) + "\" 0 ";
  size_t attempts = 0;
  for (const std::string& line : Lines(o.out, "progress ")) attempts += line.find(attempt) != std::string::npos;
  EXPECT_EQ(attempts, 1u) << o.out;
  EXPECT_EQ(ReadFolder(install), FirstBuild());
  umount2(install.c_str(), MNT_DETACH);
}

TEST(ClupdateRunner, DiskFull) { quarn::testing::RunInsidePrivateMounts("Clupdate.Inside*", 1); }

}  // namespace
}  // namespace contentnetwork::test
