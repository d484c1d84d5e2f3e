// clupdate: runs the content library's containerless update of one build into a folder, from a
// content network (e.g. nginx serving a content-network tree), with the setup core's
// parameters (the install folder given twice, rollback on failure), and prints every call the
// engine makes to its reporter. Run again over the next build, it updates the folder.
//
//   clupdate --install-dir D --server URL [--server URL...] --cdn-path P --build-config HEX
//            --cdn-config HEX [--old-build-config HEX] [--tags "Windows"] [--rollback-on-failure 0|1]
//            [--cancel-at PHASE] [-v]
//
// With --old-build-config (the configuration of the build installed in the folder) the update
// takes the old-build road: changed files are rebuilt from patches, files the new build
// dropped are removed.
//
// Output, one line per call: "progress CODE NAME A B C D COUNT" (NAME quoted, "-" for none),
// "error CODE TEXT", "undeletable PATH"; then "result succeeded|failed|cancelled". With
// --cancel-at the reporter answers false from the first call of that phase on (a download's
// progress counts from its second call) and the program cancels the engine on its next poll,
// as the setup core does. Exit status: 0 succeeded, 1 failed, 2 usage, 3 cancelled.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "content/engine/containerless_update.h"
#include "content/formats/product_tables.h"
#include "content/update/reporter.h"
#include "net/base/diag_log.h"

namespace {

const char kUsage[] =
    "usage: clupdate --install-dir D --server URL [--server URL...] --cdn-path P --build-config HEX\n"
    "                --cdn-config HEX [--old-build-config HEX] [--tags TAGS] [--rollback-on-failure 0|1]\n"
    "                [--cancel-at PHASE] [-v]\n"
    "PHASE: a progress code or build-config, cdn-config, encoding-table, install-manifest, archives,\n"
    "       install, files, file-data, post-work\n";

int Usage(const char* why) {
  if (why) std::fprintf(stderr, "clupdate: %s\n", why);
  std::fputs(kUsage, stderr);
  return 2;
}

int PhaseCode(const std::string& text) {
  static const std::map<std::string, int> names = {{"build-config", 1},     {"cdn-config", 2}, {"encoding-table", 4},
                                                   {"install-manifest", 5}, {"archives", 7},   {"install", 9},
                                                   {"files", 10},           {"file-data", 11}, {"post-work", 12}};
  auto it = names.find(text);
  if (it != names.end()) return it->second;
  char* end = nullptr;
  const long code = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str() && *end == 0 && code >= 1 && code <= 12 ? static_cast<int>(code) : -1;
}

// Prints the calls; one line at a time from whichever thread calls.
class PrintingReporter : public quarn::ContainerlessReporter {
 public:
  explicit PrintingReporter(int cancelAt) : m_cancelAt(cancelAt) {}

  void OnError(quarn::clupdater::ErrorCode code, const char* text) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::printf("error %d %s\n", static_cast<int>(code), text);
    std::fflush(stdout);
  }
  bool OnProgress(int code, const char* name, uint64_t a, uint64_t b, uint64_t c, uint64_t d, int count) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (name) {
        std::printf("progress %d \"%s\" %llu %llu %llu %llu %d\n", code, name, static_cast<unsigned long long>(a),
                    static_cast<unsigned long long>(b), static_cast<unsigned long long>(c),
                    static_cast<unsigned long long>(d), count);
      } else {
        std::printf("progress %d - %llu %llu %llu %llu %d\n", code, static_cast<unsigned long long>(a),
                    static_cast<unsigned long long>(b), static_cast<unsigned long long>(c),
                    static_cast<unsigned long long>(d), count);
      }
      std::fflush(stdout);
      // A download's first call only tells its size.
      const bool download = name && name[0] == '/';
      if (code == m_cancelAt && !(download && a == 0)) m_cancelled = true;
      if (!m_cancelled) return true;
    }
    m_wake.notify_all();
    return false;
  }
  void OnUndeletableFile(const char* path) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::printf("undeletable %s\n", path);
    std::fflush(stdout);
  }

  bool cancelled() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancelled;
  }
  // Waits up to the poll interval for a cancel.
  void Wait(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, interval, [this] { return m_cancelled; });
  }

 private:
  const int m_cancelAt;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_cancelled = false;
};

void PrintDiagnostic(void*, tzl::DiagLevel, const char*, const char* text) { std::fprintf(stderr, "%s\n", text); }

}  // namespace

int main(int argc, char** argv) {
  std::string installDir, cdnPath, buildConfig, cdnConfig, oldBuildConfig, tags = "Windows";
  std::vector<std::string> servers;
  int rollback = 1, cancelAt = -1;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--install-dir" && value(&installDir)) {
    } else if (arg == "--server" && value(&v)) {
      servers.push_back(v);
    } else if (arg == "--cdn-path" && value(&cdnPath)) {
    } else if (arg == "--build-config" && value(&buildConfig)) {
    } else if (arg == "--cdn-config" && value(&cdnConfig)) {
    } else if (arg == "--old-build-config" && value(&oldBuildConfig)) {
    } else if (arg == "--tags" && value(&tags)) {
    } else if (arg == "--rollback-on-failure" && value(&v) && (v == "0" || v == "1")) {
      rollback = v == "1";
    } else if (arg == "--cancel-at" && value(&v)) {
      if ((cancelAt = PhaseCode(v)) < 0) return Usage(("unknown phase: " + v).c_str());
    } else if (arg == "-v") {
      verbose = true;
    } else if (arg == "--help") {
      return Usage(nullptr);
    } else {
      return Usage(("bad argument: " + arg).c_str());
    }
  }
  if (installDir.empty() || servers.empty() || cdnPath.empty() || buildConfig.empty() || cdnConfig.empty()) {
    return Usage("--install-dir, --server, --cdn-path, --build-config and --cdn-config are required");
  }
  quarn::InstallInfoEntry row;
  row.Active = true;
  if (!row.BuildKey.FromHex(buildConfig) || !row.CDNKey.FromHex(cdnConfig)) return Usage("keys are hex");
  row.CDNPath = cdnPath;
  row.CDNServers = servers;
  row.Tags = tags;
  quarn::InstallationInfo info;
  info.AddOrReplace(row);
  info.ActivateBranch(row.Branch);
  if (verbose) tzl::DiagAddSink(nullptr, nullptr, PrintDiagnostic);

  PrintingReporter reporter(cancelAt);
  quarn::ContainerlessUpdateParams params;
  params.sourceDirectory = installDir;
  params.installDirectory = installDir;
  params.installationInfo = &info;
  if (!oldBuildConfig.empty() && !params.oldBuildConfigKey.FromHex(oldBuildConfig)) return Usage("keys are hex");
  params.RollbackOnFailure = static_cast<uint8_t>(rollback);
  params.reporter = &reporter;
  auto engine = quarn::IContainerLessClientUpdate::Create(params);
  bool succeeded = false;
  if (engine && engine->Start()) {
    bool cancelSent = false;
    while (engine->IsRunning(&succeeded)) {
      reporter.Wait(std::chrono::milliseconds(100));
      if (reporter.cancelled() && !cancelSent) {
        engine->Cancel();
        cancelSent = true;
      }
    }
    engine->IsRunning(&succeeded);
  }
  const bool cancelled = !succeeded && reporter.cancelled();
  std::printf("result %s\n", succeeded ? "succeeded" : cancelled ? "cancelled" : "failed");
  engine.reset();
  if (verbose) tzl::DiagRemoveSink(nullptr, PrintDiagnostic);
  return succeeded ? 0 : cancelled ? 3 : 1;
}
