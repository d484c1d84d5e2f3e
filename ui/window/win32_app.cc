/*
 * Joins the controller to a display, the message loop and the accessibility registry. Start
 * creates the window, publishes it, arms the tick timer and starts the worker; Run then loops
 * until Quit posts the exit code, while Pump does a single pass. Input reaches the current screen
 * through DrainEvents and HandleEvent, the timer drives the controller's tick, and the end of a
 * pass paints what changed. The cached_ fields hold a copy of the window's state for accessibility
 * clients, kept under the tree lock.
 */
#include "ui/window/win32_app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/file/file.h"
#include "base/log/log.h"
#include "base/strings/path.h"
#include "base/thread/thread.h"
#include "ui/accessibility/atspi_bridge.h"
#include "ui/accessibility/providers.h"
#include "ui/draw/font.h"
#include "ui/draw/png_decoder.h"
#include "ui/screens/resource_data.h"
#include "ui/widgets/image.h"
#include "ui/widgets/label.h"
#include "ui/widgets/widget_hooks.h"

namespace Wickstart {

namespace {

const tsln::log::Source kMain("Main");

constexpr size_t kMaxPath = 260;

int32_t WorkerEntry(void* bootstrap) {
  static_cast<BootstrapLink*>(bootstrap)->ThreadMain();
  return 0;
}

// The two characters "\n" in a message (some of the agent's texts hold them) break the line.
std::string BreakLines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has no partner and is copied as it is; the bounds check comes
    // before the look at the next character.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The error's number from its code string ("HVZTSLWKS0000000C": the last eight hexadecimal
// digits); 1 when the text holds none.
int32_t ErrorNumber(const std::string& code) {
  if (code.size() < 8) return 1;
  uint32_t value = 0;
  for (char c : std::string_view(code).substr(code.size() - 8)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return 1;
    }
    // Eight digits fill exactly 32 bits, so the value cannot overflow. "0000000C" gives 12.
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  // Zero would read as success, so an error whose digits are all 0 still yields 1. Values from
  // 80000000 up come out negative.
  return value == 0 ? 1 : static_cast<int32_t>(value);
}

std::unique_ptr<ui::Bitmap> LoadIcon() {
  const std::string_view png = ui::LoadResourceData("ICON", "ICON");
  // A missing icon is no failure: Start passes the null on and creates the window all the same.
  if (png.empty()) return nullptr;
  ui::CReadFromBuffer reader(png.data(), png.size());
  return ui::LoadPngBitmap(reader);
}

}  // namespace

int ProcessExitStatus(int32_t run_result) {
  if (run_result == 0) return 0;
  // Only the low byte is kept, so 256 would turn into 0 and look like success; it becomes 1
  // instead. A result of 12 stays 12, and -1 becomes 255.
  const int low = run_result & 0xff;
  return low == 0 ? 1 : low;
}

Win32App::Win32App(ControllerLinks links, std::unique_ptr<ui::Display> display)
    : GuiController([&] {
        // The controller's clock is the display's (virtual in tests).
        ui::Display* d = display.get();
        // The base class is built before display_ takes ownership, so the raw pointer is read here
        // first; it stays valid because the move hands over the object without relocating it. A
        // clock supplied in the links is kept, but the loop's timers still run on the display's
        // clock.
        if (!links.clock_ms) links.clock_ms = [d] { return d->NowMs(); };
        return std::move(links);
      }()),
      display_(std::move(display)),
      loop_([this] { return display_->NowMs(); }) {
  loop_.SetDispatchLock(&accessibility::TreeLock());
  loop_.SetAfterDispatch([this] { AfterDispatch(); });
  // Anything that woke the window (a field another thread wrote, a closure, input) makes the
  // tick due now; otherwise it sleeps until the controller has work for it.
  loop_.SetBeforeDispatch([this] {
    // The exchange clears the request before the tick runs, so a wake that arrives during the pass
    // is kept for the next one. A due time of 0 lies in the past, which makes the timer fire in
    // this same pass.
    if (timer_ && tick_wanted_.exchange(false)) loop_.SetTimerDue(timer_, 0);
  });
}

Win32App::~Win32App() {
  // The worker first: it may still be on its way out and wake the loop.
  {
    const int held = accessibility::TreeLock().LeaveAll();
    ReleaseBootstrap();
    accessibility::TreeLock().EnterAgain(held);
  }
  if (bridge_) {
    // The bridge's thread takes the tree lock; it must be able to while it stops.
    const int held = accessibility::TreeLock().LeaveAll();
    bridge_.reset();
    accessibility::TreeLock().EnterAgain(held);
  }
  accessibility::TreeGuard guard;
  // The executor captures this object and posts to its loop, so it has to go before the members
  // are destroyed.
  accessibility::Registry::Get().SetUiExecutor(nullptr);
  // Quit may have withdrawn the window already; the flag keeps this from being done twice.
  if (window_published_) accessibility::Registry::Get().PublishWindow(nullptr);
  accessibility::Registry::Get().DropScreenProvider();
}

// The name is only stored here. Start reads it once, and an empty name means that no bridge is
// started.
void Win32App::EnableAccessibilityBus(const std::string& application_name) { bus_name_ = application_name; }

std::string Win32App::WindowTitle() {
  // Without a bootstrap the window carries the setup title.
  const bool setup_mode = !bootstrap() || bootstrap()->IsSetupMode();
  return TranslateText(setup_mode ? "{WindowTitle_Setup}" : "{WindowTitle_Launcher}");
}

bool Win32App::Start() {
  if (started_) return true;
  if (!display_->Open()) {
    std::fprintf(stderr, "Error!: Window registration Failed!\n");
    TSLN_LOG(kMain, tsln::log::LEVEL_FATAL) << "Window registration Failed!";
    return false;
  }
  int screen_width = 0, screen_height = 0;
  display_->ScreenSize(&screen_width, &screen_height);
  // Centred across, a third of the free height down: on a 1280 by 1024 screen, x = 784 / 2 = 392
  // and y = 848 / 3 = 282. A screen smaller than the window gives a negative value, replaced by
  // 50.
  int x = (screen_width - kInitialWidth) / 2, y = (screen_height - kInitialHeight) / 3;
  if (x < 0) x = 50;
  if (y < 0) y = 50;
  const std::unique_ptr<ui::Bitmap> icon = LoadIcon();
  if (!display_->CreateWindow(x, y, kInitialWidth, kInitialHeight, WindowTitle(), icon.get())) {
    std::fprintf(stderr, "Error!: Window creation failed\n");
    TSLN_LOG(kMain, tsln::log::LEVEL_FATAL) << "Window creation failed";
    return false;
  }
  {
    accessibility::TreeGuard guard;
    // The cached values are filled before the window is published, since a provider may read them
    // as soon as it is.
    cached_rect_ = display_->WindowRect();
    cached_title_ = WindowTitle();
    cached_handle_ = display_->WindowId();
    accessibility::Registry::Get().PublishWindow(this);
    window_published_ = true;
    accessibility::Registry::Get().SetUiExecutor([this](std::function<void()> work) {
      // Accessibility work runs as a posted task on the UI thread, and the tick is then requested
      // so that the controller can react to its effects.
      loop_.Post([this, work = std::move(work)] {
        work();
        tick_wanted_.store(true);
      });
    });
  }
  // The window's creation: the embedded fonts, then the 1 ms timer that drives the controller.
  ui::LoadEmbeddedFonts();
  timer_ = loop_.SetTimer(kTimerPeriodMs, [this] { OnTimer(); });
  // A display without a connection reports -1 and gets no source; its events are then drained by
  // Pump.
  if (const int fd = display_->ConnectionFd(); fd >= 0) {
    loop_.AddSource(
        fd, [this] { return display_->EventsQueued(); }, [this] { DrainEvents(); });
  }
  if (!bus_name_.empty()) bridge_ = accessibility::AtspiBridge::Start(bus_name_);
  started_ = true;

  // The worker thread "Wickstart" on the bootstrap's thread body.
  Halvorn::Thread::ThreadRecord* record = nullptr;
  if (bootstrap() && Halvorn::Thread::Create(&WorkerEntry, bootstrap(), &record, "Wickstart")) {
    bootstrap()->SetWorkerThread(record);
  } else {
    TSLN_LOG(kMain, tsln::log::LEVEL_FATAL) << "The worker thread could not be started";
    // A worker that cannot be started does not fail Start: the window stays and the result is
    // still true.
    SetWorkerFinished();
  }
  return true;
}

int32_t Win32App::Run() {
  if (!Start()) return 1;
  return loop_.Run();
}

void Win32App::Pump() {
  // RunPending polls no descriptors, so the events are fetched by hand first.
  DrainEvents();
  loop_.RunPending();
}

void Win32App::DrainEvents() {
  ui::WindowEvent event;
  while (display_->NextEvent(&event)) {
    // Pump comes here before the loop has taken the tree lock, so the guard is needed; inside a
    // dispatch it merely adds one more hold.
    accessibility::TreeGuard guard;
    HandleEvent(event);
    tick_wanted_.store(true);
  }
}

void Win32App::OnTimer() {
  Tick();
  if (!timer_) return;  // the tick quit
  const uint64_t now = NowMs();
  // Replaces the due time the loop has just set. At time 5000, a next tick at 5400 lets the timer
  // sleep 400 ms, while one that is already due waits until 5001 and so cannot fire twice in a
  // pass.
  loop_.SetTimerDue(timer_, std::max(now + kTimerPeriodMs, NextTickTime()));
}

uint64_t Win32App::NextTickTime() const {
  const uint64_t next = GuiController::NextTickTime();
  // On the bootstrap screen the tick comes at least every 100 ms, in step with the refresh
  // interval in UpdateBootstrapProgress.
  if (current_screen_name() != "bootstrap") return next;
  return std::min(next, last_status_refresh_ + 100);
}

void Win32App::HandleEvent(const ui::WindowEvent& e) {
  ui::Screen* screen = current_screen();
  switch (e.type) {
    case ui::WindowEvent::kMouseDown:
      // The grab point in window coordinates; DragMove keeps this spot under the cursor.
      grab_x_ = e.x;
      grab_y_ = e.y;
      display_->CapturePointer();
      if (screen) screen->MouseDown(e.x, e.y);
      break;
    case ui::WindowEvent::kMouseUp:
      if (screen) screen->MouseUp(e.x, e.y);
      display_->ReleasePointer();
      break;
    case ui::WindowEvent::kMouseMove:
      if (screen) screen->MouseMove(e.x, e.y);
      break;
    case ui::WindowEvent::kMouseLeave:
      if (screen) screen->MouseLeave();
      break;
    case ui::WindowEvent::kCaptureLost:
      if (screen) screen->CaptureLost();
      break;
    case ui::WindowEvent::kKeyDown:
      // Escape asks to quit whatever screen is shown, even with none, and is not passed to the
      // widgets.
      if (e.key_class == ui::kKeyEscape) {
        RequestQuit();
      } else if (screen) {
        screen->KeyDown(e.key_class, e.modifiers);
      }
      break;
    case ui::WindowEvent::kKeyUp:
      if (screen) screen->KeyUp(e.key_class, e.modifiers);
      break;
    case ui::WindowEvent::kCloseRequest:
      // The window stays until the controller has shut down.
      RequestQuit();
      break;
    case ui::WindowEvent::kExpose:
      // The back buffer still holds the last frame, so nothing is painted again. The empty region
      // list stands for the whole frame, as in Render.
      if (back_buffer_ && display_->HasWindow()) display_->Present(*back_buffer_, {});
      break;
    case ui::WindowEvent::kResized:
      damage_.Reset();
      if (screen) {
        const ui::Rect frame = screen->FrameBounds();
        // Both sides are compared as whole pixels, the same truncation ResizeToScreen uses. Once
        // the sizes agree no further resize is asked for, which ends the exchange.
        if (e.width != static_cast<int>(frame.width) || e.height != static_cast<int>(frame.height)) {
          ResizeToScreen();
        }
      }
      break;
    case ui::WindowEvent::kMinimized:
    case ui::WindowEvent::kRestored:
      // Nothing to do: AfterDispatch reads the minimised state from the display at the end of the
      // pass.
      break;
  }
}

void Win32App::AfterDispatch() {
  if (!started_) return;
  Render();
  // The loop still holds the tree lock while this hook runs, so providers do not see a
  // half-updated copy. After Quit there is no window and the rectangle is empty.
  cached_rect_ = display_->HasWindow() ? display_->WindowRect() : ui::IntRect{};
  cached_minimized_ = display_->IsMinimized();
  accessibility::Registry::Get().NoticeChanges();
}

void Win32App::Render() {
  ui::Screen* screen = current_screen();
  if (!screen || !display_->HasWindow()) return;
  const ui::IntRect rect = display_->WindowRect();
  if (rect.width <= 0 || rect.height <= 0) return;
  // The frame must match the window's size exactly, so a resize discards the buffer and a new one
  // is painted from scratch.
  if (back_buffer_ && (back_buffer_->width() != rect.width || back_buffer_->height() != rect.height)) {
    back_buffer_.reset();
  }
  if (!back_buffer_) {
    back_buffer_ = ui::Bitmap::Create(rect.width, rect.height);
    damage_.Reset();
    if (!back_buffer_) return;
  }
  // Damage collected for one screen means nothing for another, so a change of screen starts the
  // tracking over.
  if (screen != painted_screen_) damage_.Reset();
  painted_screen_ = screen;
  const std::vector<ui::IntRect> regions = damage_.Collect(*screen, rect.width, rect.height);
  if (regions.empty()) return;
  ui::DrawContext context(back_buffer_.get());
  context.text_color = {1, 1, 1, 1};
  // A single region that covers the window takes the full path: the buffer is cleared, the screen
  // painted whole and presented with an empty list. Otherwise just the damaged rectangles are
  // painted and sent.
  const bool whole = regions.size() == 1 && regions[0].width == rect.width && regions[0].height == rect.height;
  if (whole) {
    back_buffer_->Clear();
    screen->Paint(context);
  } else {
    for (const ui::IntRect& r : regions) screen->PaintRegion(context, r);
  }
  display_->Present(*back_buffer_, whole ? std::vector<ui::IntRect>{} : regions);
  if (present_observer_) present_observer_(current_screen_name());
}

// ---- the controller's window operations ----

void Win32App::ResizeToScreen() {
  ui::Screen* screen = current_screen();
  if (!screen || !display_->HasWindow()) return;
  const ui::Rect frame = screen->FrameBounds();
  const float w = frame.width, h = frame.height;
  const ui::IntRect r = display_->WindowRect();
  const float cw = static_cast<float>(r.width), ch = static_cast<float>(r.height);
  int top = 0;
  if (h > ch) {
    // Growth is spread evenly around the old middle: from height 176 to 400 at y = 300, the top
    // becomes 300 - 112 = 188. It is held at 0 so that the upper edge stays on screen.
    top = r.y - static_cast<int>((h - ch) * 0.5f);
    if (top < 0) top = 0;
  }
  int left = 0;
  if (w > cw) left = r.x - static_cast<int>((w - cw) * 0.5f);
  // Without a move when left is 0: a narrower or equally wide screen keeps the position.
  display_->SetGeometry(left, top, static_cast<int>(w), static_cast<int>(h), left != 0);
  damage_.Reset();
}

bool Win32App::ChooseFolder(std::string& path, const std::string& folder_name) {
  char directory[kMaxPath * 2];
  char name[kMaxPath * 2];
  std::string start;
  // The picker opens in the directory part of the current path; if the path cannot be split, it
  // gets an empty start folder.
  if (Halvorn::String::SplitPath(path.c_str(), directory, sizeof directory, name, sizeof name)) start = directory;
  const std::string title = TranslateText("{WindowTitle_Choose_Folder}");
  const std::string ok = TranslateText("{Btn_SelectFolder}");
  std::string picked;
  if (!display_->PickFolder(loop_, title, ok, start, &picked)) return false;
  // When Exists answers 0 for the pick, its directory part is used instead.
  if (Halvorn::File::Exists(picked.c_str()) == 0) {
    char dir[kMaxPath * 2];
    if (Halvorn::String::SplitPath(picked.c_str(), dir, sizeof dir, name, sizeof name)) picked = dir;
  }
  // The joined path has to fit this buffer, terminator included. The caller's path is written only
  // after that succeeds, so a cancelled or refused choice leaves it untouched.
  char joined[kMaxPath];
  if (!Halvorn::String::JoinPath(joined, sizeof joined, picked.c_str(), folder_name.c_str())) {
    // A folder whose path would be cut is refused, not shortened.
    TSLN_LOG(kMain, tsln::log::LEVEL_WARNING) << "Picked folder too long: " << picked;
    return false;
  }
  path = joined;
  return true;
}

void Win32App::UpdateBootstrapProgress() {
  ui::Screen* screen = current_screen();
  if (!screen) return;
  const uint64_t now = NowMs();
  if (now - last_status_refresh_ >= 100) {
    // The dots step every 500 ms and wrap after three: at 1,000,500 ms, 2001 % 4 gives one dot, at
    // 1,001,500 ms three, and at 1,002,000 ms none. The text is renewed at most every 100 ms, the
    // bar on each call.
    const int dots = static_cast<int>((now / 500) % 4);
    if (auto* label = screen->FindAs<ui::Label>("bootstrap_text"))
      label->set_text(status_text() + std::string(dots, '.'));
    last_status_refresh_ = now;
  }
  if (auto* bar = screen->FindAs<ui::Progress>("bootstrap_progress")) bar->SetValue(overall_progress());
}

void Win32App::ShowError() {
  std::string code, text;
  ReadError(&code, &text, nullptr);
  // The error screen is loaded once per code; repeated calls with the same code go straight to
  // Render. The remembered code starts out empty, so an empty code loads nothing.
  if (code != shown_error_code_) {
    ui::Screen* screen = LoadScreen("error");
    if (auto* label = screen->FindAs<ui::Label>("error_text")) label->set_text(BreakLines(text));
    if (auto* link = screen->FindAs<ui::Link>("error_link")) {
      link->set_text(TranslateText("{Error_Link_Label}") + ": " + code);
      const std::string locale = bootstrap() ? bootstrap()->GetLocale() : std::string();
      link->set_address(RedirectPage("/App/" + locale + "/setup/error/" + code));
    }
    shown_error_code_ = code;
  }
  Render();
}

void Win32App::Redraw() {
  if (current_screen()) Render();
}

void Win32App::ShowWarningBox() {
  display_->Hide();
  display_->ShowMessageBox(loop_, WindowTitle(), error_text(), ui::MessageBoxIcon::kWarning);
}

void Win32App::Quit() {
  // The exit code: the number of the error the run ended with, else 0.
  const std::string code = error_code();
  // No error code means exit code 0; a code ending in "0000000C" exits with 12.
  loop_.PostQuit(code.empty() ? 0 : ErrorNumber(code));
  if (timer_) loop_.KillTimer(timer_);
  // Zero tells OnTimer not to set a new due time, and the hook before each pass to leave the timer
  // alone.
  timer_ = 0;
  display_->DestroyWindow();
  accessibility::TreeGuard guard;
  accessibility::Registry& registry = accessibility::Registry::Get();
  // The closing event needs the root provider, so it is raised before the provider is dropped.
  if (registry.ClientsAreListening()) {
    if (auto root = registry.GetScreenProvider())
      registry.RaiseAutomationEvent(*root, accessibility::kWindowClosedEvent);
  }
  registry.DropScreenProvider();
  registry.PublishWindow(nullptr);
  window_published_ = false;
}

void Win32App::UpdateTitle() {
  if (!display_->HasWindow()) return;
  const std::string title = WindowTitle();
  display_->SetTitle(title);
  accessibility::TreeGuard guard;
  cached_title_ = title;
}

void Win32App::RequestClose() { RequestQuit(); }

// The arguments go unused: window coordinates shift as the window moves, so the cursor is read
// from the display instead. Grabbed at (10, 20) with the cursor at (500, 300), the window goes to
// (490, 280).
void Win32App::DragMove(float, float) {
  int cx = 0, cy = 0;
  display_->CursorPosition(&cx, &cy);
  display_->Move(cx - static_cast<int>(grab_x_), cy - static_cast<int>(grab_y_));
}

void Win32App::Minimize() {
  if (!display_->IsMinimized()) display_->Minimize();
}

// ---- what the accessibility providers read and do ----

accessibility::WindowHandle Win32App::Handle() const { return {cached_handle_}; }

// Answered from the cached copy, as are the handle, rectangle and minimised state, so a provider's
// thread need not ask the display.
std::string Win32App::Title() const { return cached_title_; }

accessibility::UiaRect Win32App::WindowRect() const {
  return {static_cast<double>(cached_rect_.x), static_cast<double>(cached_rect_.y),
          static_cast<double>(cached_rect_.width), static_cast<double>(cached_rect_.height)};
}

bool Win32App::IsMinimized() const { return cached_minimized_; }

void Win32App::Restore() { display_->Restore(); }

// Takes the same route as the window's own close request: the controller shuts down first and the
// window goes in Quit.
void Win32App::Close() { RequestQuit(); }

void Win32App::Move(int x, int y) { display_->Move(x, y); }

void Win32App::SetFocus() { display_->Focus(); }

}  // namespace Wickstart
