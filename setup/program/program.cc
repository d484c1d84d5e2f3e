#include "setup/program/program.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/known_folders.h"
#include "setup/agent_manager/agent_manager.h"
#include "setup/bootstrap/headless_controller.h"
#include "setup/bootstrap/scripted_peers.h"
#include "setup/main_log.h"
#include "setup/program/setup_services.h"
#include "setup/program/window_bridge.h"
#include "ui/draw/png_writer.h"
#include "ui/window/win32_app.h"
#include "ui/window/x11_display.h"

namespace Wickstart {

namespace {

// Under the sandbox, CORVALE_SCREENSHOTS=DIR keeps the first frame of every screen the window
// shows as DIR/NN-SCREEN.png (numbered on from the files there, so that a relaunched copy
// continues the series) and says so on standard output: "window ID", then "presented SCREEN
// FILE" per screen, and "exit CODE peak_rss_kib N cpu_ms N" at the end. The demo and the end-to-end tests follow the
// run by these lines.
class ScreenRecorder {
 public:
  static std::unique_ptr<ScreenRecorder> FromEnvironment() {
    const char* dir = std::getenv("CORVALE_SCREENSHOTS");
    if (!platform::InSandbox() || !dir || !*dir) return nullptr;
    return std::make_unique<ScreenRecorder>(dir);
  }
  explicit ScreenRecorder(std::string dir) : dir_(std::move(dir)) {
    std::error_code error;
    std::filesystem::create_directories(dir_, error);
  }

  void Attach(Win32App& app) {
    app.SetPresentObserver([this, &app](const std::string& screen) { Presented(app, screen); });
  }
  void Started(Win32App& app) { Say("window " + std::to_string(app.display().WindowId())); }
  // With the process's peak resident size and processor time (the demo reports them).
  void Ended(int status) {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const long cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
    Say("exit " + std::to_string(status) + " peak_rss_kib " + std::to_string(usage.ru_maxrss) + " cpu_ms " +
        std::to_string(cpu_ms));
  }

 private:
  void Presented(Win32App& app, const std::string& screen) {
    if (screen == last_ || !app.back_buffer()) return;
    last_ = screen;
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, error)) {
      if (entry.path().extension() == ".png") ++count;
    }
    char name[16];
    std::snprintf(name, sizeof name, "%02d-", count + 1);
    const std::string file = dir_ + "/" + name + screen + ".png";
    if (!ui::WritePngFile(*app.back_buffer(), file)) MainLog(3, "The screenshot " + file + " was not written");
    Say("presented " + screen + " " + file);
  }
  static void Say(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }

  std::string dir_;
  std::string last_;
};

int RunWindow(BootstrapPeers peers) {
  auto shared_peers = std::make_shared<BootstrapPeers>(std::move(peers));
  ControllerLinks links;
  links.services = std::make_shared<SetupTextServices>();
  links.analytics = std::make_shared<SetupAnalyticsSink>();
  links.make_bootstrap = [shared_peers](GuiController& gui) -> std::shared_ptr<BootstrapLink> {
    return std::make_shared<BootstrapBridge>(gui, std::move(*shared_peers));
  };
  Win32App app(std::move(links), ui::MakeX11Display());
  app.EnableAccessibilityBus("Corvale Setup");
  std::unique_ptr<ScreenRecorder> recorder = ScreenRecorder::FromEnvironment();
  if (recorder) recorder->Attach(app);
  if (!app.Start()) return 1;
  if (recorder) recorder->Started(app);
  const int status = ProcessExitStatus(app.Run());
  if (recorder) recorder->Ended(status);
  return status;
}

}  // namespace

int RunSetupProgram() {
  BootstrapPeers peers;
  peers.make_agent_manager = AgentManagerFactory();
  HeadlessController::Options options;
  // A sandboxed test may script the product drivers, the agent orchestration or both; such a
  // run is headless whatever the display, its script answering the language choice.
  std::shared_ptr<ScriptedPeers> scripted = LoadScriptedPeersFromEnvironment();
  if (scripted) {
    scripted->Install(peers, false);
    options.language = scripted->script().language;
  }
  const char* display = std::getenv("DISPLAY");
  if (!scripted && display && *display) return RunWindow(std::move(peers));
  HeadlessController controller(std::move(peers), options);
  return controller.Run();
}

}  // namespace Wickstart
