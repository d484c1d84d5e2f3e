// corvale-demo: the whole program on the local stand-in platform. Builds the platform in
// OUT/platform (a fresh one each time), runs the setup in its real window (on DISPLAY, else on
// a private Xvfb) through the main road, saves a screenshot of every screen in OUT/screens,
// the collectors' records in OUT/records, and says where everything is. Its exit status is the
// program's.
//
//   corvale-demo [--out DIR] [--binary-dir DIR] [--timeout SECONDS] [--agent-delay-ms N]
//
// --agent-delay-ms makes the agent open its port N ms late (the benchmark measures the
// program's processor time while it waits).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/stand-in-platform/platform.h"
#include "testing/stand-in-platform/road.h"
#include "testing/ui-demo/demo_processes.h"

namespace fs = std::filesystem;

namespace {

std::string OwnBuildDir() {
  // build/testing/stand-in-platform/corvale-demo → build
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().string();
}

int Usage(const char* why) {
  std::fprintf(
      stderr,
      "corvale-demo: %s\nusage: corvale-demo [--out DIR] [--binary-dir DIR] [--timeout SECONDS] [--agent-delay-ms N]\n",
      why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out = "demo-out";
  std::string binary_dir = OwnBuildDir();
  long timeout = 180;
  standin::PlatformOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage(("unknown or incomplete option " + a).c_str());
    if (a == "--out") {
      out = argv[++i];
    } else if (a == "--binary-dir") {
      binary_dir = argv[++i];
    } else if (a == "--timeout") {
      timeout = std::atol(argv[++i]);
    } else if (a == "--agent-delay-ms") {
      options.agent_port_delay_ms = std::atoi(argv[++i]);
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  fs::create_directories(out);
  out = fs::canonical(out).string();
  std::error_code error;
  for (const char* part : {"platform", "screens", "records"}) fs::remove_all(out + "/" + part, error);
  fs::remove(out + "/program.log", error);

  std::printf("Building the stand-in platform in %s/platform ...\n", out.c_str());
  std::fflush(stdout);
  std::optional<standin::Platform> platform;
  try {
    options.dir = out + "/platform";
    options.binary_dir = binary_dir;
    platform.emplace(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvale-demo: the platform did not start: %s\n", e.what());
    return 1;
  }

  std::optional<ui_demo::XServer> xvfb;
  std::string display;
  if (const char* d = std::getenv("DISPLAY"); d && *d) {
    display = d;
  } else {
    xvfb = ui_demo::StartXServer();
    if (!xvfb) {
      std::fprintf(stderr, "corvale-demo: no DISPLAY and Xvfb does not start (scripts/setup-deps installs it)\n");
      return 1;
    }
    display = xvfb->display;
  }
  if (ui_demo::FindProgram("xdotool").empty()) {
    std::fprintf(stderr, "corvale-demo: xdotool is not installed (scripts/setup-deps installs it)\n");
    return 1;
  }
  std::printf("Running %s on display %s%s ...\n", platform->program().c_str(), display.c_str(),
              xvfb ? " (a private Xvfb)" : "");
  std::fflush(stdout);

  standin::RoadOptions road;
  road.display = display;
  road.screenshots = out + "/screens";
  road.stderr_file = out + "/program.log";
  road.timeout = std::chrono::seconds(timeout);
  const standin::RoadResult result = standin::RunRoad(*platform, road);
  const std::vector<std::string> records = platform->WriteRecords(out + "/records");

  std::printf("\nScreens passed:\n");
  for (const std::string& file : result.screenshots) std::printf("  %s\n", file.c_str());
  std::printf("Setup logs:\n");
  for (const std::string& log : platform->SetupLogs()) std::printf("  %s\n", log.c_str());
  std::printf("Program output (standard error): %s\n", road.stderr_file.c_str());
  std::printf("Collector records:\n");
  for (const std::string& file : records) std::printf("  %s\n", file.c_str());
  std::printf("Installed:\n  setup    %s\n  agent    %s\n  desktop application %s\n", platform->setup_folder().c_str(),
              platform->agent_folder().c_str(), platform->install_folder().c_str());
  const auto starts = platform->DesktopAppStarts();
  for (const auto& arguments : starts) {
    std::string line;
    for (const std::string& argument : arguments) line += " [" + argument + "]";
    std::printf("Desktop application started with:%s\n", line.c_str());
  }
  std::printf("Sandbox: %s\n", platform->sandbox().c_str());
  std::printf("Wall time %.1f s, peak RSS of the largest program copy %ld KiB, processor time of the copies %ld ms\n",
              result.seconds, result.peak_rss_kib, result.cpu_ms);
  std::printf("figures: road_seconds %.2f peak_rss_kib %ld cpu_ms %ld\n", result.seconds, result.peak_rss_kib,
              result.cpu_ms);
  if (result.timed_out) {
    std::fprintf(stderr, "corvale-demo: the run did not end within %ld s\n", timeout);
    return 124;
  }
  std::printf("Exit code %d\n", result.exit_code);
  return result.exit_code < 0 ? 1 : result.exit_code;
}
