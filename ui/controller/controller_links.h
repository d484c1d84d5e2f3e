// What the GUI controller reaches outside the user interface. The setup core implements these
// small interfaces (its bootstrap state machine with the locator and the agent manager, its
// texts and settings, its analytics manager); tests and the demo bring fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/thread/thread.h"
#include "ui/widgets/selectable.h"

namespace Wickstart {

class GuiController;

// What the install context hands to the GUI when the update agent asks for install options.
struct InstallSummary {
  uint64_t required_size = 0;
  // The agent reports the request done (status 1009).
  bool ready = false;
  std::string install_location;
  std::string displayed_location;
  // The sub-folder appended to any folder the user picks.
  std::string folder_name;
  // The agent's check of the location: 0 good; 800 and 804 to 806 invalid folder; 801 not
  // enough space; 808 invalid folder name; anything else has no verdict of its own.
  int32_t location_status = 0;
};

// The bootstrap states the controller requests (values of Wickstart::BootstrapState).
inline constexpr int32_t kBootstrapStateCheckEnvironment = 0;
inline constexpr int32_t kBootstrapStateExiting = 13;

// The setup core's state machine as the controller sees it, with what it owns that the
// controller calls: the locator, the agent manager and its install context. The controller
// creates it in its constructor (through ControllerLinks::make_bootstrap, with itself as the
// owner) and releases it in its destructor; the bootstrap's destructor joins the worker thread.
class BootstrapLink {
 public:
  virtual ~BootstrapLink() = default;

  // Setup mode (true) or launcher mode.
  virtual bool IsSetupMode() const = 0;
  // The worker thread's body; the window starts the thread "Wickstart" on it and hands the
  // thread's record over (the bootstrap joins and releases it).
  virtual void ThreadMain() = 0;
  virtual void SetWorkerThread(Halvorn::Thread::ThreadRecord* record) = 0;
  // True while the worker thread's body runs.
  virtual bool IsWorkerRunning() const = 0;
  // The state machine's requested state (kBootstrapState...).
  virtual void SetRequestedState(int32_t state) = 0;
  // After the language choice: the locator's locale and the error catalogues' locale.
  virtual void SetLocale(const std::string& locale) = 0;
  // The user quits: the product downloads are cancelled.
  virtual void CancelDownloads() = 0;

  // The locator's locale (for links) and the build number of the installed update agent
  // (build 1: retail, 2: beta; -1 when there is none).
  virtual std::string GetLocale() const = 0;
  virtual int32_t GetInstalledAgentVersion(int32_t build) const = 0;

  // The agent manager: the install form's run-on-startup choice, and the install context
  // (present once the desktop application's install has begun).
  virtual void SetRunOnStartup(bool run_on_startup) = 0;
  virtual bool HasInstallContext() const = 0;
  virtual void SetInstallDir(const std::string& folder) = 0;
  virtual void SetShortcut(bool shortcut) = 0;
  virtual void FinalizeInstallRequest() = 0;
  // Free bytes of the volume of the summary's install location (its nearest existing parent).
  virtual uint64_t GetAvailableDiskSpace(const InstallSummary& summary) const = 0;

  // A string value under the user's registry key of the maker (subkey "Launcher" for the
  // chosen locale).
  virtual void WriteUserRegistryString(const std::string& subkey, const std::string& name,
                                       const std::string& value) = 0;
};

// One argument of a formatted text: a text for %s, an integer for %d.
using TextArgument = std::variant<std::string, int64_t>;

// The setup core's texts and settings (string table, resource map, embedded settings).
class SetupServices {
 public:
  virtual ~SetupServices() = default;

  // A text in braces is a key: the resource map's value (translated again), else the string
  // table's text ("{key}" when it lacks the key). Other texts come back unchanged.
  virtual std::string TranslateText(const std::string& text) = 0;
  // The string table's text of a key in the current locale ("{key}" when missing).
  virtual std::string LookupString(const std::string& key) = 0;
  // The text of a key used as a printf-style format (%s, %d, %%).
  virtual std::string FormatString(const std::string& key, const std::vector<TextArgument>& arguments) = 0;
  virtual std::string FormatByteSize(uint64_t bytes) = 0;
  // The string table's current locale, and choosing another.
  virtual std::string CurrentLocale() = 0;
  virtual void SelectLocale(const std::string& locale) = 0;
  // The locale's UI face (empty: the default face).
  virtual std::string LocaleFallbackFont(const std::string& locale) = 0;
  // The languages of the language screen, in order.
  virtual std::vector<ui::LanguageEntry> Languages() = 0;
  // The embedded setting IsPyrelleTool.
  virtual bool IsPyrelleTool() = 0;
  // The redirect service's base address (a setting), for the error and application pages.
  virtual std::string RedirectServiceUrl() = 0;
};

// What the controller reports to analytics (the analytics manager implements it).
class AnalyticsSink {
 public:
  virtual ~AnalyticsSink() = default;
  // The install report (builds -1 are left out) and its page view.
  virtual void SendInstallReport(const std::string& step, const std::string& page, int32_t retail_agent_build,
                                 int32_t beta_agent_build) = 0;
  // Type 0: error shown, 1: the error's help link opened.
  virtual void ReportErrorString(int32_t type, const std::string& text, const std::string& additional_info) = 0;
  // The session's stop event.
  virtual void StopSession() = 0;
  // A web-analytics page view.
  virtual void SendPageView(const std::string& page) = 0;
  // The run-on-startup telemetry message (the client id is the analytics records' own).
  virtual void SendRunOnStartup(bool checked_value, bool default_checked_value) = 0;
};

// Everything the controller is built with.
struct ControllerLinks {
  // Makes the bootstrap with the controller as its owner.
  std::function<std::shared_ptr<BootstrapLink>(GuiController&)> make_bootstrap;
  std::shared_ptr<SetupServices> services;
  // May be null: nothing is reported.
  std::shared_ptr<AnalyticsSink> analytics;
  // Milliseconds of a monotonic clock; empty: the system's.
  std::function<uint64_t()> clock_ms;
  // Opens an address in the browser; empty: Halvorn::URL::OpenInBrowser.
  std::function<bool(const std::string&)> open_url;
};

}  // namespace Wickstart
