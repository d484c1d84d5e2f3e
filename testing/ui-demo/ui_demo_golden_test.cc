// The demo's sequence in the headless window with a virtual clock, each screen's presented
// frame compared with its golden image: invisible -> bootstrap -> the install form (first
// refused for lack of space, then with a picked folder) -> install progress -> error ->
// shutdown with the error's exit code. CORVALE_UPDATE_GOLDENS=1 writes the goldens again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "testing/golden/golden.h"
#include "testing/ui-demo/demo_links.h"
#include "testing/ui-demo/demo_processes.h"
#include "ui/draw/font.h"
#include "ui/widgets/button.h"
#include "ui/widgets/label.h"
#include "ui/widgets/selectable.h"
#include "ui/widgets/widget_hooks.h"
#include "ui/window/headless_display.h"
#include "ui/window/win32_app.h"

namespace ui_demo {
namespace {

std::string GoldenPath(const std::string& name) { return SourcePath("testing/ui-demo/goldens/" + name + ".png"); }

class DemoSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::LoadEmbeddedFonts();
    Wickstart::ControllerLinks links;
    links.services = std::make_shared<SetupTexts>("enUS");
    DemoOptions options;
    options.manual = true;
    links.make_bootstrap = [this, options](Wickstart::GuiController& owner) {
      auto b = std::make_shared<DemoBootstrap>(owner, options, [this](const std::string& line) { Report(line); });
      return b;
    };
    links.open_url = [this](const std::string& url) {
      Report("open " + url);
      return true;
    };
    auto d = std::make_unique<ui::HeadlessDisplay>(ui::HeadlessDisplay::Clock::kVirtual, 1280, 1024);
    display_ = d.get();
    app_ = std::make_unique<Wickstart::Win32App>(std::move(links), std::move(d));
    ASSERT_TRUE(app_->Start());
  }
  void TearDown() override { app_.reset(); }

  void Report(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(line);
    reported_.notify_all();
  }
  // Waits for a line from the worker's thread.
  bool WaitReported(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex_);
    return reported_.wait_for(lock, std::chrono::seconds(30),
                              [&] { return std::find(reports_.begin(), reports_.end(), line) != reports_.end(); });
  }
  bool Reported(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(reports_.begin(), reports_.end(), line) != reports_.end();
  }
  void Advance(int ms) {
    for (int i = 0; i < ms; ++i) {
      display_->AdvanceMs(1);
      app_->Pump();
    }
  }
  void ExpectFrame(const std::string& name) {
    const ui::Bitmap* f = display_->frame();
    ASSERT_NE(f, nullptr) << name;
    const golden::Result r = golden::Compare(f->bits(), f->width(), f->height(), f->stride(), GoldenPath(name), 2);
    EXPECT_TRUE(r.ok) << name << ": " << r.message;
  }
  void Click(const char* id) {
    const ui::Rect b = app_->current_screen()->Find(id)->bounds();
    display_->InjectClick(b.x + b.width / 2, b.y + b.height / 2);
    Advance(1);
  }

  ui::HeadlessDisplay* display_ = nullptr;
  std::unique_ptr<Wickstart::Win32App> app_;
  std::mutex mutex_;
  std::condition_variable reported_;
  std::vector<std::string> reports_;
};

TEST_F(DemoSequence, EveryScreenOfTheRunAndTheExitCode) {
  // Invisible until the first tick; then the bootstrap screen with the version check going.
  EXPECT_FALSE(display_->shown());
  app_->SetProgressZone(Wickstart::ZONE_INSTALLAGENT, 0.5f);
  Advance(1);
  ASSERT_EQ(app_->current_screen_name(), "bootstrap");
  EXPECT_TRUE(display_->shown());
  ExpectFrame("bootstrap");

  // The install form as the agent first proposes it.
  const Wickstart::InstallSummary proposed = DemoSummary(0);
  app_->PostToUi([this, proposed] { app_->PostInstallSummary(proposed); });
  Advance(3);
  ASSERT_EQ(app_->current_screen_name(), "splash");
  ExpectFrame("splash-default");

  // Not enough space at the proposed folder.
  const Wickstart::InstallSummary refused = DemoSummary(801);
  app_->PostToUi([this, refused] { app_->PostInstallSummary(refused); });
  Advance(3);
  ASSERT_EQ(app_->current_screen_name(), "splash");
  ExpectFrame("splash-insufficient-space");
  Click("install_button");  // disabled: nothing
  EXPECT_FALSE(Reported("finalize run_on_startup=1"));

  // Another folder (the headless picker answers), which the agent accepts.
  display_->ScriptFolder(std::string("/tmp"));
  Click("change_link");
  Advance(2);
  EXPECT_TRUE(Reported("install_dir /tmp/Tessaline"));
  ASSERT_EQ(app_->current_screen()->FindAs<ui::Button>("install_button")->state(), ui::Button::kNormal);
  display_->InjectMove(5, 460);  // the pointer away from every widget
  Advance(1);
  ExpectFrame("splash");

  // Install: the form is finalised, the agent starts, the install screen shows its progress.
  Click("install_button");
  EXPECT_TRUE(Reported("finalize run_on_startup=1"));
  app_->PostToUi([this] { app_->SetRequestedUiState(Wickstart::UISTATE_RUNNING_INSTALL_PROGRESS); });
  Advance(2);
  app_->SetProgressZone(Wickstart::ZONE_INSTALLCLIENT_WEB, 0.47f);
  Advance(1);
  ASSERT_EQ(app_->current_screen_name(), "install");
  display_->InjectMove(5, 460);
  Advance(1);
  ExpectFrame("install");

  // An agent error whose text breaks into lines.
  PostDemoError(*app_, DemoOptions());
  Advance(2);
  ASSERT_EQ(app_->current_screen_name(), "error");
  EXPECT_NE(app_->current_screen()->FindAs<ui::Label>("error_text")->Text().find("\n\nYour RAM: 2 GB\nMinimum: 4 GB"),
            std::string::npos);
  ExpectFrame("error");
  Click("error_link");
  EXPECT_TRUE(Reported("open https://redirect.tessaline.invalid/App/enUS/setup/error/HVZTSLAGT000009D0"));

  // Closing: the worker ends, the window goes, and the run's exit code is the error's.
  Click("close_error_button");
  ASSERT_TRUE(WaitReported("worker finished"));
  for (int i = 0; i < 100 && !app_->finished(); ++i) Advance(1);
  ASSERT_TRUE(app_->finished());
  EXPECT_EQ(app_->exit_code(), 2512);
  EXPECT_FALSE(display_->HasWindow());
}

}  // namespace
}  // namespace ui_demo
