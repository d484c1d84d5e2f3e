// ui-demo: the window walking through its scripted sequence (bootstrap with progress, the
// install form, install progress, an error) in a real X11 window, or headless. It reports on
// standard output what it shows and what the window asked of the setup core, one line each:
//   window ID | presented SCREEN N | <the bootstrap's calls> | idle_cpu_percent X | exit CODE
// and ends with the exit status of the run (the posted error's, when the error screen closed).
//
//   ui-demo [--headless] [--accessibility=NAME] [--first-status=801] [--step-ms=30] [--install-step-ms=N]
//           [--language] [--error=N] [--setup-error] [--auto-install-ms=N] [--auto-close-ms=N]
//           [--pick-folder=PATH] [--idle-cpu-seconds=N]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "testing/ui-demo/demo_links.h"
#include "ui/window/headless_display.h"
#include "ui/window/win32_app.h"
#include "ui/window/x11_display.h"

namespace {

std::mutex g_out_mutex;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

bool Option(const char* arg, const char* name, std::string* value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return false;
  if (arg[n] == '\0') {
    value->clear();
    return true;
  }
  if (arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

// CPU time of this process (user + system) in seconds, from /proc/self/stat.
double ProcessCpuSeconds() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  ui_demo::DemoOptions options;
  bool headless = std::getenv("DISPLAY") == nullptr;
  std::string accessibility_name;
  std::string pick_folder;
  int idle_cpu_seconds = 0;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    const char* a = argv[i];
    if (Option(a, "--headless", &v)) {
      headless = true;
    } else if (Option(a, "--accessibility", &v)) {
      accessibility_name = v.empty() ? "ui-demo" : v;
    } else if (Option(a, "--first-status", &v)) {
      options.first_status = std::atoi(v.c_str());
    } else if (Option(a, "--step-ms", &v)) {
      options.step_ms = std::atoi(v.c_str());
    } else if (Option(a, "--install-step-ms", &v)) {
      options.install_step_ms = std::atoi(v.c_str());
    } else if (Option(a, "--language", &v)) {
      options.language = true;
    } else if (Option(a, "--error", &v)) {
      options.error_code = std::atoi(v.c_str());
    } else if (Option(a, "--setup-error", &v)) {
      options.agent_error = false;
    } else if (Option(a, "--auto-install-ms", &v)) {
      options.auto_install_ms = std::atoi(v.c_str());
    } else if (Option(a, "--auto-close-ms", &v)) {
      options.auto_close_ms = std::atoi(v.c_str());
    } else if (Option(a, "--pick-folder", &v)) {
      pick_folder = v;
    } else if (Option(a, "--idle-cpu-seconds", &v)) {
      idle_cpu_seconds = std::atoi(v.c_str());
    } else {
      std::fprintf(stderr, "ui-demo: unknown option %s\n", a);
      return 2;
    }
  }

  std::unique_ptr<ui::Display> display;
  ui::HeadlessDisplay* headless_display = nullptr;
  if (headless) {
    auto d = std::make_unique<ui::HeadlessDisplay>(ui::HeadlessDisplay::Clock::kReal);
    headless_display = d.get();
    display = std::move(d);
  } else {
    display = ui::MakeX11Display();
  }
  if (headless_display && !pick_folder.empty()) headless_display->ScriptFolder(pick_folder);

  Wickstart::ControllerLinks links;
  links.services = std::make_shared<ui_demo::SetupTexts>();
  links.make_bootstrap = [&](Wickstart::GuiController& owner) {
    return std::make_shared<ui_demo::DemoBootstrap>(owner, options, Say);
  };
  // The demo opens no browser: the address is reported.
  links.open_url = [](const std::string& url) {
    Say("open " + url);
    return true;
  };
  Wickstart::Win32App app(std::move(links), std::move(display));
  if (!accessibility_name.empty()) app.EnableAccessibilityBus(accessibility_name);

  // What reached the screen; the idle measurement starts on the first error frame.
  std::string last_screen;
  int frames = 0;
  std::thread idle_meter;
  std::mutex idle_mutex;
  std::condition_variable idle_done;
  bool stop_meter = false;
  app.SetPresentObserver([&](const std::string& screen) {
    if (screen != last_screen) frames = 0;
    ++frames;
    if (screen != "bootstrap" || frames == 1) Say("presented " + screen + " " + std::to_string(frames));
    if (screen != last_screen && screen == "error" && idle_cpu_seconds > 0 && !idle_meter.joinable()) {
      idle_meter = std::thread([&] {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = ProcessCpuSeconds();
        {
          std::unique_lock<std::mutex> lock(idle_mutex);
          idle_done.wait_for(lock, std::chrono::seconds(idle_cpu_seconds), [&] { return stop_meter; });
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = ProcessCpuSeconds() - c0;
        char line[64];
        std::snprintf(line, sizeof line, "idle_cpu_percent %.3f", wall > 0 ? 100.0 * cpu / wall : 0.0);
        Say(line);
      });
    }
    last_screen = screen;
  });

  if (!app.Start()) return 1;
  Say("window " + std::to_string(app.display().WindowId()));
  const int32_t code = app.Run();
  {
    std::lock_guard<std::mutex> lock(idle_mutex);
    stop_meter = true;
  }
  idle_done.notify_all();
  if (idle_meter.joinable()) idle_meter.join();
  Say("exit " + std::to_string(code));
  return Wickstart::ProcessExitStatus(code);
}
