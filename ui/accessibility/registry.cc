/*
 * Maps widgets to their providers and holds the shown screen's provider and the event sinks, all
 * under one recursive tree lock. Toolkit hooks call in when a widget is built, destroyed or
 * changed; the call updates the map or goes out to the sinks as an event, provided a sink reports
 * listening clients. A provider being dropped is first cut from its widget or screen and then
 * released, because a client may still hold a reference. Work for the UI thread goes through an
 * installed executor, or runs at once when there is none or the caller is already on that thread.
 */
#include "ui/accessibility/registry.h"

#include <pthread.h>

#include <algorithm>

#include "ui/accessibility/providers.h"
#include "ui/screens/screen.h"
#include "ui/widgets/image.h"
#include "ui/widgets/selectable.h"
#include "ui/widgets/widget_hooks.h"

namespace accessibility {

namespace {

uint64_t CurrentThreadKey() { return static_cast<uint64_t>(pthread_self()); }

// A provider of the class for the widget's kind; null for kinds without one.
ControlProvider* MakeProvider(ui::Layer& widget, ui::Screen& screen) {
  // Each new object starts with a count of 1, and the map takes over that reference.
  switch (widget.Kind()) {
    case ui::kKindLabel:
    case ui::kKindStatus:
      return new LabelProvider(&widget, &screen);
    case ui::kKindButton:
      return new ButtonProvider(&widget, &screen);
    case ui::kKindCheckbox:
      return new CheckboxProvider(&widget, &screen);
    case ui::kKindProgress:
      return new ProgressProvider(&widget, &screen);
    case ui::kKindLink:
      return new LinkProvider(&widget, &screen);
    case ui::kKindRadioButton:
      return new RadioButtonProvider(&widget, &screen);
    case ui::kKindRadioButtonPanel:
      return new RadioButtonPanelProvider(&widget, &screen);
    default:
      return nullptr;  // plain layers, selectors, images, frames, list items
  }
}

}  // namespace

void TreeMutex::Enter() {
  const std::thread::id me = std::this_thread::get_id();
  // Relaxed order is enough: a thread can read its own id here only if it stored it itself while
  // holding the mutex. A stale value is some other id and leads to the ordinary lock.
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return;
  }
  mutex_.lock();
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
}

bool TreeMutex::TryEnter() {
  const std::thread::id me = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return true;
  }
  // Each true answer, nested or not, needs its own Leave.
  if (!mutex_.try_lock()) return false;
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

