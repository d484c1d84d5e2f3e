/*
 * Builds a complete test environment below one folder and later reads back what a run left in it.
 * The constructor does the building, and each step stores paths or servers that later steps use:
 * the signing key comes before anything is signed, nginx before the trees that carry its address,
 * and the collectors and patch service before the settings file that names their ports. Publishing
 * copies binaries from the build folder, signs them and hands them to command-line tools. A failed
 * step ends construction with an exception. The query methods work from the sandbox files and the
 * collectors' stored requests.
 */
#include "testing/stand-in-platform/platform.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/net-bench/nginx.h"
#include "testing/patch-service/patch_service.h"
#include "testing/sign/code_signing_pki.h"

namespace standin {

namespace fs = std::filesystem;

namespace {

// The build number of the program itself (its version is 1.18.3.3094).
constexpr int kOwnBuild = 3094;
// Used both for the agent's versioned folder name and for the build id given to the content tool,
// so the two stay equal.
constexpr int kAgentBuild = 3200;

// Makes one shell word for Tool's command lines. A single quote inside closes the quoting, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Escapes quotes and backslashes only. Control characters pass through as they are, so the text
// must hold none; the callers give it paths and URLs.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Replaces any earlier file. A path that cannot be opened also ends in the exception, because
// inserting into an unopened stream leaves it failed.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that is missing or cannot be opened reads as an empty string, with no error.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets the mode outright instead of relying on the source file's, so the copy can be executed and
// its owner can still write to it.
void CopyExecutable(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

}  // namespace

Platform::Platform(PlatformOptions options) : options_(std::move(options)) {
  if (options_.dir.empty() || options_.binary_dir.empty()) throw std::runtime_error("no folder or build folder");
  fs::create_directories(options_.dir);
  // The folder must exist before canonical can resolve it. The absolute result goes into the
  // agent's settings, the services file and the environment, so those paths hold from any working
  // directory.
  options_.dir = fs::canonical(options_.dir).string();
  sandbox_ = options_.dir + "/sandbox";
  tree_ = options_.dir + "/cdn";
  fs::create_directories(sandbox_);
  fs::create_directories(tree_);
  // Must come before the publishing steps and the last Sign call, which use the key and
  // certificate it stores.
  MakePki();

  // The region lookup and the collectors (refusing every connection when they are down).
  for (const char* name : {"redirect", "bi", "web", "telemetry"}) {
    auto server = std::make_unique<collector::Collector>();
    if (options_.collectors_down) server->SetMisbehaviour(collector::Misbehaviour::kRefuse);
    collectors_[name] = std::move(server);
  }
  // A 204 reply has no body, so the region travels in headers.
  collectors_["redirect"]->SetReply("/geoip",
                                    collector::Reply(204, {{"X-Geoip-Region", "US"}, {"X-Geoip-Country", "US"}}));

  // nginx first: its address goes into the trees' "cdns" tables.
  nginx_ = std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = tree_});
  PublishSetup();
  PublishAgent();
  // Gets the tree once both products are in it; WriteServices then needs its port.
  patch_service_ = std::make_unique<patchservice::PatchService>(tree_);
  WriteServices();

  // The setup as a user downloads it: signed, in the Downloads folder.
  program_ = sandbox_ + "/Downloads/Corvale-Setup.exe";
  // Unlike the copy made by PublishSetup, this one keeps its own build number, which is why the
  // published build can be newer than it.
  CopyExecutable(options_.binary_dir + "/corvale-setup", program_);
  Sign(program_);
}

// Defined here because the header only declares Nginx and PatchService, and unique_ptr needs the
// complete types to destroy them.
Platform::~Platform() = default;

// The root certificate becomes the trust store named in the services file, while the key and
// certificate go to Sign.
void Platform::MakePki() {
  const std::string dir = options_.dir + "/pki";
  fs::create_directories(dir);
  codesign::CodeSigningPki pki;
  if (!codesign::MakeCodeSigningPki(dir, &pki)) throw std::runtime_error("the openssl command did not make the PKI");
  pki_root_ = pki.root_cert;
  pki_key_ = pki.key;
  pki_cert_ = pki.cert;
}

