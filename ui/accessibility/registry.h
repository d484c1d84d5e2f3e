// The accessibility registry: one provider per readable or operable widget, the provider of the
// screen that is shown, the window they belong to, and the events raised for assistive clients.
//
// Threads: the UI thread builds, changes and destroys widgets while it holds TreeLock();
// assistive clients call the providers on threads of their own, and every provider call takes
// the same lock, so a provider never sees a widget or a list half changed. What a provider is
// asked to do (click, toggle, select, focus, move or close the window) runs on the UI thread:
// providers hand it over through the registry's UI executor. Events are raised on the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/accessibility/uia.h"

namespace ui {
class Layer;
class Screen;
class Progress;
class Checkbox;
}  // namespace ui

namespace accessibility {

class BaseProvider;
class ControlProvider;
class ScreenProvider;

// The lock of the widget tree (see the top of this file): recursive, and a thread that holds
// it can let go of all its holds at once while it waits (a dialog's nested message loop) and
// take them again afterwards.
class TreeMutex {
 public:
  void Enter();
  bool TryEnter();
  void Leave();
  // Every hold of the calling thread is released; answers how many (0 when it held none).
  int LeaveAll();
  // Takes the lock again with that many holds.
  void EnterAgain(int holds);

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // written by the owner only
};

TreeMutex& TreeLock();

class TreeGuard {
 public:
  TreeGuard() { TreeLock().Enter(); }
  ~TreeGuard() { TreeLock().Leave(); }
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;
};

// What the providers need of the window. Reads answer from values the UI thread keeps current;
// the operations are started on the UI thread. Called with the tree lock held.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual WindowHandle Handle() const = 0;
  virtual std::string Title() const = 0;
  // The window's rectangle in screen coordinates; its client area starts at its top-left.
  virtual UiaRect WindowRect() const = 0;
  virtual bool IsMinimized() const = 0;
  virtual void Minimize() = 0;
  virtual void Restore() = 0;
  // As the window's close message: the controller's quit request.
  virtual void Close() = 0;
  virtual void Move(int x, int y) = 0;
  virtual void SetFocus() = 0;
};

// Where events go: the in-process clients and the bus bridge. Called on the UI thread with the
// tree lock held.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual bool ClientsAreListening() = 0;
  virtual void OnAutomationEvent(BaseProvider& provider, int32_t event_id) = 0;
  virtual void OnPropertyChanged(BaseProvider& provider, int32_t property_id, const Variant& old_value,
                                 const Variant& new_value) = 0;
};

class Registry {
 public:
  // The process-wide registry, created on first use and never destroyed.
  static Registry& Get();

  // Feeds the toolkit's notices (widget built, destroyed, focus, value, toggle) into the
  // registry.
  static void InstallWidgetHooks();

  // A provider of the class for the widget's kind (none for other kinds); one already
  // registered for the widget is released and replaced.
  void CreateWidgetProvider(ui::Layer& widget, ui::Screen& screen);
  // The widget is being destroyed: its provider forgets it and the registry lets it go.
  void OnWidgetDestroyed(ui::Layer& widget);
  // The window shows another screen (or the install form was filled again).
  void OnScreenChanged(ui::Screen* screen);
  void OnFocusChanged(ui::Layer& widget);
  void OnValueChanged(ui::Progress& progress);
  void OnToggleChanged(ui::Checkbox& box);
  // Raises property changes of the current screen's widgets since the last call: name,
  // enabled, shown, selected. The window calls it after it has handled its messages.
  void NoticeChanges();

  ComPtr<ControlProvider> FindProvider(const ui::Layer* widget);
  ComPtr<ScreenProvider> GetScreenProvider();
  // Clears the screen provider's screen and releases it (quitting).
  void DropScreenProvider();
  // Drops the screen provider when it serves the screen (which is about to go).
  void ForgetScreen(const ui::Screen* screen);
  // Any provider of the registry by the second element of its runtime id.
  ComPtr<BaseProvider> FindByNumber(int32_t number);

  // The window, published while it exists (null: calls that need it answer RO_E_CLOSED).
  void PublishWindow(WindowHost* window);
  WindowHost* window() const { return window_; }

  void AddSink(EventSink* sink);
  void RemoveSink(EventSink* sink);
  bool ClientsAreListening();
  void RaiseAutomationEvent(BaseProvider& provider, int32_t event_id);
  void RaisePropertyChanged(BaseProvider& provider, int32_t property_id, const Variant& old_value,
                            const Variant& new_value);

  // How work reaches the UI thread: the window installs its loop's post operation and marks its
  // thread. Without an executor, or on the UI thread, the work runs at once.
  void SetUiExecutor(std::function<void(std::function<void()>)> executor);
  void RunOnUiThread(std::function<void()> work);

 private:
  Registry() = default;
  void RaiseFocusOn(ui::Layer* widget);

  std::map<const ui::Layer*, ControlProvider*> providers_;  // one reference each
  ScreenProvider* screen_provider_ = nullptr;               // one reference
  WindowHost* window_ = nullptr;
  std::vector<EventSink*> sinks_;
  std::function<void(std::function<void()>)> executor_;
  uint64_t ui_thread_ = 0;
};

}  // namespace accessibility