void TreeMutex::Leave() {
  if (--depth_ > 0) return;
  // The owner is cleared before the unlock. Done afterwards, it could wipe out the id that the
  // next holder has just stored.
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

int TreeMutex::LeaveAll() {
  // Answering 0 for a thread without the lock lets LeaveAll and EnterAgain be paired blindly. With
  // three nested holds this answers 3, and after EnterAgain(3) the three pending Leave calls still
  // balance.
  if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return 0;
  const int holds = depth_;
  depth_ = 0;
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
  return holds;
}

void TreeMutex::EnterAgain(int holds) {
  if (holds <= 0) return;
  // Locks the mutex without looking at the owner, so the calling thread must hold nothing at this
  // point; std::mutex is not recursive.
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  depth_ = holds;
}

TreeMutex& TreeLock() {
  static TreeMutex* lock = new TreeMutex;  // used until the very end
  return *lock;
}

Registry& Registry::Get() {
  static Registry* registry = new Registry;  // never destroyed
  return *registry;
}

void Registry::InstallWidgetHooks() {
  ui::AccessibilityHooks hooks;
  hooks.widget_created = [](ui::Layer& w, ui::Screen& s) { Get().CreateWidgetProvider(w, s); };
  hooks.widget_destroyed = [](ui::Layer& w) { Get().OnWidgetDestroyed(w); };
  hooks.focus_changed = [](ui::Layer& w) { Get().OnFocusChanged(w); };
  hooks.value_changed = [](ui::Progress& p) { Get().OnValueChanged(p); };
  hooks.toggle_changed = [](ui::Checkbox& c) { Get().OnToggleChanged(c); };
  ui::SetAccessibilityHooks(hooks);
}

void Registry::CreateWidgetProvider(ui::Layer& widget, ui::Screen& screen) {
  TreeGuard guard;
  ControlProvider* fresh = MakeProvider(widget, screen);
  // An old entry goes even when the new kind has no provider, so the address never leads to a
  // provider of an earlier widget.
  auto it = providers_.find(&widget);
  if (it != providers_.end()) {
    it->second->ClearWidget();
    it->second->Release();
    providers_.erase(it);
  }
  if (fresh) providers_[&widget] = fresh;
}

void Registry::OnWidgetDestroyed(ui::Layer& widget) {
  TreeGuard guard;
  auto it = providers_.find(&widget);
  if (it == providers_.end()) return;
  // The pointer is copied out first because the erase makes the iterator invalid.
  ControlProvider* p = it->second;
  providers_.erase(it);
  p->ClearWidget();
  p->Release();
}

void Registry::RaiseFocusOn(ui::Layer* widget) {
  if (ComPtr<ControlProvider> p = FocusTarget(widget)) RaiseAutomationEvent(*p, kAutomationFocusChangedEvent);
}

void Registry::OnScreenChanged(ui::Screen* screen) {
  TreeGuard guard;
  const bool listening = ClientsAreListening();
  if (screen_provider_) {
    // Raised before ClearScreen, so a sink that queries the closing provider still gets answers
    // instead of UIA_E_ELEMENTNOTAVAILABLE.
    if (listening) RaiseAutomationEvent(*screen_provider_, kWindowClosedEvent);
    screen_provider_->ClearScreen();
    screen_provider_->Release();
    screen_provider_ = nullptr;
  }
  if (!screen) return;
  screen_provider_ = new ScreenProvider(screen);
  if (listening) {
    RaiseAutomationEvent(*screen_provider_, kWindowOpenedEvent);
    // Focus is announced for the window first and for the focused widget last, so the widget is
    // where clients end up.
    RaiseAutomationEvent(*screen_provider_, kAutomationFocusChangedEvent);
    if (ui::Layer* focused = screen->Focused()) RaiseFocusOn(focused);
  }
}

void Registry::OnFocusChanged(ui::Layer& widget) {
  TreeGuard guard;
  if (ClientsAreListening()) RaiseFocusOn(&widget);
}

void Registry::OnValueChanged(ui::Progress& progress) {
  TreeGuard guard;
  if (!ClientsAreListening()) return;
  if (ComPtr<ControlProvider> p = FindProvider(&progress)) {
    // The hook passes only the widget, so the previous value is unknown here and goes out empty.
    RaisePropertyChanged(*p, kRangeValueValueProperty, std::monostate{}, progress.value());
  }
}

void Registry::OnToggleChanged(ui::Checkbox& box) {
  TreeGuard guard;
  if (!ClientsAreListening()) return;
  if (ComPtr<ControlProvider> p = FindProvider(&box)) {
    RaisePropertyChanged(*p, kToggleToggleStateProperty, std::monostate{},
                         static_cast<int32_t>(box.selected() ? kToggleOn : kToggleOff));
  }
}

void Registry::NoticeChanges() {
  TreeGuard guard;
  // While nobody listens the stored values are left alone, so the first call after a client
  // appears compares with the last values recorded.
  if (!screen_provider_ || !screen_provider_->screen() || !ClientsAreListening()) return;
  for (const auto& layer : screen_provider_->screen()->layers()) {
    auto it = providers_.find(layer.get());
    if (it == providers_.end()) continue;
    ControlProvider& p = *it->second;
    ControlProvider::Watched now;
    now.known = true;
    now.name = layer->AccessibleName();
    now.enabled = p.IsEnabledNow();
    now.offscreen = !layer->visible();
    auto* selectable = dynamic_cast<ui::Selectable*>(layer.get());
    now.selected = selectable && selectable->selected();
    ControlProvider::Watched& was = p.watched();
    // The first pass over a provider only records its values. Later, enabled going from false to
    // true raises one event with that pair, and the next pass finds them equal and stays quiet.
    if (was.known) {
      if (was.name != now.name) RaisePropertyChanged(p, kNameProperty, was.name, now.name);
      if (was.enabled != now.enabled) RaisePropertyChanged(p, kIsEnabledProperty, was.enabled, now.enabled);
      if (was.offscreen != now.offscreen) RaisePropertyChanged(p, kIsOffscreenProperty, was.offscreen, now.offscreen);
      // Check boxes announce their toggle themselves.
      if (was.selected != now.selected && layer->Kind() == ui::kKindRadioButton) {
        RaisePropertyChanged(p, kSelectionItemIsSelectedProperty, was.selected, now.selected);
      }
    }
    was = std::move(now);
  }
}

ComPtr<ControlProvider> Registry::FindProvider(const ui::Layer* widget) {
  TreeGuard guard;
  // A null widget simply misses, since the keys are addresses of existing widgets.
  auto it = providers_.find(widget);
  return it == providers_.end() ? nullptr : ComPtr<ControlProvider>(it->second);
}

ComPtr<ScreenProvider> Registry::GetScreenProvider() {
  TreeGuard guard;
  return ComPtr<ScreenProvider>(screen_provider_);
}

void Registry::DropScreenProvider() {
  TreeGuard guard;
  if (!screen_provider_) return;
  // Unlike OnScreenChanged, this raises no window-closed event.
  screen_provider_->ClearScreen();
  screen_provider_->Release();
  screen_provider_ = nullptr;
}

void Registry::ForgetScreen(const ui::Screen* screen) {
  TreeGuard guard;
  // The comparison protects a newer screen's provider when an older screen goes away late.
  if (screen_provider_ && screen_provider_->screen() == screen) DropScreenProvider();
}

ComPtr<BaseProvider> Registry::FindByNumber(int32_t number) {
  TreeGuard guard;
  if (screen_provider_ && screen_provider_->number() == number) return ComPtr<BaseProvider>(screen_provider_);
  for (const auto& [widget, provider] : providers_) {
    if (provider->number() == number) return ComPtr<BaseProvider>(provider);
  }
  return nullptr;
}

void Registry::PublishWindow(WindowHost* window) {
  TreeGuard guard;
  window_ = window;
}

void Registry::AddSink(EventSink* sink) {
  TreeGuard guard;
  // A sink added twice is kept once, so it gets each event once and a single RemoveSink takes it
  // out.
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void Registry::RemoveSink(EventSink* sink) {
  TreeGuard guard;
  std::erase(sinks_, sink);
}

bool Registry::ClientsAreListening() {
  TreeGuard guard;
  return std::any_of(sinks_.begin(), sinks_.end(), [](EventSink* s) { return s->ClientsAreListening(); });
}

void Registry::RaiseAutomationEvent(BaseProvider& provider, int32_t event_id) {
  TreeGuard guard;
  for (EventSink* s : sinks_) {
    // Each sink is asked for itself, since another sink's clients may be the ones listening. A
    // sink must not add or remove sinks during the call: the recursive lock would let it through
    // and the loop's iterator would become invalid.
    if (s->ClientsAreListening()) s->OnAutomationEvent(provider, event_id);
  }
}

void Registry::RaisePropertyChanged(BaseProvider& provider, int32_t property_id, const Variant& old_value,
                                    const Variant& new_value) {
  TreeGuard guard;
  for (EventSink* s : sinks_) {
    if (s->ClientsAreListening()) s->OnPropertyChanged(provider, property_id, old_value, new_value);
  }
}

void Registry::SetUiExecutor(std::function<void(std::function<void()>)> executor) {
  TreeGuard guard;
  executor_ = std::move(executor);
  // The calling thread is recorded as the UI thread, so an executor must be installed from that
  // thread.
  ui_thread_ = executor_ ? CurrentThreadKey() : 0;
}

void Registry::RunOnUiThread(std::function<void()> work) {
  std::function<void(std::function<void()>)> executor;
  {
    TreeGuard guard;
    // The executor is copied so that it can be called after this guard ends. Callers such as
    // ScreenProvider::SetFocus still hold the lock themselves, so an executor that waited for the
    // work to finish would deadlock once the work needs the lock on the UI thread.
    if (executor_ && CurrentThreadKey() != ui_thread_) executor = executor_;
  }
  if (executor) {
    executor(std::move(work));
  } else {
    work();
  }
}

}  // namespace accessibility
