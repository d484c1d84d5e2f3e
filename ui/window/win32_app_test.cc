#include "ui/window/win32_app.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ui/accessibility/providers.h"
#include "ui/draw/headless_target.h"
#include "ui/widgets/button.h"
#include "ui/widgets/image.h"
#include "ui/widgets/label.h"
#include "ui/widgets/selectable.h"
#include "ui/widgets/widget_hooks.h"
#include "ui/window/window_test_support.h"

namespace Wickstart {
namespace {

using ui::test::AppHarness;

// Pixels of the display's presented frame that differ from a full paint of the current screen.
int DifferingPixels(AppHarness& h) {
  const ui::Bitmap* shown = h.display->frame();
  if (!shown) return -1;
  ui::HeadlessTarget full(shown->width(), shown->height());
  h.screen()->Paint(full.context());
  int differ = 0;
  for (int y = 0; y < shown->height(); ++y) {
    differ += std::memcmp(shown->row(y), full.frame().row(y), shown->stride()) != 0;
  }
  return differ;
}

TEST(Window, PlacementCentresAtAThirdAndFallsBackTo50) {
  struct Case {
    int sw, sh, x, y;
  } cases[] = {{1920, 1080, 712, 301}, {400, 100, 50, 50}, {1280, 1024, 392, 282}};
  for (const Case& c : cases) {
    AppHarness h(c.sw, c.sh);
    ASSERT_TRUE(h.Start());
    const ui::IntRect r = h.display->WindowRect();
    EXPECT_EQ(r.x, c.x) << c.sw;
    EXPECT_EQ(r.y, c.y) << c.sw;
    EXPECT_FALSE(h.display->shown());  // hidden until the first screen sizes it
    EXPECT_EQ(h.display->title(), "Corvale Setup");
  }
  AppHarness launcher(1280, 1024, false);
  ASSERT_TRUE(launcher.Start());
  EXPECT_EQ(launcher.display->title(), "Corvale Launcher");
}

TEST(Window, ResizingKeepsTheCornerOrGrowsAroundTheCentre) {
  AppHarness h(1920, 1080);
  ASSERT_TRUE(h.Start());
  h.Advance(2);
  ASSERT_EQ(h.app->current_screen_name(), "bootstrap");
  // Narrower than the first window: the corner stays.
  EXPECT_EQ(h.display->WindowRect().x, 712);
  EXPECT_EQ(h.display->WindowRect().y, 301);
  EXPECT_EQ(h.display->WindowRect().width, 408);
  EXPECT_EQ(h.display->WindowRect().height, 108);
  EXPECT_TRUE(h.display->shown());
  // The install form is larger: it grows around the old centre.
  h.ShowForm(0);
  ASSERT_EQ(h.app->current_screen_name(), "splash");
  EXPECT_EQ(h.display->WindowRect().x, 712 - 165);
  EXPECT_EQ(h.display->WindowRect().y, 301 - 180);
  EXPECT_EQ(h.display->WindowRect().width, 738);
}

TEST(Window, ClicksKeysAndDragging) {
  AppHarness h;
  ASSERT_TRUE(h.Start());
  h.ShowForm(0);
  ASSERT_EQ(h.app->current_screen_name(), "splash");
  // Press on the button, release outside: no click.
  auto [bx, by] = h.Centre("install_button");
  h.display->Inject({ui::WindowEvent::kMouseDown, bx, by});
  h.display->Inject({ui::WindowEvent::kMouseUp, 5, 400});
  h.Advance(1);
  EXPECT_FALSE(h.links.bootstrap->finalized.load());
  // Tab walks the ring (install 1 -> change link 2 -> check box 3 -> install), Shift+Tab back.
  EXPECT_EQ(h.screen()->Focused()->id(), "install_button");
  h.display->InjectKey(ui::kKeyTab);
  h.Advance(1);
  EXPECT_EQ(h.screen()->Focused()->id(), "change_link");
  h.display->InjectKey(ui::kKeyTab);
  h.Advance(1);
  EXPECT_EQ(h.screen()->Focused()->id(), "tsln_runonstartup_checkbox");
  // Space on the focused check box toggles it; other keys go to the focused widget only.
  h.display->InjectKey(ui::kKeySpace);
  h.Advance(1);
  EXPECT_FALSE(h.screen()->FindAs<ui::Checkbox>("tsln_runonstartup_checkbox")->selected());
  h.display->InjectKey(ui::kKeyTab, ui::kModShift);
  h.Advance(1);
  EXPECT_EQ(h.screen()->Focused()->id(), "change_link");
  // Drag by the frame: the grab point stays under the pointer.
  const ui::IntRect before = h.display->WindowRect();
  h.display->Inject({ui::WindowEvent::kMouseDown, 300, 100});
  h.display->Inject({ui::WindowEvent::kMouseMove, 340, 130});
  h.display->Inject({ui::WindowEvent::kMouseUp, 340, 130});
  h.Advance(1);
  EXPECT_EQ(h.display->WindowRect().x, before.x + 40);
  EXPECT_EQ(h.display->WindowRect().y, before.y + 30);
  // A press and release on the install button clicks it.
  h.display->InjectClick(bx, by);
  h.Advance(1);
  EXPECT_TRUE(h.links.bootstrap->finalized.load());
  EXPECT_TRUE(h.links.bootstrap->Called("run_on_startup 0"));
  // Escape has the close button's effect.
  h.display->InjectKey(ui::kKeyEscape);
  h.Advance(1);
  EXPECT_TRUE(h.app->QuitRequested());
}

TEST(Window, CloseRequestKeepsTheWindowUntilTheWorkerHasStopped) {
  AppHarness h;
  ASSERT_TRUE(h.Start());
  h.app->SetRequestedUiState(UISTATE_RUNNING_INSTALL_PROGRESS);
  h.Advance(2);
  h.display->Inject({ui::WindowEvent::kCloseRequest});
  h.Advance(5);
  EXPECT_EQ(h.app->current_ui_state(), UISTATE_SHUTDOWN);
  EXPECT_TRUE(h.display->HasWindow());  // the worker still runs
  EXPECT_FALSE(h.app->finished());
  EXPECT_EQ(h.Finish(), 0);
  EXPECT_FALSE(h.display->HasWindow());
}

TEST(Window, OnlyChangedRegionsArePresentedAndTheyAddUpToTheFrame) {
  AppHarness h;
  ASSERT_TRUE(h.Start());
  h.app->SetRequestedUiState(UISTATE_RUNNING_INSTALL_PROGRESS);
  h.Advance(2);
  ASSERT_EQ(h.app->current_screen_name(), "install");
  const uint64_t full = 738ull * 468 * 4;
  EXPECT_EQ(h.display->last_present_bytes(), full);  // a new screen: all of it
  // An idle screen is not presented again, however many ticks pass.
  h.Advance(50);
  const int presents = h.display->presents();
  h.Advance(200);
  EXPECT_EQ(h.display->presents(), presents);
  // A progress step presents the bar and the texts that changed, a small part of the frame.
  h.app->SetProgressZone(ZONE_INSTALLCLIENT_WEB, 0.3f);
  h.Advance(1);
  EXPECT_GT(h.display->presents(), presents);
  EXPECT_LT(h.display->last_present_bytes(), full / 4);
  EXPECT_EQ(DifferingPixels(h), 0);
  // Hovering, pressing and focusing repaint their widgets only; the result is still the frame a
  // full paint gives.
  auto [cx, cy] = h.Centre("cancel_button");
  h.display->InjectMove(cx, cy);
  h.Advance(1);
  EXPECT_EQ(DifferingPixels(h), 0);
  h.display->Inject({ui::WindowEvent::kMouseDown, cx, cy});
  h.Advance(1);
  EXPECT_EQ(DifferingPixels(h), 0);
  h.display->InjectMove(5, 5);
  h.Advance(1);
  EXPECT_EQ(DifferingPixels(h), 0);
  for (float f : {0.31f, 0.5f, 0.999f, 0.0f}) {
    h.app->SetProgressZone(ZONE_INSTALLCLIENT_WEB, f);
    h.Advance(1);
    EXPECT_EQ(DifferingPixels(h), 0) << f;
  }
  h.app->SetProgressZone(ZONE_DONE, 0);
  h.Advance(1);
  EXPECT_EQ(DifferingPixels(h), 0);
}

TEST(Window, BootstrapDotsCycleEveryHalfSecond) {
  AppHarness h;
  ASSERT_TRUE(h.Start());
  h.Advance(1);
  ASSERT_EQ(h.app->current_screen_name(), "bootstrap");
  auto text = [&] { return h.screen()->FindAs<ui::Label>("bootstrap_text")->Text(); };
  // The clock starts at a multiple of 500 ms plus one tick.
  const std::string status = h.app->status_text();
  std::vector<std::string> seen;
  for (int step = 0; step < 8; ++step) {
    h.Advance(500);
    seen.push_back(text().substr(status.size()));
  }
  // 0 to 3 dots, cycling.
  EXPECT_EQ(seen[0].size() + 4 == seen[4].size() + 4, true);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].size(), (seen[0].size() + i) % 4) << i;
  h.app->SetProgressZone(ZONE_REPLACESETUP, 0.5f);
  h.Advance(1);
  EXPECT_NEAR(h.screen()->FindAs<ui::Progress>("bootstrap_progress")->value(), 0.15, 1e-6);
}

