#pragma once

// The local stand-in platform the whole program runs against: a code-signing test PKI whose CA
// is the trust store, the builder's content trees of a newer setup and of the stand-in agent
// (with the signed stand-in desktop application the agent installs), nginx serving them as the
// content network, the patch-service stand-in, the redirect service's region lookup and the
// analytics collectors, all on 127.0.0.1; the service settings that point the program at them
// and a fresh sandbox with the downloaded, signed setup in it. Everything lives in one folder.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/collector/collector.h"

namespace netbench {
class Nginx;
}
namespace patchservice {
class PatchService;
}

namespace standin {

struct PlatformOptions {
  std::string dir;         // the platform's folder (made); its parts go below it
  std::string binary_dir;  // the build folder: corvale-setup and the tools under testing/
  // The setup build the patch service publishes: newer than the program's own (3094) makes
  // the run update itself first.
  int setup_build = 3100;
  bool sign_agent = true;     // the agent the content network serves is signed
  bool agent_answers = true;  // the agent opens its port (else it never answers)
  // The agent's transports: "both", "http" (no named pipe) or "pipe" (over HTTP only the
  // handshake, which always comes that way).
  std::string agent_transport = "both";
  // The desktop application the agent installs is signed: the setup starts it after the
  // signature check; else the setup asks the agent to start it.
  bool sign_desktop_app = true;
  bool collectors_down = false;  // the collectors and the redirect service refuse connections
  // The agent opens its port this late (the program waits on it meanwhile).
  int agent_port_delay_ms = 0;
  // How long a started agent is given to answer (0: the program's default, 30 s).
  long agent_launch_wait_ms = 0;
};

class Platform {
 public:
  // Builds and starts everything; throws std::runtime_error saying what failed.
  explicit Platform(PlatformOptions options);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  const PlatformOptions& options() const { return options_; }
  // The sandbox the program runs in, and the signed setup "downloaded" into it.
  const std::string& sandbox() const { return sandbox_; }
  const std::string& program() const { return program_; }
  const std::string& services_file() const { return services_file_; }
  const std::string& trust_store() const { return pki_root_; }
  // The environment of a run (TESSALINE_SANDBOX, CORVALE_SERVICES, a normal user; what the
  // caller's environment holds for a peer script or the screenshots is removed).
  std::map<std::string, std::string> Environment() const;

  // Where the run leaves things.
  std::string setup_folder() const;            // the setup's data folder (its logs in Logs/)
  std::string agent_folder() const;            // where the agent is installed
  std::string install_folder() const;          // where the agent installs the desktop application
  std::vector<std::string> SetupLogs() const;  // the setup's log files, in the order the copies started
  // The desktop application's starts: each start's arguments, in start order.
  std::vector<std::vector<std::string>> DesktopAppStarts() const;

  // The content network goes down (nginx stops): downloads fail.
  void StopContentNetwork();

  // The collectors' records: name ("bi", "web", "telemetry", "redirect") → requests.
  std::vector<collector::Request> Records(const std::string& collector) const;
  // Writes each collector's records (one JSON line per request) into DIR/NAME.jsonl; the paths.
  std::vector<std::string> WriteRecords(const std::string& dir) const;

 private:
  void MakePki();
  void Sign(const std::string& file) const;
  void Tool(const std::string& command) const;
  void PublishSetup();
  void PublishAgent();
  void WriteServices();

  PlatformOptions options_;
  std::string sandbox_;
  std::string program_;
  std::string services_file_;
  std::string tree_;
  std::string pki_root_, pki_key_, pki_cert_;
  std::unique_ptr<netbench::Nginx> nginx_;
  std::unique_ptr<patchservice::PatchService> patch_service_;
  std::map<std::string, std::unique_ptr<collector::Collector>> collectors_;
};

}  // namespace standin