// Runs a command through the shell, so callers must quote its arguments first. Output is appended
// to one shared log, and a failure's message therefore also shows what earlier tools printed.
void Platform::Tool(const std::string& command) const {
  const std::string log = options_.dir + "/tools.log";
  const int status = std::system((command + " >>" + Quoted(log) + " 2>&1").c_str());
  // A command ended by a signal, or one that could not be started, counts as failed just like a
  // nonzero exit status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("failed: " + command + "\n" + Read(log));
  }
}

void Platform::Sign(const std::string& file) const {
  Tool(Quoted(options_.binary_dir + "/testing/sign/sign") + " sign " + Quoted(file) + " " + Quoted(pki_key_) + " " +
       Quoted(pki_cert_));
}

// The setup product: this program with the published build number in its version, signed.
void Platform::PublishSetup() {
  const std::string in = options_.dir + "/content/wks";
  const std::string setup = in + "/Corvale-Setup.exe";
  CopyExecutable(options_.binary_dir + "/corvale-setup", setup);
  // The version is changed before signing, since a signature does not survive later changes to the
  // signed bytes. Build 3100 gives version 1.18.3.3100; build 3094 needs no change.
  if (options_.setup_build != kOwnBuild) {
    Tool(Quoted(options_.binary_dir + "/testing/set-version/set-version") + " " + Quoted(setup) + " 1.18.3." +
         std::to_string(options_.setup_build));
  }
  Sign(setup);
  Tool(Quoted(options_.binary_dir + "/testing/content-network/content-network") + " --out " + Quoted(tree_) +
       " --input " + Quoted(in) + " --product wks --branch mesk --build-id " + std::to_string(options_.setup_build) +
       " --server " + nginx_->BaseUrl());
}

// The agent product: the stand-in agent (in its folder and its versioned folder), its settings
// beside it, and the desktop application it installs (kept beside the tree, signed or not).
void Platform::PublishAgent() {
  const std::string app = options_.dir + "/desktop-app/Tessaline";
  CopyExecutable(options_.binary_dir + "/testing/desktop-app/Tessaline", app);
  if (options_.sign_desktop_app) Sign(app);

  // One key=value pair per line. The install root is the parent of the folder that
  // install_folder() returns, so the two must change together.
  std::string config = "app_program=" + app + "\ninstall_root=" + sandbox_ + "/Programs\nlaunch=1\nfinalize=1\n";
  if (!options_.agent_answers) config += "listen=0\n";
  if (options_.agent_port_delay_ms > 0)
    config += "port_delay_ms=" + std::to_string(options_.agent_port_delay_ms) + "\n";
  // Only "http" and "pipe" add a line here. Any other value, not just "both", leaves the agent's
  // transports at their defaults.
  if (options_.agent_transport == "http") config += "pipe=0\n";
  // The handshake always comes over HTTP, at the port the port file names.
  if (options_.agent_transport == "pipe") config += "http_handshake_only=1\n";

  const std::string in = options_.dir + "/content/agent";
  const std::string build = "Agent." + std::to_string(kAgentBuild);
  CopyExecutable(options_.binary_dir + "/testing/agent/Agent.exe", in + "/Agent.exe");
  // Signed once and copied: each signing makes other bytes.
  if (options_.sign_agent) Sign(in + "/Agent.exe");
  CopyExecutable(in + "/Agent.exe", in + "/" + build + "/Agent.exe");
  // Both copies of the agent get the same settings, so either one finds them beside itself.
  Write(in + "/Agent.cfg", config);
  Write(in + "/" + build + "/Agent.cfg", config);
  Tool(Quoted(options_.binary_dir + "/testing/content-network/content-network") + " --out " + Quoted(tree_) +
       " --input " + Quoted(in) + " --product agent --build-id " + std::to_string(kAgentBuild) +
       " --product-config Windows --server " + nginx_->BaseUrl());
}