TEST(Window, ErrorScreenTextsLinkAndExitCode) {
  AppHarness h;
  ASSERT_TRUE(h.Start());
  h.Advance(1);
  // An agent text that holds the two characters "\n".
  h.app->PostError("HVZTSLAGT000009D0", "Your system does not meet the requirements.\\nPlease update it.", false);
  h.Advance(2);
  ASSERT_EQ(h.app->current_screen_name(), "error");
  EXPECT_EQ(h.screen()->FindAs<ui::Label>("error_text")->Text(),
            "Your system does not meet the requirements.\nPlease update it.");
  auto* link = h.screen()->FindAs<ui::Link>("error_link");
  EXPECT_EQ(link->Text(), "More help: HVZTSLAGT000009D0");
  EXPECT_EQ(link->address(), "https://redirect.tessaline.invalid/App/enUS/setup/error/HVZTSLAGT000009D0");
  // Closing ends the run with the error's number (0x9D0 = 2512), not 0.
  h.app->RequestClose();
  EXPECT_EQ(h.Finish(), 2512);
  EXPECT_EQ(ProcessExitStatus(2512), 2512 & 0xff);
  EXPECT_EQ(ProcessExitStatus(0x300), 1);
  EXPECT_EQ(ProcessExitStatus(0), 0);
}

