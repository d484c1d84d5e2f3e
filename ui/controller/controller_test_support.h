// For the user interface's tests: a recording stand-in for the setup core's bootstrap, services
// that read the English (and other) texts straight from the string-table sources, and a
// recording analytics sink.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/elements.h"
#include "base/json/member_readers.h"
#include "base/json/reader.h"
#include "platform/event.h"
#include "ui/controller/controller_links.h"
#include "ui/controller/gui_controller.h"

namespace ui::test {

// The environment variable wins over the compiled-in directory, so one test binary can be pointed
// at another source tree without a rebuild. With neither, paths are relative to the working
// directory, and the resources are found only when the test starts in the source root.
inline std::string SourceDir() {
  if (const char* dir = std::getenv("CORVALE_SOURCE_DIR")) return dir;
#ifdef UI_DRAW_SOURCE_DIR
  return UI_DRAW_SOURCE_DIR;
#else
  return ".";
#endif
}

// Without a member name the file's top-level object is read, otherwise the object under that name.
// Values that are not strings are dropped, and a repeated name keeps its last value.
inline std::map<std::string, std::string> ReadStringMap(const std::string& path, const char* member = nullptr) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  json::Object o;
  try {
    json::Reader::Read(text.str(), o);
  } catch (...) {
    // A parse error gives an empty map instead of an exception, so a test then sees keys in braces
    // where it expected texts.
    return out;
  }
  const json::Object* from = &o;
  if (member) from = json::FindObjectMember(o, member);
  if (!from) return out;
  for (const auto& m : *from) {
    if (m.element.IsString()) out[m.name] = m.element.GetString();
  }
  return out;
}

// Texts from resources/strings/<locale>.json, the resource map of SETTINGS.JSON, and the
// languages of a few locales. Safe to use from any thread.
class FakeServices : public Wickstart::SetupServices {
 public:
  FakeServices() {
    resource_map_ = ReadStringMap(SourceDir() + "/resources/settings/SETTINGS.JSON", "resource_map");
    SelectLocale("enUS");
  }

  // Follows the resource map through at most four values, so entries that refer to each other in a
  // circle still end. For example, if the map holds A = "{B}" and has no B, "{A}" becomes "{B}"
  // and then the string table's text of B. The map is filled in the constructor and only read
  // afterwards, so it needs no lock here.
  std::string TranslateText(const std::string& text) override {
    std::string t = text;
    for (int depth = 0; depth < 4; ++depth) {
      // A key needs at least one character, so "{}" comes back unchanged, as does text that is not
      // wholly enclosed in braces.
      if (t.size() < 3 || t.front() != '{' || t.back() != '}') return t;
      const std::string key = t.substr(1, t.size() - 2);
      auto it = resource_map_.find(key);
      if (it == resource_map_.end()) return LookupString(key);
      t = it->second;
    }
    return t;
  }
  // Returns a copy made under the lock, because SelectLocale may replace the whole table from
  // another thread.
  std::string LookupString(const std::string& key) override {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = texts_.find(key);
    return it == texts_.end() ? "{" + key + "}" : it->second;
  }
  // Expands only two-character specifiers, without widths or precisions. The format "%d of %s%%"
  // with 3 and "x" gives "3 of x%". The lock is held only inside LookupString; taking it here as
  // well would deadlock, since the mutex is not recursive.
  std::string FormatString(const std::string& key, const std::vector<Wickstart::TextArgument>& args) override {
    const std::string format = LookupString(key);
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
      // A lone percent sign at the very end is copied as it is, which also keeps the read of the
      // next character in bounds.
      if (format[i] != '%' || i + 1 >= format.size()) {
        out += format[i];
        continue;
      }
      const char c = format[++i];
      if (c == '%') {
        out += '%';
      } else if (next < args.size()) {
        // The argument is used up even when its type does not match the specifier; nothing is
        // written for it then, and later specifiers still get their own arguments.
        const auto& a = args[next++];
        if (c == 's' && std::holds_alternative<std::string>(a)) out += std::get<std::string>(a);
        if (c == 'd' && std::holds_alternative<int64_t>(a)) out += std::to_string(std::get<int64_t>(a));
      }
    }
    return out;
  }
  std::string FormatByteSize(uint64_t bytes) override {
    char b[32];
    // Decimal gigabytes: 12'300'000'000 gives "12.30 GB". The largest 64-bit size also fits the
    // buffer.
    std::snprintf(b, sizeof b, "%.2f GB", bytes / 1e9);
    return b;
  }
  std::string CurrentLocale() override {
    std::lock_guard<std::mutex> g(mutex_);
    return locale_;
  }
  void SelectLocale(const std::string& locale) override {
    // The file is read before the lock is taken, so readers wait only for the exchange. Locale and
    // texts change under one lock, and no single lookup sees a half-replaced table.
    auto texts = ReadStringMap(SourceDir() + "/resources/strings/" + locale + ".json");
    std::lock_guard<std::mutex> g(mutex_);
    locale_ = locale;
    texts_ = std::move(texts);
    ++selections;
  }
  std::string LocaleFallbackFont(const std::string& locale) override {
    if (locale == "jaJP") return "Noto Sans CJK JP";
    if (locale == "koKR") return "Noto Sans CJK KR";
    return "";
  }
  std::vector<ui::LanguageEntry> Languages() override {
    return {{"deDE", "Deutsch", "German", ""},
            {"enUS", "English (US)", "English (US)", ""},
            {"frFR", "Français", "French", ""},
            {"koKR", "한국어", "Korean", "Noto Sans CJK KR"}};
  }
  bool IsPyrelleTool() override { return pyrelle_tool; }
  std::string RedirectServiceUrl() override { return redirect; }

  bool pyrelle_tool = false;
  std::string redirect = "http://redirect.tessaline.invalid";
  // Counts SelectLocale calls, including the constructor's own, so it is 1 before a test selects
  // anything.
  std::atomic<int> selections{0};

 private:
  std::mutex mutex_;
  std::string locale_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, std::string> resource_map_;
};