void Platform::WriteServices() {
  services_file_ = options_.dir + "/services.json";
  // Looks the collector up with at(), so a name the constructor did not create throws instead of
  // giving an empty address.
  auto url = [this](const char* name) { return JsonText(collectors_.at(name)->BaseUrl()); };
  // The optional last entry brings its own leading comma, so the JSON stays valid when no launch
  // wait is set.
  Write(services_file_, "{\n  \"CodeSignatureTrustStoreFile\": " + JsonText(pki_root_) +
                            ",\n  \"PatchServiceDomain\": \"localhost\",\n  \"PatchServicePort\": " +
                            std::to_string(patch_service_->port()) + ",\n  \"RedirectServiceUrl\": " + url("redirect") +
                            ",\n  \"BusinessIntelligenceUrl\": " + url("bi") +
                            ",\n  \"WebAnalyticsUrl\": " + url("web") + ",\n  \"TelemetryUrl\": " + url("telemetry") +
                            ",\n  \"WebDomain\": \"www.tessaline.localhost\",\n  \"AgentPollPercent\": 10" +
                            (options_.agent_launch_wait_ms > 0
                                 ? ",\n  \"AgentLaunchWaitMs\": " + std::to_string(options_.agent_launch_wait_ms)
                                 : std::string()) +
                            "\n}\n");
}

// RunRoad starts from this map and replaces the screenshots entry with its own folder.
std::map<std::string, std::string> Platform::Environment() const {
  return {{"TESSALINE_SANDBOX", sandbox_},
          {"CORVALE_SERVICES", services_file_},
          // A normal user (CI runs as root): the run relaunches itself elevated (simulated).
          {"TESSALINE_ADMINISTRATOR", "0"},
          {"CORVALE_PEER_SCRIPT", ""},
          {"CORVALE_SCREENSHOTS", ""},
          {"CORVALE_FAULTS", ""}};
}

std::string Platform::setup_folder() const { return sandbox_ + "/ProgramData/Tessaline/Setup/mesk_2"; }
std::string Platform::agent_folder() const { return sandbox_ + "/ProgramData/Tessaline/Agent"; }
std::string Platform::install_folder() const { return sandbox_ + "/Programs/Tessaline"; }

// The sort key is the first 28 characters of a log's first line; logs with equal keys are ordered
// by path.
std::vector<std::string> Platform::SetupLogs() const {
  // Ordered by their first line's time: the order the copies started in.
  std::vector<std::pair<std::string, std::string>> logs;
  // With the error code, a Logs folder that does not exist yet gives an empty list instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(setup_folder() + "/Logs", error)) {
    const std::string text = Read(entry.path().string());
    logs.emplace_back(text.substr(0, text.find('\n')).substr(0, 28), entry.path().string());
  }
  std::sort(logs.begin(), logs.end());
  std::vector<std::string> paths;
  for (const auto& log : logs) paths.push_back(log.second);
  return paths;
}

// Reads one record file per start, named Tessaline.launch-N. N is compared as a number, so start
// 10 comes after start 9, where sorting by name would put it first. Names containing .tmp are
// skipped.
std::vector<std::vector<std::string>> Platform::DesktopAppStarts() const {
  std::vector<std::pair<int, std::string>> records;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(install_folder(), error)) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = "Tessaline.launch-";
    if (name.compare(0, prefix.size(), prefix) != 0 || name.find(".tmp") != std::string::npos) continue;
    records.emplace_back(std::atoi(name.c_str() + prefix.size()), entry.path().string());
  }
  std::sort(records.begin(), records.end());
  std::vector<std::vector<std::string>> starts;
  for (const auto& record : records) {
    std::vector<std::string> arguments;
    const std::string text = Read(record.second);
    // Arguments are separated by NUL bytes. A final NUL adds no extra argument, but an empty
    // argument is kept: the bytes a, NUL, NUL give "a" and "". A last argument without a NUL runs
    // to the end of the text.
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\0', at);
      arguments.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    starts.push_back(std::move(arguments));
  }
  return starts;
}

// Stops only the file downloads; the patch service and the collectors keep running.
void Platform::StopContentNetwork() { nginx_->Stop(); }

// An unknown name gives an empty list, the same as a collector that received nothing.
std::vector<collector::Request> Platform::Records(const std::string& name) const {
  const auto it = collectors_.find(name);
  return it == collectors_.end() ? std::vector<collector::Request>() : it->second->Requests();
}

// The paths come in the map's name order: bi, redirect, telemetry, web. A collector without
// requests still gets an empty file.
std::vector<std::string> Platform::WriteRecords(const std::string& dir) const {
  std::vector<std::string> paths;
  for (const auto& [name, server] : collectors_) {
    std::string text;
    for (const collector::Request& request : server->Requests()) text += collector::JsonLine(request) + "\n";
    paths.push_back(dir + "/" + name + ".jsonl");
    Write(paths.back(), text);
  }
  return paths;
}

}  // namespace standin
