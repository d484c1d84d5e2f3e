#pragma once

// The program's whole run against the stand-in platform, in its real window on an X display:
// the setup as a user starts it, and every copy it starts after (the elevated one, the updated
// one), followed by the lines the program prints under the sandbox ("window ID", "presented
// SCREEN FILE", "exit CODE peak_rss_kib N cpu_ms N"), driven as a user would with xdotool: "Continue" on the language
// screen, "Continue" on the install form, "Close" on an error screen.

#include <chrono>
#include <string>
#include <vector>

#include "testing/stand-in-platform/platform.h"

namespace standin {

struct RoadOptions {
  std::string display;      // ":N", the X display of the window (required)
  std::string screenshots;  // the folder the screens are saved in (required)
  std::string stderr_file;  // the program's standard error (empty: inherited)
  std::string program;      // the copy started (empty: the platform's downloaded setup)
  std::vector<std::string> arguments;
  // The whole run's bound: what is still running then is ended.
  std::chrono::seconds timeout{180};
};

struct RoadResult {
  // The exit code of the copy that ended last (-1 when none said, or the run timed out).
  int exit_code = -1;
  bool timed_out = false;
  std::vector<int> exit_codes;           // of every copy, in the order they ended
  long peak_rss_kib = 0;                 // the largest peak resident size of a copy
  long cpu_ms = 0;                       // the processor time of the copies together
  std::vector<std::string> screens;      // the screens presented, in order
  std::vector<std::string> screenshots;  // their files
  std::vector<std::string> lines;        // everything the copies printed
  double seconds = 0;                    // wall time of the whole run
};

RoadResult RunRoad(const Platform& platform, const RoadOptions& options);

}  // namespace standin
