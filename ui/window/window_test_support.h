// For the window's and the providers' tests: the application window on the headless display
// with a virtual clock, the fake links, and a worker that waits until the test lets it end.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "ui/controller/controller_test_support.h"
#include "ui/draw/font.h"
#include "ui/window/headless_display.h"
#include "ui/window/win32_app.h"

namespace ui::test {

// A worker body that blocks until Release (or the harness's end).
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class AppHarness {
 public:
  explicit AppHarness(int screen_width = 1280, int screen_height = 1024, bool setup_mode = true) {
    LoadEmbeddedFonts();
    links.setup_mode = setup_mode;
    links.configure = [this](FakeBootstrap& b) { b.body = [this](Wickstart::GuiController&) { gate.Wait(); }; };
    Wickstart::ControllerLinks l = links.Make();
    l.clock_ms = nullptr;  // the display's virtual clock
    auto d = std::make_unique<HeadlessDisplay>(HeadlessDisplay::Clock::kVirtual, screen_width, screen_height);
    display = d.get();
    app = std::make_unique<Wickstart::Win32App>(std::move(l), std::move(d));
  }
  ~AppHarness() {
    gate.Release();
    app.reset();
  }

  bool Start() { return app->Start(); }
  // Runs the loop for that many virtual milliseconds, one pass per millisecond.
  void Advance(int ms) {
    for (int i = 0; i < ms; ++i) {
      display->AdvanceMs(1);
      app->Pump();
    }
  }
  // Lets the worker end (the controller then shuts down) and runs until the loop quits.
  int32_t Finish(int max_ms = 5000) {
    gate.Release();
    if (links.bootstrap) links.bootstrap->WaitEnded();
    for (int i = 0; i < max_ms && !app->finished(); ++i) Advance(1);
    return app->exit_code();
  }
  // Shows the install form with a summary of that status.
  void ShowForm(int32_t status) {
    const Wickstart::InstallSummary s = MakeSummary(status);
    app->PostToUi([this, s] { app->PostInstallSummary(s); });
    Advance(3);
  }
  Screen* screen() { return app->current_screen(); }
  Layer* Widget(const char* id) { return screen() ? screen()->Find(id) : nullptr; }
  // The centre of a widget in window coordinates.
  std::pair<float, float> Centre(const char* id) {
    const Rect b = Widget(id)->bounds();
    return {b.x + b.width / 2, b.y + b.height / 2};
  }

  FakeLinks links;
  Gate gate;
  HeadlessDisplay* display = nullptr;
  std::unique_ptr<Wickstart::Win32App> app;
};

}  // namespace ui::test
