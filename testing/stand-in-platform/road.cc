/*
 * Starts the program and follows it through the lines it prints, which both fill the result and
 * decide the next action. A window line sets the target for later clicks, a presented line may
 * trigger a click through xdotool, and an exit line adds one copy's figures. One deadline bounds
 * the whole loop, which otherwise ends with the output.
 */
#include "testing/stand-in-platform/road.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include "testing/ui-demo/demo_processes.h"

namespace standin {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Where a user clicks: the centres of the screens' buttons (the layouts' bounds).
struct Click {
  // Relative to the window's top left corner, as xdotool gets the window id along with them. The
  // splash button is at 633, 430.
  int x, y;
};
const std::map<std::string, Click>& Clicks() {
  static const std::map<std::string, Click> clicks = {
      {"language", {139 + 75, 287 + 20}},  // select_language_button
      {"splash", {558 + 75, 410 + 20}},    // install_button
      {"error", {558 + 75, 410 + 20}},     // close_error_button: the copy ends with the error's code
  };
  return clicks;
}

// Waits for xdotool to finish. RunRoad ignores the result, so a click that failed shows up only in
// how the run goes on.
bool Xdo(const std::string& display, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::optional<ui_demo::Process> xdotool = ui_demo::Process::Start(argv, {{"DISPLAY", display}}, "/dev/null");
  return xdotool && xdotool->Wait(milliseconds(30000)) == 0;
}

}  // namespace

RoadResult RunRoad(const Platform& platform, const RoadOptions& options) {
  RoadResult result;
  const steady_clock::time_point start = steady_clock::now();
  const steady_clock::time_point deadline = start + options.timeout;
  std::map<std::string, std::string> environment = platform.Environment();
  environment["DISPLAY"] = options.display;
  environment["XAUTHORITY"] = "";
  environment["CORVALE_SCREENSHOTS"] = options.screenshots;
  std::vector<std::string> argv = {options.program.empty() ? platform.program() : options.program};
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  std::optional<ui_demo::Process> program = ui_demo::Process::Start(argv, environment, options.stderr_file);
  // A program that did not start gives the defaults: exit code -1, no lines and no timeout.
  if (!program) return result;

  // Every copy writes to the same output: it ends when the last of them (and what they
  // started) is gone.
  std::string window;
  for (;;) {
    // Worked out anew for each line, so steady output cannot extend the run past its deadline.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    std::optional<std::string> line = program->ReadLine(left);
    if (!line) {
      // No line means either that the output ended or that the wait ran out; the clock tells them
      // apart.
      result.timed_out = steady_clock::now() >= deadline;
      break;
    }
    result.lines.push_back(*line);
    if (line->rfind("window ", 0) == 0) {
      // A later copy's window replaces the earlier one, so clicks go to the window announced last.
      window = line->substr(7);
    } else if (line->rfind("exit ", 0) == 0) {
      result.exit_codes.push_back(std::atoi(line->c_str() + 5));
      const size_t rss = line->find(" peak_rss_kib ");
      const size_t cpu = line->find(" cpu_ms ");
      // Processor time is summed over the copies, while memory keeps the largest value. The 8 and
      // the 14 below are the lengths of the searched labels.
      if (cpu != std::string::npos) result.cpu_ms += std::atol(line->c_str() + cpu + 8);
      if (rss != std::string::npos)
        result.peak_rss_kib = std::max(result.peak_rss_kib, std::atol(line->c_str() + rss + 14));
    } else if (line->rfind("presented ", 0) == 0) {
      // The screen name ends at the first blank and the rest is the file, so a file path may
      // itself contain blanks.
      const std::string rest = line->substr(10);
      const size_t blank = rest.find(' ');
      const std::string screen = rest.substr(0, blank);
      result.screens.push_back(screen);
      if (blank != std::string::npos) result.screenshots.push_back(rest.substr(blank + 1));
      const auto click = Clicks().find(screen);
      // Screens without an entry in the table are recorded but not clicked.
      if (click != Clicks().end()) {
        Xdo(options.display, {"mousemove", "--window", window, std::to_string(click->second.x),
                              std::to_string(click->second.y), "click", "1"});
      }
    }
  }
  program.reset();  // ends what is left of the process group
  result.seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  // After a timeout the exit code stays -1, even if some copies had already reported theirs.
  if (!result.timed_out && !result.exit_codes.empty()) result.exit_code = result.exit_codes.back();
  return result;
}

}  // namespace standin