TEST(Window, WarningErrorHidesTheWindowShowsTheBoxAndQuits) {
  AppHarness h;
  ASSERT_TRUE(h.Start());
  h.Advance(1);
  h.app->PostError("HVZTSLWKS00000025", "The secondary logon service is disabled.", true);
  h.Advance(2);
  ASSERT_EQ(h.display->message_boxes().size(), 1u);
  EXPECT_EQ(h.display->message_boxes()[0].caption, "Corvale Setup");
  EXPECT_EQ(h.display->message_boxes()[0].text, "The secondary logon service is disabled.");
  EXPECT_FALSE(h.display->shown());
  EXPECT_EQ(h.Finish(), 37);
}

TEST(Window, FolderPickerStartsFromTheLocationAndJoinsTheFolderName) {
  char base[] = "/tmp/ui-folder-XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::string deep = std::string(base) + "/" + std::string(250, 'x');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  AppHarness h;
  ASSERT_TRUE(h.Start());
  h.ShowForm(0);
  h.display->ScriptFolder(std::string(base));
  h.screen()->FindAs<ui::Link>("change_link")->Activate();
  ASSERT_EQ(h.display->folder_requests().size(), 1u);
  EXPECT_EQ(h.display->folder_requests()[0], "Please choose a directory to install to:|/home/player/Games/");
  EXPECT_TRUE(h.links.bootstrap->Called("install_dir " + std::string(base) + "/Tessaline"));
  // A picked path that does not exist is cut to its folder.
  h.display->ScriptFolder(std::string(base) + "/missing");
  h.screen()->FindAs<ui::Link>("change_link")->Activate();
  EXPECT_TRUE(h.links.bootstrap->Called("install_dir " + std::string(base) + "/Tessaline"));
  EXPECT_EQ(h.links.bootstrap->calls().size(), 2u);
  // A pick whose joined path would pass 260 bytes is refused, not cut.
  h.display->ScriptFolder(deep);
  h.screen()->FindAs<ui::Link>("change_link")->Activate();
  EXPECT_EQ(h.links.bootstrap->calls().size(), 2u);
  rmdir(deep.c_str());
  rmdir(base);
}

TEST(Window, AccessibilityActionsRunOnTheUiThread) {
  AppHarness h;
  ASSERT_TRUE(h.Start());
  h.ShowForm(801);
  auto install = accessibility::Registry::Get().FindProvider(h.Widget("install_button"));
  ASSERT_TRUE(install);
  auto invoke = install.As<accessibility::IInvokeProvider>(accessibility::InterfaceId::kInvoke);
  accessibility::HResult from_other_thread = 0;
  std::thread client([&] { from_other_thread = invoke->Invoke(); });
  client.join();
  // Disabled: refused, whoever asks.
  EXPECT_EQ(from_other_thread, accessibility::UIA_E_ELEMENTNOTENABLED);
  h.ShowForm(0);
  std::thread again([&] { from_other_thread = invoke->Invoke(); });
  again.join();
  EXPECT_EQ(from_other_thread, accessibility::S_OK);
  EXPECT_FALSE(h.links.bootstrap->finalized.load());  // posted, not yet run
  h.Advance(1);
  EXPECT_TRUE(h.links.bootstrap->finalized.load());
}

}  // namespace
}  // namespace Wickstart