// The bootstrap as the controller sees it, recording every call. The worker body is a function
// the test gives (none: the worker returns at once).
class FakeBootstrap : public Wickstart::BootstrapLink {
 public:
  explicit FakeBootstrap(Wickstart::GuiController& owner) : owner_(owner) {}
  ~FakeBootstrap() override {
    // The worker uses this object and the controller, so it must have ended before the members go.
    // Without a thread handed over there is nothing to join.
    if (record_) {
      Halvorn::Thread::Join(record_);
      Halvorn::Thread::Release(record_);
    }
  }

  bool IsSetupMode() const override { return setup_mode; }
  void ThreadMain() override {
    running_.store(true);
    if (body) body(owner_);
    // The running flag is cleared before the controller is told, so IsWorkerRunning no longer
    // counts this thread when SetWorkerFinished runs. The event comes last, so a test returning
    // from WaitEnded knows the controller has been notified.
    running_.store(false);
    owner_.SetWorkerFinished();
    ended_.Set();
  }
  // Waits (at most the time given) for the worker's body to have returned.
  bool WaitEnded(uint32_t milliseconds = 20000) { return ended_.Wait(milliseconds); }
  void SetWorkerThread(Halvorn::Thread::ThreadRecord* record) override { record_ = record; }
  // Setting worker_running lets a test pretend that a worker is busy without starting a thread.
  bool IsWorkerRunning() const override { return running_.load() || worker_running; }
  void SetRequestedState(int32_t state) override {
    requested_state.store(state);
    Record("state " + std::to_string(state));
  }
  void SetLocale(const std::string& locale) override { Record("locale " + locale); }
  void CancelDownloads() override { Record("cancel"); }
  std::string GetLocale() const override { return "enUS"; }
  int32_t GetInstalledAgentVersion(int32_t build) const override { return build == 1 ? 1234 : -1; }
  void SetRunOnStartup(bool run) override { Record(std::string("run_on_startup ") + (run ? "1" : "0")); }
  bool HasInstallContext() const override { return install_context; }
  void SetInstallDir(const std::string& folder) override {
    Record("install_dir " + folder);
    // The hook runs on the caller's thread after Record has released the lock, so it may itself
    // call calls() or Called().
    if (on_install_dir) on_install_dir(folder);
  }
  void SetShortcut(bool shortcut) override { Record(std::string("shortcut ") + (shortcut ? "1" : "0")); }
  void FinalizeInstallRequest() override {
    Record("finalize");
    // Set after the call is recorded, so a thread that sees true also finds "finalize" in calls().
    finalized.store(true);
  }
  uint64_t GetAvailableDiskSpace(const Wickstart::InstallSummary&) const override { return free_bytes; }
  void WriteUserRegistryString(const std::string& subkey, const std::string& name, const std::string& value) override {
    Record("registry " + subkey + "\\" + name + "=" + value);
  }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(mutex_);
    return calls_;
  }
  // Matches the whole recorded text, arguments included, such as "state 13" or "shortcut 1".
  bool Called(const std::string& call) {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& c : calls_) {
      if (c == call) return true;
    }
    return false;
  }

  bool setup_mode = true;
  bool install_context = true;
  bool worker_running = false;
  uint64_t free_bytes = 456'000'000'000;
  std::function<void(Wickstart::GuiController&)> body;
  std::function<void(const std::string&)> on_install_dir;
  // Starts at -1 because 0 is a real state, kBootstrapStateCheckEnvironment.
  std::atomic<int32_t> requested_state{-1};
  std::atomic<bool> finalized{false};

 private:
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.push_back(call);
  }

  Wickstart::GuiController& owner_;
  Halvorn::Thread::ThreadRecord* record_ = nullptr;
  std::atomic<bool> running_{false};
  platform::Event ended_{platform::Event::Reset::kManual, false};
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class RecordingAnalytics : public Wickstart::AnalyticsSink {
 public:
  void SendInstallReport(const std::string& step, const std::string& page, int32_t retail, int32_t beta) override {
    // A build of -1 is written out here, so a report without a beta agent ends in " -1".
    Record("install " + step + " " + page + " " + std::to_string(retail) + " " + std::to_string(beta));
  }
  void ReportErrorString(int32_t type, const std::string& text, const std::string& info) override {
    Record("error " + std::to_string(type) + " " + text + (info.empty() ? "" : " " + info));
  }
  void StopSession() override { Record("stop"); }
  void SendPageView(const std::string& page) override { Record("pageview " + page); }
  void SendRunOnStartup(bool checked, bool default_checked) override {
    Record(std::string("run_on_startup ") + (checked ? "1" : "0") + " " + (default_checked ? "1" : "0"));
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(mutex_);
    return events_;
  }

 private:
  void Record(const std::string& e) {
    std::lock_guard<std::mutex> g(mutex_);
    events_.push_back(e);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The summary an agent sends for the proposed folder, with the location status given.
inline Wickstart::InstallSummary MakeSummary(int32_t status) {
  Wickstart::InstallSummary s;
  s.required_size = 12'300'000'000;
  s.ready = true;
  s.install_location = s.displayed_location = "/home/player/Games/Tessaline";
  s.folder_name = "Tessaline";
  s.location_status = status;
  return s;
}

// A clock the test moves.
struct FakeClock {
  std::atomic<uint64_t> now{1'000'000};
  std::function<uint64_t()> Function() {
    // The function reads this object's counter, so the clock must outlive every copy of it.
    return [this] { return now.load(); };
  }
};

// Links over the fakes; the bootstrap the controller makes is kept in *bootstrap.
struct FakeLinks {
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
  // Not owned: null until the controller's constructor has called make_bootstrap, and invalid once
  // the controller has released its bootstrap.
  FakeBootstrap* bootstrap = nullptr;
  FakeClock clock;
  std::vector<std::string> opened;
  bool setup_mode = true;
  std::function<void(FakeBootstrap&)> configure;

  // The functions capture this object, so it must stay in place and outlive the controller built
  // from the links. The bootstrap settings are read when the controller is constructed, not here,
  // so they may still be changed in between.
  Wickstart::ControllerLinks Make() {
    Wickstart::ControllerLinks links;
    links.make_bootstrap = [this](Wickstart::GuiController& owner) {
      auto b = std::make_shared<FakeBootstrap>(owner);
      b->setup_mode = setup_mode;
      // Runs after setup_mode is copied, so it can override it, and before the controller receives
      // the bootstrap, so a worker body set here is in place before any thread starts.
      if (configure) configure(*b);
      bootstrap = b.get();
      return b;
    };
    links.services = services;
    links.analytics = analytics;
    links.clock_ms = clock.Function();
    links.open_url = [this](const std::string& url) {
      opened.push_back(url);
      return true;
    };
    return links;
  }
};

}  // namespace ui::test
